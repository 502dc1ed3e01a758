/*
 * Tests two steps on tool results and conversations. detail::make_api_tool_result turns a
 * ToolResult into a tool_result block and passes the bare output or error text to a FakeSpeech.
 * detail::maybe_filter_to_n_most_recent_images drops the oldest screenshots from tool results in
 * whole batches. conversation_with builds a conversation with numbered screenshots,
 * remaining_images reads back which ones survive in oldest-first order, and numbers builds the
 * expected lists of names.
 */
#include "tavoxa/loop/upkeep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_speech.h"

namespace tavoxa {
namespace {

using ::testing::ElementsAreArray;
using testing::FakeSpeech;

// The cases pin the rules. A non-empty error makes the content a plain string and drops output and
// image. Otherwise content is an array of text and then image. A system note is prefixed as
// "<system>…</system>\n" but never spoken, and empty strings count as absent.
TEST(MakeApiToolResult, BuildsTheBlockAndSpeaksOnlyTheBareText) {
  const Json image = {
      {"type", "image"},
      {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "QUJD"}}}};
  struct Case {
    std::string name;
    ToolResult result;
    Json content;
    bool is_error;
    std::vector<std::string> spoken;
  };
  // Example: in "error with a system note", content becomes "<system>tool must be
  // restarted</system>\nbash has exited with returncode 1", but the speech hears only the error
  // text.
  const std::vector<Case> cases = {
      {"output only",
       ToolResult({.output = "Left click performed."}),
       Json::array({{{"type", "text"}, {"text", "Left click performed."}}}),
       false,
       {"Left click performed."}},
      {"error with a system note",
       CLIResult(
           {.error = "bash has exited with returncode 1", .system = "tool must be restarted"}),
       "<system>tool must be restarted</system>\nbash has exited with returncode 1",
       true,
       {"bash has exited with returncode 1"}},
      {"error wins over output and image",
       ToolResult({.output = "half", .error = "broke", .base64_image = "QUJD"}),
       "broke",
       true,
       {"broke"}},
      {"image only", ToolResult({.base64_image = "QUJD"}), Json::array({image}), false, {}},
      {"output then image",
       ToolResult({.output = "shot", .base64_image = "QUJD"}),
       Json::array({{{"type", "text"}, {"text", "shot"}}, image}),
       false,
       {"shot"}},
      {"output with a system note",
       ToolResult({.output = "ok", .system = "restarted"}),
       Json::array({{{"type", "text"}, {"text", "<system>restarted</system>\nok"}}}),
       false,
       {"ok"}},
      {"empty texts count as absent",
       ToolFailure({.output = "", .error = "", .base64_image = "", .system = ""}),
       Json::array(),
       false,
       {}},
      {"system note alone is not sent", ToolResult({.system = "note"}), Json::array(), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh FakeSpeech, so spoken() holds only that case's text.
    FakeSpeech speech;
    Json block = detail::make_api_tool_result(c.result, "toolu_7", speech);
    Json expected = {{"type", "tool_result"},
                     {"content", c.content},
                     {"tool_use_id", "toolu_7"},
                     {"is_error", c.is_error}};
    EXPECT_EQ(block.dump(), expected.dump());  // dump() also compares the key order
    EXPECT_THAT(speech.spoken(), ElementsAreArray(c.spoken));
  }
}

// A conversation of `images` tool results, one screenshot each (named by number), plus a text
// error result and an image standing directly in a user message.
Json conversation_with(int images) {
  // messages[0] holds an image outside any tool result. Screenshot i then sits in the user message
  // at index 2 + 2i, after an assistant message, and the error result is last, giving 2 * images +
  // 2 messages.
  Json messages = Json::array();
  messages.push_back({{"role", "user"},
                      {"content", Json::array({{{"type", "image"}, {"source", {{"data", "loose"}}}},
                                               {{"type", "text"}, {"text", "look"}}})}});
  for (int i = 0; i < images; ++i) {
    messages.push_back({{"role", "assistant"}, {"content", "calling"}});
    messages.push_back(
        {{"content",
          Json::array(
              {{{"type", "tool_result"},
                {"content",
                 Json::array({{{"type", "text"}, {"text", "t" + std::to_string(i)}},
                              {{"type", "image"}, {"source", {{"data", std::to_string(i)}}}}})},
                {"tool_use_id", "id" + std::to_string(i)},
                {"is_error", false}}})},
         {"role", "user"}});
  }
  // This result's content is a string, so it carries no parts for the filter to scan.
  messages.push_back({{"content", Json::array({{{"type", "tool_result"},
                                                {"content", "an error text"},
                                                {"tool_use_id", "err"},
                                                {"is_error", true}}})},
                      {"role", "user"}});
  return messages;
}

std::vector<std::string> remaining_images(const Json& messages) {
  std::vector<std::string> names;
  for (const Json& message : messages) {
    // Skips string contents such as the assistant's "calling".
    if (!message["content"].is_array()) continue;
    for (const Json& block : message["content"]) {
      // Only tool_result blocks with array content are searched, so the loose image in messages[0]
      // is never counted.
      if (block["type"] != "tool_result" || !block["content"].is_array()) continue;
      for (const Json& part : block["content"]) {
        if (part["type"] == "image") names.push_back(part["source"]["data"]);
      }
    }
  }
  return names;
}

// Half-open range: numbers(10, 13) is {"10", "11", "12"}.
std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST(MakeApiToolResult, CutsLongTextsKeepingBothEnds) {
  // What a command printing 56 MB would hand over; every later request would carry it again.
  const std::string huge = "BEGIN" + std::string(3'000'000, 'x') + "\nEND";
  FakeSpeech speech;
  // The output and error paths store the text in different places: the first text part for output,
  // a plain string for an error.
  for (const ToolResult& result : {ToolResult({.output = huge, .system = "note"}),
                                   ToolResult({.error = huge, .system = "note"})}) {
    const Json block = detail::make_api_tool_result(result, "id", speech);
    const std::string text = block["is_error"] ? block["content"].get<std::string>()
                                               : block["content"][0]["text"].get<std::string>();
    // The note is prefixed to the already cut text, so the head keeps both the note and the start
    // of the original.
    EXPECT_TRUE(text.starts_with("<system>note</system>\nBEGIN")) << text.substr(0, 40);
    EXPECT_TRUE(text.ends_with("xxx\nEND"));
    // The 400 characters of slack cover the note and the marker sentence.
    EXPECT_LT(text.size(), kMaxToolResultChars + 400);
    EXPECT_NE(text.find("[... 2950009 of 3000009 characters left out here. To see all of "
                        "it, write the output to a file"),
              std::string::npos);
  }
  // The user hears what the model reads.
  ASSERT_EQ(speech.spoken().size(), 2u);
  // Equal lengths show that output and error are cut the same way.
  EXPECT_EQ(speech.spoken()[0].size(), speech.spoken()[1].size());
  EXPECT_LT(speech.spoken()[0].size(), kMaxToolResultChars + 400);
  // Up to the bound, nothing changes.
  const std::string fits(kMaxToolResultChars, 'y');
  EXPECT_EQ(detail::make_api_tool_result(ToolResult({.output = fits}), "id", speech)["content"][0]
                ["text"],
            fits);
}

TEST(MaybeFilterToNMostRecentImages, RemovesTheOldestInBatchesOfTheThreshold) {
  struct Case {
    int images;
    std::optional<int> keep;
    int threshold;
    std::vector<std::string> left;
  };
  // Removal is (images - keep) rounded down to whole thresholds. For 25 images, keep 3 and
  // threshold 10, 22 are over, two batches remove 20, and images 20 to 24 remain. When keep is
  // absent, nothing is filtered.
  const std::vector<Case> cases = {
      {12, 3, 10, numbers(0, 12)},   // 9 over: below one batch
      {13, 3, 10, numbers(10, 13)},  // 10 over: one batch
      {25, 3, 10, numbers(20, 25)},  // 22 over: two batches, 5 remain
      {2, 3, 10, numbers(0, 2)},     // fewer than kept: the remainder rounds down, not up
      {7, 0, 10, numbers(0, 7)},    {10, 0, 10, {}}, {5, std::nullopt, 10, numbers(0, 5)},
      {5, 1, 2, numbers(4, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.images) + " images, keep " +
                 (c.keep ? std::to_string(*c.keep) : "absent") + ", threshold " +
                 std::to_string(c.threshold));
    Json messages = conversation_with(c.images);
    detail::maybe_filter_to_n_most_recent_images(messages, c.keep, c.threshold);
    EXPECT_EQ(remaining_images(messages), c.left);
    // Text blocks, text results and images outside tool results are never touched.
    Json untouched = conversation_with(c.images);
    EXPECT_EQ(messages[0], untouched[0]);
    EXPECT_EQ(messages.back(), untouched.back());
    // Steps over each screenshot message, from index 2 up to but not including the final error
    // message. The text part "t"+i must still come first, so only the image part is removed.
    for (size_t i = 2; i + 1 < messages.size(); i += 2) {
      EXPECT_EQ(messages[i]["content"][0]["content"][0], untouched[i]["content"][0]["content"][0]);
    }
  }
}

TEST(MaybeFilterToNMostRecentImages, RefusesAMessageWithoutContentAndChangesNothing) {
  Json messages = conversation_with(13);
  // The message without content is appended last, as the newest one.
  messages.push_back({{"role", "user"}});
  const Json before = messages;
  EXPECT_THROW(detail::maybe_filter_to_n_most_recent_images(messages, 3), std::invalid_argument);
  // The whole list stays equal, so the missing content is detected before any image is removed.
  EXPECT_EQ(messages, before);
}

}  // namespace
}  // namespace tavoxa
