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

// Decodes the code point that starts at `pos` and moves `pos` past it. A byte that does not
// start a well-formed character stands for itself (its value as a code point, 0x80..0xFF) and
// moves `pos` by one, so every input decodes to something. `pos` must be < text.size().
char32_t next_code_point(std::string_view text, std::size_t& pos);

// ASCII-only character classes and case folding. Unlike <cctype> they never depend on the C
// locale (a Python host may set LC_CTYPE) and are defined for every byte value.
inline bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline char to_lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// `text` with A-Z lowered; other bytes unchanged.
std::string lower_ascii(std::string_view text);
// `text` without leading and trailing ASCII white space.
std::string_view trim_ascii(std::string_view text);
// Whether `a` and `b` are equal when A-Z and a-z count as the same (HTTP header names).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// `text` unchanged when it has at most `max_chars` code points. Otherwise its first
// max_chars / 2 and last max_chars - max_chars / 2 code points, with a line between them:
// "[... {n} of {total} characters ({k} line breaks) left out here. {how_to_see} ...]" (the
// line breaks only when there are some, `how_to_see` only when not empty). Never splits a
// UTF-8 sequence.
std::string elide_middle(std::string text, std::size_t max_chars, std::string_view how_to_see);

// `value` as Python prints a float: the shortest text that reads back as the same double,
// always with a fraction or an exponent ("120.0", "0.5", "1e-05", "1e+16"), "inf", "nan".
std::string python_float_text(double value);

}  // namespace tavoxa

#endif  // TAVOXA_COMMON_TEXT_H_
