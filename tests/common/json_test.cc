/*
 * Tests json_nesting_depth, which reports the deepest bracket nesting and ignores brackets inside
 * strings. It also tests json_too_deep, which checks that depth against kMaxJsonDepth, including
 * input far too deep to parse recursively.
 */
#include "tavoxa/common/json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tavoxa {
namespace {

// For example, nested(3) is "[[[1]]]".
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + "1" + std::string(depth, ']');
}

TEST(JsonNestingDepth, CountsBracketsOutsideStrings) {
  struct Case {
    std::string_view text;
    std::size_t depth;
  };
  // An escaped quote does not end a string, while an escaped backslash before a quote does. Stray
  // closers never push the count below zero, so "]]]][" still reaches 1. An unterminated string
  // hides every bracket after its quote.
  const Case cases[] = {
      {"1", 0},
      {"[]", 1},
      {R"({"a": [1, {"b": [2]}], "c": {}})", 4},
      {R"(["[[[[", "{{{{"])", 1},
      {R"(["\"[[[", "\\", [[]]])", 3},
      {R"(["\\\"]]]]", [[]]])", 3},
      {"[1], [[2]]", 2},
      {"]]]][", 1},
      {R"(["unterminated [[[)", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(json_nesting_depth(c.text), c.depth) << c.text;
}

TEST(JsonNestingDepth, StopsJustAboveTheLimit) {
  EXPECT_FALSE(json_too_deep(nested(kMaxJsonDepth)));
  EXPECT_TRUE(json_too_deep(nested(kMaxJsonDepth + 1)));
  // What crashed the process before: values tens of thousands deep, arrays and objects.
  std::string objects;
  // This builds fifty thousand nested objects of the form {"a":{"a":...1}}.
  for (int i = 0; i < 50000; ++i) objects += R"({"a":)";
  EXPECT_TRUE(json_too_deep(objects + "1" + std::string(50000, '}')));
  // With a limit of 10 the count stops one past the limit, at 11, instead of walking all 100000
  // levels.
  EXPECT_EQ(json_nesting_depth(nested(100000), 10), 11u);
  EXPECT_EQ(json_too_deep_text(), "nested more than 256 levels deep");
}

}  // namespace
}  // namespace tavoxa
