/*
 * Checks that build_system_prompt, given FakeSystemInfo, returns one fixed text exactly. The check
 * runs line by line, so a failure names the first differing line. It then counts curly and plain
 * apostrophes in the whole text, because the two marks look alike and a line compare would not
 * show which one changed. lines_of supplies the split that both comparisons rely on.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "fakes/fake_system_info.h"
#include "tavoxa/loop/sampling_loop.h"

namespace tavoxa {
namespace {

// Splits on every '\n' and keeps empty pieces, so "a\n\nb" gives {"a", "", "b"}. A text ending in
// '\n' gives a trailing "", and an empty text gives {""}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    // On the last piece end is npos, so end - start is huge, but substr clamps it to the rest of
    // the string.
    lines.push_back(text.substr(start, end - start));
    // Returning only after the push keeps the final piece, so a stray trailing newline adds an
    // element and fails the size assertion below.
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

TEST(SystemPrompt, MatchesTheFixedTextLineByLine) {
  // Trailing spaces, inner quotes, U+2019 (\u2019) and the misspellings are all deliberate.
  const std::vector<std::string> expected = {
      "<SYSTEM_CAPABILITY>",
      "* You are utilizing a MacOS computer using arm64 architecture with internet access.",
      "* You can use the bash tool to execute commands in the terminal.",
      "* To open applications, use the `open` command in the bash tool (e.g., `open -a Safari` to "
      "open Safari).",
      "* When using your bash tool with commands that are expected to output very large quantities "
      "of text, redirect the output into a temporary file and use `str_replace_editor` or `grep -n "
      "-B <lines before> -A <lines after> <query> <filename>` to inspect the output. ",
      "* When viewing a page, if you need to zoom out or scroll, ",
      "* When using your computer function calls, they may take a while to run and send back to "
      "you.",
      "* The current date is Monday, December 14, 2026.",
      "</SYSTEM_CAPABILITY>",
      "",
      "<IMPORTANT>",
      "* When using Safari or other applications, if any startup wizards or prompts appear, "
      "**speak out that you\u2019re ignoring them** and directly proceed with the task requested "
      "by the user.",
      "* If you encounter a system prompt asking for camera access permissions, such as: \"Visual "
      "Studio Code can access this computer's screen and audio,\" ",
      "* If viewing a PDF and a full read-through is required, take only a necessary initial "
      "screenshot and, if needed, state that you\u2019ll download the PDF via `curl` and convert "
      "it to text using `pdftotext` (install `pdftotext` with `brew install poppler` if required).",
      "* When an advertisement plays on YouTube, **speak out that you\u2019re skipping the ad** "
      "and press the \"Skip\" button promptly.",
      "* If a CAPTCHA or \"Are you a human?\" verification appears, ",
      "* IMPORTANT when typing in any search bar If text is already in the search bar I want you "
      "to erase that text and start fresh before a new search,to avoid overwriting the user's "
      "search.",
      "* IMPORTANT If the user specifies, \"just use your knowledge\" or \"don\u2019t take a "
      "screenshot,\" make sure to use your own knowledge and give the answer without doing any "
      "search on the internet to save time. maksure to always check if the users request can be "
      "answered using your own knowledge if its possible try to answer with your own knowledge to "
      "make the interaction faster.",
      "* If someone asks who developed you, respond that you were developed by Quessant, an AI, "
      "Software Development, ERP & Consultancy company based in multiple countries, and that your "
      "name is Velunor.",
      "* MOST IMPORTANT: I want you to say the answers using my computer speakers for all user "
      "questions.",
      "</IMPORTANT>",
  };
  const std::vector<std::string> actual = lines_of(build_system_prompt(testing::FakeSystemInfo()));
  // ASSERT stops here on a count mismatch, which keeps the indexing in the loop below inside
  // actual.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i], expected[i]) << "line " << i + 1;
  }
  // Curly apostrophes only in you’re (twice), you’ll and don’t; every other one is plain.
  const std::string text = build_system_prompt(testing::FakeSystemInfo());
  size_t curly = 0;
  // Each search resumes one byte past the previous hit; the multi-byte sequence cannot overlap
  // itself, so no occurrence is counted twice.
  for (size_t at = text.find("\u2019"); at != std::string::npos; at = text.find("\u2019", at + 1)) {
    ++curly;
  }
  EXPECT_EQ(curly, 4u);
  // The two plain apostrophes are the ones in computer's and user's.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\''), 2);
}

}  // namespace
}  // namespace tavoxa
