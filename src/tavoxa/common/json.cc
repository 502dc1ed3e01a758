/*
 * Measures how deeply JSON text nests by counting brackets outside strings, without parsing it,
 * and builds the matching error text.
 */
#include "tavoxa/common/json.h"

#include <cstring>

namespace tavoxa {

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      // Skip the string: up to the next quote that no backslash escapes.
      while (p < end) {
        const char* stop =
            static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        // An unterminated string ends the scan with the depth seen so far.
        if (stop == nullptr) return deepest;
        std::size_t backslashes = 0;
        // An odd run of backslashes before the quote escapes it, so the scan goes on past that
        // quote.
        for (const char* q = stop; q > p && q[-1] == '\\'; --q) ++backslashes;
        p = stop + 1;
        if (backslashes % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) {
        deepest = depth;
        if (deepest > limit) return deepest;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::string json_too_deep_text() {
  return "nested more than " + std::to_string(kMaxJsonDepth) + " levels deep";
}

}  // namespace tavoxa
