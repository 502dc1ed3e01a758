/*
 * Turns a ToolResult into the tool_result block the service expects and speaks its text on the
 * way. It also prunes old screenshots from a conversation in place. make_api_tool_result bounds
 * each text with elide_middle, so the spoken text and the sent text are the same. The pruning
 * counts images in a first pass, removes whole batches from the oldest blocks in a second pass,
 * and validates every message before anything changes.
 */
#include "tavoxa/loop/upkeep.h"

#include <stdexcept>

#include "tavoxa/common/text.h"

namespace tavoxa {
namespace {

// An absent field and an empty string both count as missing. So an empty error text leaves the
// result a success.
bool present(const std::optional<std::string>& field) { return field && !field->empty(); }

std::string bounded(const std::string& text) {
  return elide_middle(text, kMaxToolResultChars, kToolResultCutHint);
}

// Non-objects and a non-string "type" answer false instead of throwing, so stray values in content
// lists are skipped.
bool is_record_of_type(const Json& item, std::string_view type) {
  if (!item.is_object()) return false;
  auto it = item.find("type");
  return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

}  // namespace

void speak_text(platform::Speech& speech, const std::string& text) { speech.speak(text); }

namespace detail {

std::string maybe_prepend_system_tool_result(const ToolResult& result,
                                             const std::string& result_text) {
  if (present(result.system())) return "<system>" + *result.system() + "</system>\n" + result_text;
  return result_text;
}

// An error wins outright: when it is present, any output and image are dropped. Content is then a
// string instead of a list. A result with nothing present gives an empty list and is_error false.
Json make_api_tool_result(const ToolResult& result, const std::string& tool_use_id,
                          platform::Speech& speech) {
  Json content;
  bool is_error = false;
  if (present(result.error())) {
    is_error = true;
    const std::string error = bounded(*result.error());
    content = maybe_prepend_system_tool_result(result, error);
    // The bare error is spoken, without the system note that the model receives.
    speak_text(speech, error);
  } else {
    content = Json::array();
    if (present(result.output())) {
      // Spoken before the block is built: the user hears the result as the model gets it.
      const std::string output = bounded(*result.output());
      speak_text(speech, output);
      content.push_back(
          Json{{"type", "text"}, {"text", maybe_prepend_system_tool_result(result, output)}});
    }
    if (present(result.base64_image())) {
      content.push_back(Json{
          {"type", "image"},
          {"source",
           {{"type", "base64"}, {"media_type", "image/png"}, {"data", *result.base64_image()}}}});
    }
  }
  return Json{{"type", "tool_result"},
              {"content", std::move(content)},
              {"tool_use_id", tool_use_id},
              {"is_error", is_error}};
}

void maybe_filter_to_n_most_recent_images(Json& messages, std::optional<int> images_to_keep,
                                          int min_removal_threshold) {
  if (!images_to_keep) return;
  if (min_removal_threshold <= 0) {
    throw std::invalid_argument("min_removal_threshold must be a positive whole number");
  }
  if (!messages.is_array()) throw std::invalid_argument("the conversation is not a list");
  // Checked before anything changes, so a malformed conversation is left exactly as it was.
  for (const Json& message : messages) {
    if (!message.is_object() || !message.contains("content")) {
      throw std::invalid_argument("a message of the conversation has no \"content\"");
    }
  }

  // These pointers stay valid because no element is added to or removed from any container until
  // the second pass. That pass replaces only each block's inner list.
  std::vector<Json*> tool_results;
  long long total_images = 0;
  for (Json& message : messages) {
    // This never inserts a key, since the loop above proved that every message already has
    // "content".
    Json& content = message["content"];
    if (!content.is_array()) continue;
    for (Json& item : content) {
      if (!is_record_of_type(item, "tool_result")) continue;
      tool_results.push_back(&item);
      auto inner = item.find("content");
      if (inner == item.end() || !inner->is_array()) continue;
      for (const Json& part : *inner) total_images += is_record_of_type(part, "image");
    }
  }

  // Example with a threshold of 10: 25 images with 3 to keep gives 22 to remove. The remainder is
  // 2, so 20 are removed and 5 remain. With 12 images, 9 minus its remainder 9 leaves 0, so
  // nothing changes.
  long long to_remove = total_images - *images_to_keep;
  // A floored remainder, never negative: -1 goes down to -10, not up to 0.
  long long remainder =
      ((to_remove % min_removal_threshold) + min_removal_threshold) % min_removal_threshold;
  to_remove -= remainder;
  if (to_remove <= 0) return;

  // Blocks are visited in conversation order, so the oldest images go first, and later images are
  // kept once the count reaches zero.
  for (Json* block : tool_results) {
    auto inner = block->find("content");
    if (inner == block->end() || !inner->is_array()) continue;
    Json kept = Json::array();
    for (Json& part : *inner) {
      if (to_remove > 0 && is_record_of_type(part, "image")) {
        --to_remove;
        continue;
      }
      kept.push_back(std::move(part));
    }
    *inner = std::move(kept);
  }
}

}  // namespace detail
}  // namespace tavoxa
