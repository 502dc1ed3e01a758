// Keeping the conversation in the shape the service expects: tool-result blocks, the system
// note, spoken results and the pruning of old screenshots.
#ifndef TAVOXA_LOOP_UPKEEP_H_
#define TAVOXA_LOOP_UPKEEP_H_

#include <optional>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavoxa/platform/speech.h"
#include "tavoxa/tools/base.h"

namespace tavoxa {

// The most characters of a tool result's text (its output or its error) that enter the
// conversation. Every later request carries the text again, and the service refuses a
// conversation beyond its context window (about 200,000 tokens, some 600 KB of text) or its
// request size (32 MB). 50,000 characters are some 15,000 tokens: three times what the
// editor shows of a file at once, more than a build log, a diff or a long listing print, and
// still less than a tenth of the context window, so several such results fit in one
// conversation.
inline constexpr std::size_t kMaxToolResultChars = 50000;

// Said, in the line that replaces the middle of a longer text, about how to see the rest.
inline constexpr std::string_view kToolResultCutHint =
    "To see all of it, write the output to a file and read that in parts (grep -n, head, "
    "tail, sed -n, or str_replace_editor view with a view_range)";

// Speaks `text` with `speech` and returns when it has been spoken. Nothing it does can fail.
void speak_text(platform::Speech& speech, const std::string& text);

namespace detail {

// The tool-result block answering the tool-use block `tool_use_id`, keys "type", "content",
// "tool_use_id", "is_error" in that order. An error result gets its error text (with the
// system note in front) as "content", and the bare error text is spoken; otherwise "content"
// is a list of a text block (the output is spoken first) and an image block, each only when
// present. Empty texts count as absent. An output or error text longer than
// kMaxToolResultChars keeps its beginning and end with a line in between saying how much was
// left out (elide_middle); that text is also what is spoken.
Json make_api_tool_result(const ToolResult& result, const std::string& tool_use_id,
                          platform::Speech& speech);

// "<system>{system}</system>\n{result_text}" when the result has a system note, else
// `result_text` unchanged.
std::string maybe_prepend_system_tool_result(const ToolResult& result,
                                             const std::string& result_text);

// Removes the oldest images of the tool-result blocks in `messages` so that between
// `images_to_keep` and `images_to_keep + min_removal_threshold - 1` remain, in batches of
// `min_removal_threshold`. Absent `images_to_keep`: nothing changes. Only image records inside
// the content lists of plain tool-result blocks are counted and removed.
// Throws std::invalid_argument when a message has no "content" (nothing is changed then) or
// when `min_removal_threshold` is not positive.
void maybe_filter_to_n_most_recent_images(Json& messages, std::optional<int> images_to_keep,
                                          int min_removal_threshold = 10);

}  // namespace detail
}  // namespace tavoxa

#endif  // TAVOXA_LOOP_UPKEEP_H_
