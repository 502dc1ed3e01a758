// The bound on how deeply JSON from outside the process (the model service, a `tavoxa tools`
// line, a conversation file) may nest, checked on the text before it is parsed.
#ifndef TAVOXA_COMMON_JSON_H_
#define TAVOXA_COMMON_JSON_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tavoxa {

// The deepest nesting of arrays and objects taken from outside. Copying, comparing and
// printing a parsed value recurse once per level, so a value nested tens of thousands deep
// overflows the stack; what the service and the model send nests fewer than 20 levels.
inline constexpr std::size_t kMaxJsonDepth = 256;

// How deeply arrays and objects nest in `text` (0 for a scalar), counting brackets outside
// strings; stops at the first level above `limit` and returns limit + 1. Exact for valid JSON,
// so text that it finds no deeper than `limit` never parses into a deeper value.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Whether `text` nests deeper than kMaxJsonDepth.
inline bool json_too_deep(std::string_view text) {
  return json_nesting_depth(text) > kMaxJsonDepth;
}

// "nested more than 256 levels deep", for the errors of those who refuse such text.
std::string json_too_deep_text();

}  // namespace tavoxa

#endif  // TAVOXA_COMMON_JSON_H_
