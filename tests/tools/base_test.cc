/*
 * Tests the tool result value and its errors. Each of the four text fields is absent or present. A
 * result is true only when some field holds non-empty text. Addition joins the fields pair by
 * pair, and two images cannot be joined. A kind tag survives copies and replace but becomes the
 * plain kind after addition. Inputs checks required and optional parameters and raises InputError
 * or ToolError with fixed messages.
 */
#include "tavoxa/tools/base.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavoxa {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(ToolResult, TruthValueCountsOnlyNonEmptyTexts) {
  EXPECT_FALSE(ToolResult());
  // Fields that are present but empty count as false, just like absent ones.
  EXPECT_FALSE(ToolResult({.output = "", .error = "", .base64_image = "", .system = ""}));
  EXPECT_TRUE(ToolResult({.system = "note"}));
  EXPECT_TRUE(CLIResult({.error = "e"}));
}

TEST(ToolResult, AdditionCombinesFieldByField) {
  struct Case {
    std::string_view name;
    ToolResult a, b;
    ResultFields expected;
  };
  // The sum is not symmetric for empty text. An empty output on the left is lost when the right
  // has none, but an empty output on the right is kept. Texts concatenate with no separator, and
  // an image passes through when the other side has none.
  const Case cases[] = {
      {"texts concatenate without separator",
       ToolResult({.output = "a"}),
       ToolResult({.output = "b", .error = "e"}),
       {.output = "ab", .error = "e"}},
      {"empty then absent gives absent", ToolResult({.output = ""}), ToolResult(), {}},
      {"absent then empty keeps b's empty text",
       ToolResult(),
       ToolResult({.output = ""}),
       {.output = ""}},
      {"image with absent image keeps the image",
       ToolResult({.base64_image = "QQ=="}),
       ToolResult({.system = "s"}),
       {.base64_image = "QQ==", .system = "s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult sum = c.a + c.b;
    EXPECT_EQ(sum, ToolResult(c.expected));
  }
}

TEST(ToolResult, TwoImagesCannotCombineAndTheErrorIsNoToolError) {
  ToolResult a({.base64_image = "QQ=="});
  ToolResult b({.base64_image = "Qg=="});
  // Two images cannot merge, so addition throws invalid_argument with a fixed message.
  EXPECT_THAT([&] { (void)(a + b); },
              ThrowsMessage<std::invalid_argument>(StrEq("Cannot combine tool results")));
  // This compile-time check proves that a handler catching ToolError will not catch this failure.
  static_assert(!std::is_base_of_v<ToolError, std::invalid_argument>);
}

TEST(ToolResult, KindsSurviveCopiesButNotAddition) {
  ToolResult cli = CLIResult({.output = "x"});
  EXPECT_EQ(cli.kind(), ResultKind::kCLIResult);
  // Adding two CLI results gives the plain ToolResult kind, not CLIResult.
  EXPECT_EQ((cli + CLIResult({.output = "y"})).kind(), ResultKind::kToolResult);

  // An explicitly empty optional clears output in the returned copy, and the copy keeps the CLI
  // kind.
  ToolResult replaced = cli.replace({.output = std::optional<std::string>{}, .system = "s"});
  EXPECT_EQ(replaced.kind(), ResultKind::kCLIResult);
  EXPECT_FALSE(replaced.output().has_value());
  EXPECT_EQ(replaced.system(), "s");
  EXPECT_EQ(cli.output(), "x");  // the source is unchanged
  EXPECT_EQ(ToolFailure().kind(), ResultKind::kToolFailure);
  EXPECT_EQ(kind_name(ResultKind::kToolFailure), "ToolFailure");
}

TEST(ToolError, MessageAndWhatAgree) {
  ToolError e("bad input");
  EXPECT_EQ(e.message(), "bad input");
  EXPECT_STREQ(e.what(), "bad input");
}

TEST(Inputs, RequiredInputMissingIsAnInputError) {
  Json input = {{"other", 1}};
  // The tool name given here starts the missing-argument message, written like a function call.
  Inputs inputs("computer", input);
  EXPECT_THAT([&] { inputs.require("action"); },
              ThrowsMessage<InputError>(StrEq("computer() missing 1 required argument: 'action'")));
  // A missing optional key gives nullopt, but a key present with the wrong JSON type throws and
  // names the type found.
  EXPECT_EQ(inputs.optional_string("text"), std::nullopt);
  EXPECT_THAT(
      [&] { inputs.optional_string("other"); },
      ThrowsMessage<ToolError>(StrEq("Parameter `other` should be a string, not a number")));
}

}  // namespace
}  // namespace tavoxa
