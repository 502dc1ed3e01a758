/*
 * Pins the text helpers. python_float_text must print what a Python float repr would: the shortest
 * digits that round-trip, ".0" on whole numbers, and exponent form from 1e16 up and below 1e-4,
 * with at least two exponent digits. decode_utf8_replacing turns each maximal invalid sequence
 * into one U+FFFD. incomplete_utf8_tail counts the trailing bytes that are a valid but unfinished
 * prefix. count_code_points counts characters rather than bytes. elide_middle keeps both ends of
 * long text and says how much it dropped.
 */
#include "tavoxa/common/text.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace tavoxa {
namespace {

TEST(PythonFloatText, PrintsLikePython) {
  // 1e16 is the first value here printed with an exponent, while 123456789.0 stays positional.
  const std::pair<double, std::string_view> cases[] = {
      {120.0, "120.0"},    {0.3, "0.3"},       {0.05, "0.05"},  {2.5, "2.5"},
      {1e-05, "1e-05"},    {0.0001, "0.0001"}, {1e16, "1e+16"}, {123456789.0, "123456789.0"},
      {1.5e16, "1.5e+16"}, {-0.5, "-0.5"},     {0.0, "0.0"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(python_float_text(value), text) << value;
  }
}

TEST(DecodeUtf8Replacing, ReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    std::string_view text;
    std::size_t incomplete_tail;
  };
  // Both ED A0 80 and F4 90 80 80 fail at their second byte, since ED allows only 80–9F after it
  // and F4 only 80–8F. The lead byte then becomes one U+FFFD and each following continuation byte
  // becomes another. E0 80 is likewise no valid prefix, so no byte of it counts as an unfinished
  // tail.
  const Case cases[] = {
      {"ascii", "plain text", "plain text", 0},
      {"valid multi-byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "é€😀", 0},
      {"lone continuation", "a\x80z", "a\uFFFDz", 0},
      {"truncated then ascii", "\xE2\x82z", "\uFFFDz", 0},
      {"invalid lead bytes", "\xC0\xAF\xFF", "\uFFFD\uFFFD\uFFFD", 0},
      {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", 0},
      {"cut two-byte character", "ab\xC3", "ab\uFFFD", 1},
      {"cut four-byte character", "ab\xF0\x9F\x98", "ab\uFFFD", 3},
      {"cut invalid prefix is not waited for", "ab\xE0\x80", "ab\uFFFD\uFFFD", 0},
      {"long ascii run around an error",
       "0123456789\xFF"
       "0123456789",
       "0123456789\uFFFD0123456789", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A cut final character still decodes as one U+FFFD, and the tail count reports how many bytes
    // it spans.
    EXPECT_EQ(decode_utf8_replacing(c.bytes), c.text);
    EXPECT_EQ(incomplete_utf8_tail(c.bytes), c.incomplete_tail);
  }
}

// 1e15 still prints positionally with ".0", and small exponents are zero-padded, as in 2.5e-07.
TEST(PythonFloatText, PrintsLikeAFloatRepr) {
  const std::pair<double, std::string_view> cases[] = {
      {120.0, "120.0"},   {0.5, "0.5"},          {0.1, "0.1"},        {2.25, "2.25"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},    {2.5e-7, "2.5e-07"}, {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},    {1.5e300, "1.5e+300"}, {0.0, "0.0"},        {-1.0, "-1.0"},
  };
  for (const auto& [seconds, expected] : cases) {
    EXPECT_EQ(python_float_text(seconds), expected) << seconds;
  }
}

TEST(CountCodePoints, CountsCharactersNotBytes) {
  EXPECT_EQ(count_code_points(""), 0u);
  // These are 10 bytes: 1 for "a", 2 for é, 3 for € and 4 for the emoji, making 4 code points.
  EXPECT_EQ(count_code_points("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
}

TEST(ElideMiddle, KeepsBothEndsAndSaysWhatWasLeftOut) {
  EXPECT_EQ(elide_middle("short", 5, "hint"), "short");
  // A limit of 4 keeps 2 characters from each end and leaves out 6 of the 10. An empty hint adds
  // nothing to the marker.
  EXPECT_EQ(elide_middle("abcdefghij", 4, ""),
            "ab\n[... 6 of 10 characters left out here ...]\nij");
  // With a limit of 3 the head keeps 1 character ("a") and the tail keeps 2 ("\ne"). The 6 dropped
  // characters "\nb\nc\nd" hold 3 line breaks, and the hint follows after ". ".
  EXPECT_EQ(elide_middle("a\nb\nc\nd\ne", 3, "Use grep"),
            "a\n[... 6 of 9 characters (3 line breaks) left out here. Use grep ...]\n\ne");
  // Characters, not bytes: no sequence is split.
  EXPECT_EQ(elide_middle("\u00e9\u00e9\u20ac\u20ac\U0001F600\U0001F600", 2, ""),
            "\u00e9\n[... 4 of 6 characters left out here ...]\n\U0001F600");
}

}  // namespace
}  // namespace tavoxa
