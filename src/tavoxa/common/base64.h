// Base64 as in RFC 4648: the standard alphabet with padding, and the URL-safe one without.
#ifndef TAVOXA_COMMON_BASE64_H_
#define TAVOXA_COMMON_BASE64_H_

#include <optional>
#include <string>
#include <string_view>

namespace tavoxa {

// Standard alphabet, '=' padding, no line breaks.
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ('-', '_'), no padding (JWT).
std::string base64url_encode(std::string_view bytes);
// Decodes the standard alphabet (padding optional); nullopt on any invalid character.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tavoxa

#endif  // TAVOXA_COMMON_BASE64_H_
