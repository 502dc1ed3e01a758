/*
 * Validates, repairs and measures UTF-8, and formats text and numbers for the tools' messages.
 * lead_info gives each lead byte its sequence length and allowed second-byte range, and fits
 * checks the following bytes against it; the validator, the replacing decoder, the tail check and
 * the code-point decoder all rest on this pair. elide_middle finds its cut points by counting
 * character starts, so it never splits a sequence. python_float_text rebuilds Python's float repr
 * from the shortest scientific text std::to_chars gives.
 */
#include "tavoxa/common/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tavoxa {
namespace {

// Appended once for each invalid sequence that decode_utf8_replacing skips.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the sequence that `lead` begins and the allowed range of its second byte (which
// excludes overlong forms, surrogates and code points above U+10FFFF); 0 when `lead` cannot
// begin a multi-byte sequence.
struct LeadInfo {
  int length;
  unsigned char low;
  unsigned char high;
};

// For example, 0xE0 requires a second byte of 0xA0..0xBF, because lower values would be overlong;
// 0xC0 and 0xC1 return length 0 for the same reason.
LeadInfo lead_info(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Only the second byte has a lead-specific range; the later bytes only need to be continuation
// bytes.
bool fits(const LeadInfo& info, int index, unsigned char c) {
  return index == 1 ? (c >= info.low && c <= info.high) : is_utf8_continuation(c);
}

}  // namespace

namespace {

// Byte offset just past the first `n` code points of `text` (text.size() when it has fewer).
std::size_t prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    // n counts down at each character start and the loop breaks at the (n+1)th one; for "aéb" with
    // n = 2 it stops at offset 3, the 'b'.
    if (!is_utf8_continuation(static_cast<unsigned char>(text[i])) && n-- == 0) break;
  }
  return i;
}

// Byte offset where the last `n` code points of `text` begin (0 when it has fewer).
std::size_t suffix_start(std::string_view text, std::size_t n) {
  std::size_t i = text.size();
  // Continuation bytes are stepped over without counting, so the result lands on a lead byte.
  while (i > 0 && n > 0) {
    --i;
    if (!is_utf8_continuation(static_cast<unsigned char>(text[i]))) --n;
  }
  return i;
}

}  // namespace

std::string elide_middle(std::string text, std::size_t max_chars, std::string_view how_to_see) {
  const std::size_t total = count_code_points(text);
  if (total <= max_chars) return text;
  // With max_chars = 5 the head keeps 2 code points and the tail 3: the odd one goes to the tail.
  const std::size_t keep_head = max_chars / 2;
  const std::size_t keep_tail = max_chars - keep_head;
  const std::size_t head_end = prefix_bytes(text, keep_head);
  const std::size_t tail_begin = suffix_start(text, keep_tail);
  const std::string_view middle = std::string_view(text).substr(head_end, tail_begin - head_end);
  // Only line breaks inside the removed middle are reported in the note.
  const std::size_t lines = static_cast<std::size_t>(std::count(middle.begin(), middle.end(), '\n'));
  std::string note = "\n[... " + std::to_string(total - keep_head - keep_tail) + " of " +
                     std::to_string(total) + " characters";
  if (lines > 0) note += " (" + std::to_string(lines) + (lines == 1 ? " line break)" : " line breaks)");
  note += " left out here";
  if (!how_to_see.empty()) note.append(". ").append(how_to_see);
  note += " ...]\n";
  std::string out;
  out.reserve(head_end + note.size() + text.size() - tail_begin);
  out.append(text, 0, head_end).append(note).append(text, tail_begin, std::string::npos);
  return out;
}

std::string python_float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // Scientific format without a precision yields the shortest digits that read back as the same
  // double, e.g. 120.0 gives "1.2e+02".
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string sign;
  if (text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  int exponent = 0;
  // std::from_chars refuses a leading '+', so it is skipped: "e+02" gives 2, "e-05" gives -5.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // Python's repr: positional from 1e-4 up to (not including) 1e16, else scientific.
  if (exponent >= -4 && exponent < 16) {
    // E.g. 1.5e-03: digits "15", "0." plus two zeros, giving "0.0015".
    if (exponent < 0)
      return sign + "0." + std::string(static_cast<std::size_t>(-exponent) - 1, '0') + digits;
    const std::size_t point = static_cast<std::size_t>(exponent) + 1;
    // All digits sit before the point: 1.2e+02 gives "12", padded to "120", then ".0".
    if (digits.size() <= point)
      return sign + digits + std::string(point - digits.size(), '0') + ".0";
    // E.g. 1.2345e+02 gives "123.45".
    return sign + digits.substr(0, point) + "." + digits.substr(point);
  }
  std::string mantissa = digits.substr(0, 1);
  if (digits.size() > 1) mantissa += "." + digits.substr(1);
  std::string exp_text = std::to_string(std::abs(exponent));
  // Python shows at least two exponent digits, as in 1e-05 and 1e+16.
  if (exp_text.size() < 2) exp_text.insert(0, "0");
  return sign + mantissa + "e" + (exponent < 0 ? "-" : "+") + exp_text;
}

std::string decode_utf8_replacing(std::string&& bytes) {
  // Shell output is nearly always valid: hand the buffer on instead of copying it.
  if (first_invalid_utf8(bytes) == bytes.size()) return std::move(bytes);
  // Invalid input falls back to the view overload, which builds a new string.
  return decode_utf8_replacing(std::string_view(bytes));
}

std::string decode_utf8_replacing(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (true) {
    const std::size_t bad = first_invalid_utf8(bytes);
    out.append(bytes.substr(0, bad));
    if (bad == bytes.size()) return out;
    // One U+FFFD for the longest prefix of a valid sequence (at least one byte), as Python
    // does; decoding resumes at the first byte that did not fit.
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const LeadInfo info = lead_info(data[bad]);
    std::size_t next = bad + 1;
    // Consumes the bad byte and each following byte that still fits its sequence: E2 82 41 loses
    // E2 82 and resumes at 41. A byte that cannot lead consumes only itself.
    for (int k = 1; k < info.length && next < bytes.size() && fits(info, k, data[next]); ++k) {
      ++next;
    }
    out.append(kReplacement);
    bytes.remove_prefix(next);
  }
}

std::size_t first_invalid_utf8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight bytes with no high bit set are all ASCII and skipped at once; memcpy reads them
    // without an alignment requirement.
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (data[i] < 0x80) {
      ++i;
      continue;
    }
    LeadInfo info = lead_info(data[i]);
    // A sequence cut off by the end of the input is reported at its lead byte.
    if (info.length == 0 || i + static_cast<std::size_t>(info.length) > n) return i;
    for (int k = 1; k < info.length; ++k) {
      if (!fits(info, k, data[i + static_cast<std::size_t>(k)])) return i;
    }
    i += static_cast<std::size_t>(info.length);
  }
  return n;
}

std::size_t incomplete_utf8_tail(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // Looks back at most three bytes for a lead. A finished sequence or a mismatched continuation
  // gives 0; text ending F0 9F gives 2.
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, n); ++back) {
    unsigned char c = data[n - back];
    if (is_utf8_continuation(c)) continue;
    LeadInfo info = lead_info(c);
    if (info.length <= static_cast<int>(back)) return 0;
    for (std::size_t k = 1; k < back; ++k) {
      if (!fits(info, static_cast<int>(k), data[n - back + k])) return 0;
    }
    return back;
  }
  return 0;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  // In invalid input, each byte that is not a continuation byte counts as one code point.
  for (char c : text) count += !is_utf8_continuation(static_cast<unsigned char>(c));
  return count;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  // The length is guessed from the lead's high bits and then checked on just those bytes; a lone
  // continuation byte gets length 1 and stands for itself.
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length == 1 || pos + length > text.size() ||
      first_invalid_utf8(text.substr(pos, length)) != length) {
    ++pos;
    return lead;
  }
  // 0x7F >> length keeps the lead's payload bits: 5 for a 2-byte lead, 4 for a 3-byte lead, 3 for
  // a 4-byte lead.
  char32_t cp = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  pos += length;
  return cp;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower_ascii(c);
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower_ascii(a[i]) != to_lower_ascii(b[i])) return false;
  }
  return true;
}

}  // namespace tavoxa
