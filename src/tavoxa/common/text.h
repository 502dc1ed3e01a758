// Text helpers shared by the tools: UTF-8 checks and repair, code-point counts, and numbers
// printed the way the tools' fixed messages show them.
#ifndef TAVOXA_COMMON_TEXT_H_
#define TAVOXA_COMMON_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tavoxa {

// True for the bytes 0x80..0xBF that continue a multi-byte UTF-8 character.
inline bool is_utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The offset of the first byte that does not begin a complete, well-formed UTF-8 character
// (overlong forms, surrogates and code points above U+10FFFF are refused); bytes.size() when
// there is none.
std::size_t first_invalid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing each maximal invalid sequence by U+FFFD as Python's "replace" does.
std::string decode_utf8_replacing(std::string_view bytes);
// The same; returns `bytes` itself, without a copy, when it is valid UTF-8 already.
std::string decode_utf8_replacing(std::string&& bytes);

// How many bytes at the end of `bytes` begin a multi-byte character that is still missing its
// last bytes (0 to 3).
std::size_t incomplete_utf8_tail(std::string_view bytes);

// Number of code points in UTF-8 `text`; a byte that is not a continuation byte starts one.
std::size_t count_code_points(std::string_view text);

// `value` as Python prints a float: the shortest text that reads back as the same double,
// always with a fraction or an exponent ("120.0", "0.5", "1e-05", "1e+16"), "inf", "nan".
std::string python_float_text(double value);

}  // namespace tavoxa

#endif  // TAVOXA_COMMON_TEXT_H_
