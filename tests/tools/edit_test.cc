/*
 * Tests for EditTool: path normalisation, the split between thrown path errors and returned
 * "Command failed:" results, and each command (view, create, str_replace, insert, undo_edit).
 * EditToolTest gives each test its own temporary folder and a fresh tool, so no undo history
 * crosses tests. The helpers `numbered` and `cat_n` build the `cat -n` text the tool is expected
 * to answer with. Later tests cover how writes treat modes, symlinks and hard links, the file-size
 * limit, the undo-history byte bound, and the `tools` command of the CLI that keeps history across
 * input lines.
 */
#include "tavoxa/tools/edit.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/scoped_temp_dir.h"
#include "tavoxa/platform/file.h"
#include "tavoxa/platform/process.h"
#include "tavoxa/tools/collection.h"
#include "tavoxa/tools/run.h"

namespace tavoxa {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ScopedTempDir;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The numbered lines that make_output prints for `lines`, starting at `first`.
std::string numbered(const std::vector<std::string>& lines, int first) {
  // Right-aligns each number in six columns, then a tab and the line. A number of seven or more
  // digits gets no padding: with `first` = 1 the line "a" becomes "     1\ta\n".
  std::string out;
  for (const auto& line : lines) {
    std::string number = std::to_string(first++);
    out +=
        std::string(6 - std::min<std::size_t>(6, number.size()), ' ') + number + "\t" + line + "\n";
  }
  return out;
}

// The header names `descriptor` as given, so callers pass either a path or phrases such as "a
// snippet of …".
std::string cat_n(std::string_view descriptor, const std::vector<std::string>& lines,
                  int first = 1) {
  return "Here's the result of running `cat -n` on " + std::string(descriptor) + ":\n" +
         numbered(lines, first);
}

// "line1\nline2\n...lineN" without a final LF.
std::string counted_lines(int n) {
  // With n = 3 this gives "line1\nline2\nline3". Lines are joined by LF, so n = 0 gives an empty
  // string.
  std::string text;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) text += '\n';
    text.append("line").append(std::to_string(i));
  }
  return text;
}

class EditToolTest : public ::testing::Test {
 protected:
  // Names may include folders, for example "locked/f.txt". The tests then change that folder's
  // permissions, relying on the folder having been made.
  std::string file(std::string_view name, std::string_view content) {
    return dir_.write(name, content).string();
  }
  std::string path(std::string_view name) const { return (dir_.path() / name).string(); }
  std::string read(const std::string& p) const { return ScopedTempDir::read(p); }
  ToolResult call(Json input) { return tool_(input); }
  // What a failure inside a command looks like: a ToolResult whose error carries the "Command
  // failed: " prefix. Path problems are thrown instead.
  ToolResult failed(std::string_view message) {
    return ToolResult({.error = "Command failed: " + std::string(message)});
  }

  ScopedTempDir dir_;
  EditTool tool_;
};

TEST(EditToolPaths, NormalisesInThreeSteps) {
  // Back-slashes turn into slashes and "." parts drop out. Repeated slashes collapse, except that
  // a leading pair stays, while three or more leading slashes become one. ".." is folded only when
  // written with forward slashes. A relative path keeps a ".." it cannot fold, and the empty path
  // becomes ".".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/tmp//x/./y/../z/", "/tmp/x/z"},
      {"\\tmp\\x", "/tmp/x"},
      {"\\\\server\\share", "//server/share"},
      {"//a//b/", "//a/b"},
      {"///a", "/a"},
      {"/a/b\\..\\c", "/a/b/../c"},  // ".." made of back-slashes is not folded
      {"/a\\.\\\\b", "/a/b"},
      {"/..", "/"},
      {"a/../../b", "../b"},
      {"", "."},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(detail::normalize_path(input), expected) << input;
  }
}

TEST(EditToolPaths, DefinitionHasNameThenType) {
  // The comparison is of the dumped text, so key order counts: "name" must come before "type".
  EXPECT_EQ(EditTool().to_params().dump(),
            R"({"name":"str_replace_editor","type":"text_editor_20241022"})");
}

TEST_F(EditToolTest, PathChecksLeaveTheToolBare) {
  const std::string f = file("f.txt", "x");
  fs::create_directory(path("d"));
  const std::string here = platform::current_directory();
  struct Case {
    std::string_view name;
    Json input;
    std::string message;
  };
  // Each message is thrown bare, without the "Command failed: " prefix. A missing path wins over
  // an unknown command, so path checks come before dispatch. A relative path is answered with a
  // suggestion made from the current directory.
  const Case cases[] = {
      {"relative",
       {{"command", "view"}, {"path", "some/./rel/"}},
       "The path some/rel is not an absolute path, it should start with `/`. Maybe you meant " +
           detail::normalize_lexically(here + "/some/rel") + "?"},
      {"missing",
       {{"command", "view"}, {"path", path("nope")}},
       "The path " + path("nope") + " does not exist. Please provide a valid path."},
      {"unknown command on a missing path",
       {{"command", "zap"}, {"path", path("nope")}},
       "The path " + path("nope") + " does not exist. Please provide a valid path."},
      {"create below a missing folder",
       {{"command", "create"}, {"path", path("no/f")}, {"file_text", "x"}},
       "Parent directory " + path("no") + " does not exist."},
      {"create on a folder",
       {{"command", "create"}, {"path", path("d")}, {"file_text", "x"}},
       "The path " + path("d") + " is a directory and only the `view` command can be used on " +
           "directories"},
      {"nul byte",
       {{"command", "view"}, {"path", f + std::string(1, '\0') + "x"}},
       "Path validation error: embedded null byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { call(c.input); }, ThrowsMessage<ToolError>(StrEq(c.message)));
  }
  // Through the collection the model reads the bare message.
  ToolCollection tools = ToolCollection::of(std::make_unique<EditTool>());
  // Through the collection the thrown ToolError arrives as a ToolFailure that carries the same
  // bare message.
  EXPECT_EQ(tools.run("str_replace_editor", {{"command", "view"}, {"path", path("nope")}}),
            ToolFailure({.error = cases[1].message}));
  // A back-slashed absolute path is the same file.
  std::string backslashed = f;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  // The header shows `f` with forward slashes, so the back-slashed input was normalised before
  // use.
  EXPECT_EQ(call({{"command", "view"}, {"path", backslashed}}).output(), cat_n(f, {"x"}));
}

TEST_F(EditToolTest, RefusesWritingWithoutPermission) {
  if (platform::is_superuser()) GTEST_SKIP() << "root may write any file";
  const std::string f = file("ro.txt", "x");
  // Only read permission remains, so the write check refuses before the replacement is even
  // attempted.
  fs::permissions(f, fs::perms::owner_read);
  EXPECT_THAT(
      [&] {
        call({{"command", "str_replace"}, {"path", f}, {"old_str", "x"}});
      },
      ThrowsMessage<ToolError>(StrEq("No write permission for " + f)));
}

TEST_F(EditToolTest, RewritesInPlaceWhenOnlyTheFileIsWritable) {
  if (platform::is_superuser()) GTEST_SKIP() << "root may write any folder";
  const std::string f = file("locked/f.txt", "old\n");
  // The folder keeps read and execute but loses write. The edit still succeeds, so it must write
  // into the existing file, not create a new entry beside it. Permissions are restored right after
  // the call, before any check.
  fs::permissions(path("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  const ToolResult result =
      call({{"command", "str_replace"}, {"path", f}, {"old_str", "old"}, {"new_str", "new"}});
  fs::permissions(path("locked"), fs::perms::owner_all);
  EXPECT_EQ(result.error(), std::nullopt);
  EXPECT_EQ(read(f), "new\n");
}

TEST_F(EditToolTest, ListingWithUnreadablePartsShowsFindsComplaint) {
  if (platform::is_superuser()) GTEST_SKIP() << "root may read any folder";
  file("open/a.txt", "");
  file("closed/b.txt", "");
  fs::permissions(path("closed"), fs::perms::none);
  // The unreadable folder makes the listing both fail and succeed: the error carries the complaint
  // naming `closed`, while the output still lists what could be read.
  const ToolResult listing = call({{"command", "view"}, {"path", dir_.path().string()}});
  fs::permissions(path("closed"), fs::perms::owner_all);
  EXPECT_THAT(*listing.error(),
              ::testing::AllOf(HasSubstr(path("closed")), HasSubstr("Permission denied")));
  EXPECT_THAT(*listing.output(), ::testing::StartsWith(dir_.path().string() + "\n"));
  EXPECT_THAT(*listing.output(), HasSubstr(path("open/a.txt")));
}

TEST_F(EditToolTest, MissingRequiredInputsPassThroughAsInputErrors) {
  // A missing `command` or `path` raises InputError, even through the collection. A `path` that is
  // present but not a string raises ToolError instead.
  EXPECT_THROW(call({{"path", "/tmp"}}), InputError);
  EXPECT_THROW(call({{"command", "view"}}), InputError);
  EXPECT_THROW(call({{"command", "view"}, {"path", 7}}), ToolError);  // present, wrongly typed
  ToolCollection tools = ToolCollection::of(std::make_unique<EditTool>());
  EXPECT_THROW(tools.run("str_replace_editor", {{"command", "view"}}), InputError);
}

TEST_F(EditToolTest, FailuresInsideACommandAreAnswered) {
  const std::string f = file("f.txt", "x\n");
  const std::string unrecognized =
      ". The allowed commands for the str_replace_editor tool are: view, create, str_replace, "
      "insert, undo_edit";
  struct Case {
    std::string_view name;
    Json input;
    std::string message;
  };
  // Each failure is returned, not thrown. An empty `file_text` counts as missing. A command that
  // is not a string is echoed as its JSON text, so 3 prints as 3. A fractional or string
  // `insert_line` is refused.
  const Case cases[] = {
      {"unknown command",
       {{"command", "zap"}, {"path", f}},
       "Unrecognized command zap" + unrecognized},
      {"command that is not text",
       {{"command", 3}, {"path", f}},
       "Unrecognized command 3" + unrecognized},
      {"create without text",
       {{"command", "create"}, {"path", f}, {"file_text", ""}},
       "Parameter `file_text` is required for command: create"},
      {"create with a number",
       {{"command", "create"}, {"path", f}, {"file_text", 5}},
       "Parameter `file_text` should be a string, not a number"},
      {"str_replace without old_str",
       {{"command", "str_replace"}, {"path", f}, {"old_str", nullptr}},
       "Parameter `old_str` is required for command: str_replace"},
      {"str_replace with a list",
       {{"command", "str_replace"}, {"path", f}, {"old_str", Json::array({1})}},
       "Parameter `old_str` should be a string, not an array"},
      {"insert without line",
       {{"command", "insert"}, {"path", f}, {"new_str", "y"}},
       "Parameter `insert_line` is required for command: insert"},
      {"insert without text",
       {{"command", "insert"}, {"path", f}, {"insert_line", 0}},
       "Parameter `new_str` is required for command: insert"},
      {"insert at a text line",
       {{"command", "insert"}, {"path", f}, {"insert_line", "1"}, {"new_str", "y"}},
       "Invalid `insert_line` parameter: \"1\". It should be an integer."},
      {"insert at a fraction",
       {{"command", "insert"}, {"path", f}, {"insert_line", 1.5}, {"new_str", "y"}},
       "Invalid `insert_line` parameter: 1.5. It should be an integer."},
      {"undo without history",
       {{"command", "undo_edit"}, {"path", f}},
       "No edit history found for " + f + "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.input), failed(c.message));
  }
  // None of the failed calls touched the file or recorded an undo entry.
  EXPECT_EQ(read(f), "x\n");
  EXPECT_TRUE(tool_.file_history().empty());
}

TEST_F(EditToolTest, ViewsAFileAsNumberedLines) {
  const std::string f = file("ab.txt", "a\nb\n");
  // "a\nb\n" views as three lines, the last empty, because the text after the final LF counts as a
  // line.
  EXPECT_EQ(call({{"command", "view"}, {"path", f}}),
            CLIResult({.output = cat_n(f, {"a", "b", ""})}));
  EXPECT_EQ(cat_n(f, {"a", "b", ""}), "Here's the result of running `cat -n` on " + f +
                                          ":\n     1\ta\n     2\tb\n     3\t\n");

  const std::string bad_list = "Invalid `view_range`. It should be a list of two integers.";
  struct Case {
    std::string_view name;
    Json range;
    ToolResult expected;
  };
  // -1 as the second element means the last line, and an empty list means the whole file. The
  // second element may equal the line count: [1, 3] passes while [1, 4] fails. 1.0 is refused
  // because a float is not taken as an integer even when whole.
  const Case cases[] = {
      {"to the end", {2, -1}, CLIResult({.output = cat_n(f, {"b", ""}, 2)})},
      {"one line", {2, 2}, CLIResult({.output = cat_n(f, {"b"}, 2)})},
      {"up to n", {1, 3}, CLIResult({.output = cat_n(f, {"a", "b", ""})})},
      {"empty list", Json::array(), CLIResult({.output = cat_n(f, {"a", "b", ""})})},
      {"past the end",
       {1, 4},
       failed("Invalid `view_range`: [1, 4]. It's second element `4` should be smaller than the "
              "number of lines in the file: `3`")},
      {"before the start",
       {0, 2},
       failed("Invalid `view_range`: [0, 2]. It's first element `0` should be within the range "
              "of lines of the file: [1, 3]")},
      {"start after the end",
       {4, -1},
       failed("Invalid `view_range`: [4, -1]. It's first element `4` should be within the range "
              "of lines of the file: [1, 3]")},
      {"reversed",
       {3, 2},
       failed("Invalid `view_range`: [3, 2]. It's second element `2` should be larger or equal "
              "than its first `3`")},
      {"negative other than -1",
       {1, -2},
       failed("Invalid `view_range`: [1, -2]. It's second element `-2` should be larger or equal "
              "than its first `1`")},
      {"three numbers", {1, 2, 3}, failed(bad_list)},
      {"text element", {1, "2"}, failed(bad_list)},
      {"fraction", {1.0, 2}, failed(bad_list)},
      {"not a list", "1-2", failed(bad_list)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call({{"command", "view"}, {"path", f}, {"view_range", c.range}}), c.expected);
  }
}

TEST_F(EditToolTest, ViewCutsLongFilesBeforeNumbering) {
  std::string text;
  // Each line is 499 letters plus an LF, 500 characters in all, so 40 lines make 20000.
  for (int i = 0; i < 40; ++i) text += std::string(499, 'a' + i % 26) + "\n";  // 500 per line
  const std::string f = file("long.txt", text);
  const std::string output = *call({{"command", "view"}, {"path", f}}).output();
  // 16000 characters are 32 whole lines; the notice ends line 33 instead of a text of its own.
  EXPECT_THAT(output, HasSubstr("\n    32\t" + std::string(499, 'a' + 31 % 26) + "\n    33\t" +
                                std::string(TRUNCATED_MESSAGE) + "\n"));
  EXPECT_TRUE(output.ends_with(std::string(TRUNCATED_MESSAGE) + "\n"));
  EXPECT_THAT(output, ::testing::Not(HasSubstr("    34\t")));
}

// Numbers wider than six digits are printed whole, without padding. Tabs expand to the next
// multiple of eight columns, and a multi-byte UTF-8 character counts as one column: "é" then a tab
// gives seven spaces.
TEST(EditToolOutput, ExpandsTabsAndPrintsWideNumbersWhole) {
  EXPECT_EQ(EditTool::make_output("\tx\nab\tc\n\xC3\xA9\td", "f", 999999),
            "Here's the result of running `cat -n` on f:\n"
            "999999\t        x\n"
            "1000000\tab      c\n"
            "1000001\t\xC3\xA9       d\n");
  // When the column is already a multiple of eight, a tab adds a full eight spaces. A CR returns
  // the column to zero, so "ab\r" followed by a tab gets eight spaces. The three-byte "€" counts
  // as one column and is followed by seven.
  const std::pair<std::string_view, std::string_view> tabs[] = {
      {"a\tb", "a       b"},
      {"12345678\tx", "12345678        x"},
      {"ab\r\tc", "ab\r        c"},
      {"\xE2\x82\xAC\t|", "\xE2\x82\xAC       |"},
  };
  for (const auto& [text, expected] : tabs)
    EXPECT_EQ(detail::expand_tabs(std::string(text)), expected);
}

TEST_F(EditToolTest, ReadsLineEndsAsLfAndRefusesInvalidText) {
  // CR LF and a lone CR both read as line ends, so this text has five lines, the last two empty.
  const std::string crlf = file("crlf.txt", "a\r\nb\rc\r\n\r\n");
  EXPECT_EQ(call({{"command", "view"}, {"path", crlf}}).output(),
            cat_n(crlf, {"a", "b", "c", "", ""}));
  const std::string bad = file("bad.txt", "ok\xFFno");
  EXPECT_EQ(call({{"command", "view"}, {"path", bad}}),
            failed("Failed to read " + bad + ": Invalid UTF-8 (byte 0xff at position 2)"));
}

TEST_F(EditToolTest, NeverWaitsOnAFifo) {
  const std::string fifo = path("fifo");
  platform::make_fifo(fifo, 0600);
  // Both reading and writing are refused because the FIFO is not a regular file. The call returns
  // instead of blocking, and the FIFO is left in place.
  EXPECT_EQ(call({{"command", "view"}, {"path", fifo}}),
            failed("Failed to read " + fifo + ": Not a regular file"));
  EXPECT_EQ(call({{"command", "create"}, {"path", fifo}, {"file_text", "x"}}),
            failed("Failed to write to " + fifo + ": Not a regular file"));
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(EditToolTest, ListsDirectoriesWithoutHiddenEntries) {
  file("top.txt", "");
  file("sub/inner.txt", "");
  // Only entries up to two levels below the root are listed, so too_deep.txt at the third level is
  // left out. Hidden entries and everything under them are left out too.
  file("sub/deeper/too_deep.txt", "");
  file("sub/.secret", "");
  file(".hidden/visible_name.txt", "");
  file(".hidden/inside/x.txt", "");
  const std::string root = dir_.path().string();
  const std::string heading = "Here's the files and directories up to 2 levels deep in ";
  // The trailing slash is dropped by normalisation, so the heading names `root` without it.
  const ToolResult listing = call({{"command", "view"}, {"path", root + "/"}});
  ASSERT_EQ(listing.kind(), ResultKind::kCLIResult);
  EXPECT_EQ(listing.error(), "");
  std::vector<std::string> lines;
  std::string body = *listing.output();
  ASSERT_TRUE(body.starts_with(heading + root + ", excluding hidden items:\n"));
  ASSERT_TRUE(body.ends_with("\n\n"));
  // Drops the heading line. The loop below then collects lines until it meets an empty one,
  // because the body ends in a blank line.
  body = body.substr(body.find('\n') + 1);
  for (std::size_t at = 0, lf; (lf = body.find('\n', at)) != std::string::npos && lf > at;
       at = lf + 1) {
    lines.push_back(body.substr(at, lf - at));
  }
  EXPECT_THAT(lines,
              ::testing::UnorderedElementsAre(root, root + "/top.txt", root + "/sub",
                                              root + "/sub/inner.txt", root + "/sub/deeper"));

  const std::string in_hidden = root + "/.hidden/inside";
  // Listing a folder inside a hidden one shows only the heading and a blank line: entries under a
  // hidden part of the path are all excluded.
  EXPECT_EQ(
      call({{"command", "view"}, {"path", in_hidden}}),
      CLIResult({.output = heading + in_hidden + ", excluding hidden items:\n\n", .error = ""}));
  EXPECT_EQ(call({{"command", "view"}, {"path", root}, {"view_range", {1, 2}}}),
            failed("The `view_range` parameter is not allowed when `path` points to a directory."));
}

TEST_F(EditToolTest, ReportsAListingThatFails) {
  const std::string root = dir_.path().string();
  // A file name that is not valid UTF-8 makes the whole listing fail. The result has no output,
  // only an error.
  file("bad\xFFname", "");
  const ToolResult listing = call({{"command", "view"}, {"path", root}});
  EXPECT_EQ(listing.kind(), ResultKind::kCLIResult);
  EXPECT_EQ(listing.output(), std::nullopt);
  EXPECT_THAT(*listing.error(),
              ::testing::StartsWith("Failed to list directory: Invalid UTF-8 in standard output"));
}

TEST_F(EditToolTest, CreatesAndOverwritesFiles) {
  const std::string f = path("new.txt");
  EXPECT_EQ(call({{"command", "create"}, {"path", f}, {"file_text", "one\r\n\ttwo"}}),
            ToolResult({.output = "File created successfully at: " + f}));
  EXPECT_EQ(read(f), "one\r\n\ttwo");  // written as given
  EXPECT_EQ(call({{"command", "create"}, {"path", f}, {"file_text", "three"}}).output(),
            "File created successfully at: " + f);
  EXPECT_EQ(read(f), "three");
  // Undoing a create over a file brings that file's text back byte for byte; undoing the
  // create of a new file writes the created text again.
  EXPECT_EQ(call({{"command", "undo_edit"}, {"path", f}}),
            CLIResult({.output = "Last edit to " + f + " undone successfully. " +
                                 cat_n(f, {"one", "        two"})}));
  EXPECT_EQ(read(f), "one\r\n\ttwo");
  // This undo reverts the first create, which made a new file. It writes the created text again,
  // so the file stays the same, and the next undo finds no history.
  EXPECT_EQ(call({{"command", "undo_edit"}, {"path", f}}).error(), std::nullopt);
  EXPECT_EQ(read(f), "one\r\n\ttwo");
  EXPECT_THAT(call({{"command", "undo_edit"}, {"path", f}}).error(),
              ::testing::Optional(HasSubstr("No edit history")));

  // A file that is not text comes back unchanged too.
  const std::string binary = file("blob.bin", std::string("\xff\x00\xfe\r", 4));
  // The earlier content is not valid UTF-8, yet undo restores those four bytes exactly.
  ASSERT_EQ(call({{"command", "create"}, {"path", binary}, {"file_text", "text"}}).error(),
            std::nullopt);
  ASSERT_EQ(call({{"command", "undo_edit"}, {"path", binary}}).error(), std::nullopt);
  EXPECT_EQ(read(binary), std::string("\xff\x00\xfe\r", 4));

  // Folders that vanished in between are made again.
  tool_.write_file(path("made/on/demand.txt"), "x");
  EXPECT_EQ(read(path("made/on/demand.txt")), "x");
}

TEST_F(EditToolTest, WritesReplaceTheFileWholeAndKeepItsModeAndLinks) {
  const std::string f = file("real.txt", "alpha\n");
  fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string link = path("link.txt");
  fs::create_symlink("real.txt", link);

  // Editing through the symlink changes the target and leaves the link a link. The target keeps
  // its mode, and no temporary ".tavoxa-edit-" entry is left in the folder.
  EXPECT_EQ(
      call({{"command", "str_replace"}, {"path", link}, {"old_str", "alpha"}, {"new_str", "beta"}})
          .error(),
      std::nullopt);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(f), "beta\n");
  EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tavoxa-edit-")) << entry.path();
  }
  // A new file gets the usual mode of a new file.
  const unsigned mask = platform::file_creation_mask();
  tool_.write_file(path("fresh.txt"), "x");
  // A file the tool creates gets 0666 with the process's creation mask removed.
  EXPECT_EQ(static_cast<unsigned>(fs::status(path("fresh.txt")).permissions()), 0666 & ~mask);
}

TEST_F(EditToolTest, StrReplaceRefusesMissingAndRepeatedText) {
  const std::string f = file("f.txt", "one\nfoo foo\nbar\nfoo\n\tx\nsplit\nhere\nsplit\nhere\n");
  const std::string before = read(f);
  struct Case {
    std::string_view name;
    std::string old_str;
    std::string message;
  };
  const Case cases[] = {
      {"absent", "nothing",
       "No replacement was performed, old_str `nothing` did not appear verbatim in " + f + "."},
      {"tab expanded from its own start", "a\tb",
       "No replacement was performed, old_str `a       b` did not appear verbatim in " + f + "."},
      {"twice in a line and once more", "foo",
       "No replacement was performed. Multiple occurrences of old_str `foo` in lines [2, 4]. "
       "Please ensure it is unique"},
      {"spanning lines", "split\nhere",
       "No replacement was performed. Multiple occurrences of old_str `split\nhere` in lines []. "
       "Please ensure it is unique"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call({{"command", "str_replace"}, {"path", f}, {"old_str", c.old_str}}),
              failed(c.message));
  }
  EXPECT_EQ(read(f), before);
  EXPECT_TRUE(tool_.file_history().empty());
}

TEST_F(EditToolTest, StrReplaceShowsASnippetNumberedAsTheNewFile) {
  const std::string f = file("f.txt", counted_lines(20));
  const std::string tail =
      "Review the changes and make sure they are as expected. Edit the file again if necessary.";
  EXPECT_EQ(call({{"command", "str_replace"},
                  {"path", f},
                  {"old_str", "line10"},
                  {"new_str", "ten\nTEN"}}),
            CLIResult({.output = "The file " + f + " has been edited. " +
                                 cat_n("a snippet of " + f,
                                       {"line6", "line7", "line8", "line9", "ten", "TEN", "line11",
                                        "line12", "line13", "line14"},
                                       6) +
                                 tail}));
  // In line 1, with the old_str absent from new_str: deleted, snippet from line 1.
  EXPECT_EQ(call({{"command", "str_replace"}, {"path", f}, {"old_str", "line1\n"}}).output(),
            "The file " + f + " has been edited. " +
                cat_n("a snippet of " + f, {"line2", "line3", "line4", "line5", "line6"}) + tail);
  EXPECT_TRUE(read(f).starts_with("line2\nline3\n"));
}

TEST_F(EditToolTest, StrReplaceRewritesTabsAndLineEndsOfTheWholeFile) {
  const std::string f = file("f.txt", "\tkeep\r\nchange me\r\nab\tc\r\n");
  EXPECT_EQ(call({{"command", "str_replace"},
                  {"path", f},
                  {"old_str", "change"},
                  {"new_str", "\tchanged"}})
                .error(),
            std::nullopt);
  // The replacement rewrites the whole file, not just the edited line. Tabs in every line, new_str
  // included, become spaces, and CR LF becomes LF.
  EXPECT_EQ(read(f), "        keep\n        changed me\nab      c\n");
}

TEST_F(EditToolTest, InsertSplicesLinesAndNumbersTheSnippet) {
  const std::string tail =
      "Review the changes and make sure they are as expected (correct indentation, no duplicate "
      "lines, etc). Edit the file again if necessary.";
  const std::string f = file("f.txt", counted_lines(20));
  EXPECT_EQ(call({{"command", "insert"}, {"path", f}, {"insert_line", 10}, {"new_str", "n1\nn2"}}),
            CLIResult({.output = "The file " + f + " has been edited. " +
                                 cat_n("a snippet of the edited file",
                                       {"line7", "line8", "line9", "line10", "n1", "n2", "line11",
                                        "line12", "line13", "line14"},
                                       7) +
                                 tail}));
  EXPECT_EQ(call({{"command", "insert"}, {"path", f}, {"insert_line", 0}, {"new_str", "\tfirst"}})
                .output(),
            "The file " + f + " has been edited. " +
                cat_n("a snippet of the edited file",
                      {"        first", "line1", "line2", "line3", "line4"}) +
                tail);
  // Two inserts added three lines to twenty, so the valid range is 0 to 23, and both 24 and -1 are
  // refused.
  EXPECT_EQ(call({{"command", "insert"}, {"path", f}, {"insert_line", 24}, {"new_str", "x"}}),
            failed("Invalid `insert_line` parameter: 24. It should be within the range of lines of "
                   "the file: [0, 23]"));
  EXPECT_EQ(call({{"command", "insert"}, {"path", f}, {"insert_line", -1}, {"new_str", "x"}}),
            failed("Invalid `insert_line` parameter: -1. It should be within the range of lines of "
                   "the file: [0, 23]"));

  struct Case {
    std::string_view name;
    std::string content;
    int line;
    std::string new_str;
    std::string expected;
  };
  // "a\nb\n" has three lines, the last empty, so 3 is the last valid point. The result is joined
  // by LF without a final one. A new_str ending in LF adds an empty line, and an empty file still
  // has one line, so 1 is valid there.
  const Case cases[] = {
      {"after the empty last line", "a\nb\n", 3, "x", "a\nb\n\nx"},
      {"before the empty last line", "a\nb\n", 2, "x", "a\nb\nx\n"},
      {"text ending with LF", "a\nb", 1, "x\n", "a\nx\n\nb"},
      {"a single LF", "a\nb", 1, "\n", "a\n\n\nb"},
      {"into an empty file", "", 0, "x", "x\n"},
      {"after an empty file's line", "", 1, "x", "\nx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string g = file("g.txt", c.content);
    ASSERT_EQ(
        call({{"command", "insert"}, {"path", g}, {"insert_line", c.line}, {"new_str", c.new_str}})
            .error(),
        std::nullopt);
    EXPECT_EQ(read(g), c.expected);
  }
}

TEST_F(EditToolTest, UndoWalksBackThroughTheHistory) {
  const std::string f = file("f.txt", "a\tb\r\nc\n");
  ASSERT_EQ(
      call({{"command", "str_replace"}, {"path", f}, {"old_str", "c"}, {"new_str", "C"}}).error(),
      std::nullopt);
  ASSERT_EQ(
      call({{"command", "insert"}, {"path", f}, {"insert_line", 1}, {"new_str", "mid"}}).error(),
      std::nullopt);
  // The same file named another way shares the history.
  const std::string other_spelling = dir_.path().string() + "//./f.txt";
  // The history is keyed by the normalised path, so "//./f.txt" finds the entries made under `f`.
  // The first undo reverts the insert.
  EXPECT_EQ(call({{"command", "undo_edit"}, {"path", other_spelling}}),
            CLIResult({.output = "Last edit to " + f + " undone successfully. " +
                                 cat_n(f, {"a       b", "C", ""})}));
  EXPECT_EQ(read(f), "a       b\nC\n");
  EXPECT_EQ(call({{"command", "undo_edit"}, {"path", f}}).error(), std::nullopt);
  EXPECT_EQ(read(f), "a       b\nc\n");  // tabs and CR LF do not come back
  EXPECT_EQ(call({{"command", "undo_edit"}, {"path", f}}),
            failed("No edit history found for " + f + "."));

  // An edit of a file deleted since: the existence check answers, the entry stays.
  ASSERT_EQ(
      call({{"command", "str_replace"}, {"path", f}, {"old_str", "c"}, {"new_str", "D"}}).error(),
      std::nullopt);
  // Removing the file makes undo fail the existence check, which throws. The history entry
  // remains.
  fs::remove(f);
  EXPECT_THROW(call({{"command", "undo_edit"}, {"path", f}}), ToolError);
  EXPECT_EQ(tool_.file_history().at(f).size(), 1u);
}

TEST_F(EditToolTest, ToolsCommandKeepsTheHistoryFromLineToLine) {
  const std::string f = path("f.txt");
  std::string input;
  // Five calls: create, replace, then three undos. Each becomes one line of JSONL for the CLI's
  // `tools` command.
  for (const Json& call : {
           Json{{"command", "create"}, {"path", f}, {"file_text", "one\n"}},
           Json{{"command", "str_replace"}, {"path", f}, {"old_str", "one"}, {"new_str", "two"}},
           Json{{"command", "undo_edit"}, {"path", f}},
           Json{{"command", "undo_edit"}, {"path", f}},
           Json{{"command", "undo_edit"}, {"path", f}},
       }) {
    input += Json{{"name", "str_replace_editor"}, {"input", call}}.dump() + "\n";
  }
  const std::string input_file = file("calls.jsonl", input);
  // sh passes the CLI path as $0 and the input file as $1, so the calls reach the program on its
  // standard input.
  const RunResult result =
      run({"sh", "-c", "exec \"$0\" tools < \"$1\"", TAVOXA_CLI_PATH, input_file});
  ASSERT_EQ(result.returncode, 0) << result.error;
  std::vector<Json> answers;
  // Each answer is one LF-terminated JSON line. The count of five shows one answer per call, and
  // the history lasts across lines of one run.
  for (std::size_t at = 0, lf; (lf = result.output.find('\n', at)) != std::string::npos;
       at = lf + 1) {
    answers.push_back(Json::parse(result.output.substr(at, lf - at)));
  }
  ASSERT_EQ(answers.size(), 5u) << result.output;
  EXPECT_EQ(answers[0]["output"], "File created successfully at: " + f);
  EXPECT_EQ(answers[1]["kind"], "CLIResult");
  EXPECT_EQ(answers[2]["output"],
            "Last edit to " + f + " undone successfully. " + cat_n(f, {"one", ""}));
  // The second undo reverts the create of a new file, so it writes "one\n" again. Only the third
  // undo finds no history.
  EXPECT_EQ(answers[3]["output"],
            "Last edit to " + f + " undone successfully. " + cat_n(f, {"one", ""}));
  EXPECT_EQ(answers[4]["error"], "Command failed: No edit history found for " + f + ".");
  EXPECT_EQ(read(f), "one\n");
}

TEST_F(EditToolTest, AnUndoWhoseWriteFailsKeepsItsEntry) {
  const std::string f = file("f.txt", "one\n");
  ASSERT_EQ(
      call({{"command", "str_replace"}, {"path", f}, {"old_str", "one"}, {"new_str", "two"}})
          .error(),
      std::nullopt);
  // Something that cannot be replaced stands where the file was.
  fs::remove(f);
  // The FIFO in the file's place makes the undo's write fail. The entry survives, so the next
  // undo, onto a regular file, succeeds.
  ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0);
  EXPECT_THAT(call({{"command", "undo_edit"}, {"path", f}}).error(),
              ::testing::Optional(HasSubstr("Failed to write to " + f)));
  EXPECT_EQ(tool_.file_history().at(f).size(), 1u);
  fs::remove(f);
  file("f.txt", "two\n");
  EXPECT_EQ(call({{"command", "undo_edit"}, {"path", f}}).error(), std::nullopt);
  EXPECT_EQ(read(f), "one\n");
}

TEST_F(EditToolTest, RefusesFilesAboveTheSizeLimitWithoutReadingThem) {
  // A sparse file: nothing of it is on the disk or would fit in memory twice.
  const std::string big = path("big.log");
  file("big.log", "");
  // The file is one byte over the limit. Every command, including a create that would overwrite
  // it, is refused from its size alone.
  fs::resize_file(big, kMaxFileBytes + 1);
  const std::string message = "Command failed: Failed to read " + big + ": the file is " +
                              std::to_string(kMaxFileBytes + 1) +
                              " bytes, larger than the 128 MiB that the editor reads; look at "
                              "parts of it with grep -n, head, tail or sed -n in the bash tool";
  for (const Json& input : {
           Json{{"command", "view"}, {"path", big}, {"view_range", {1, 2}}},
           Json{{"command", "str_replace"}, {"path", big}, {"old_str", "a"}},
           Json{{"command", "insert"}, {"path", big}, {"insert_line", 0}, {"new_str", "a"}},
           Json{{"command", "create"}, {"path", big}, {"file_text", "small"}},
       }) {
    EXPECT_EQ(call(input), ToolResult({.error = message})) << input.dump();
  }
  EXPECT_EQ(fs::file_size(big), kMaxFileBytes + 1);
  EXPECT_TRUE(tool_.file_history().empty());

  // The limit is inclusive: with 10 allowed bytes, a 10-byte file is viewed and an 11-byte file is
  // refused.
  EditTool small({.max_file_bytes = 10});
  EXPECT_EQ(small({{"command", "view"}, {"path", file("ten.txt", "0123456789")}}).error(),
            std::nullopt);
  EXPECT_THAT(small({{"command", "view"}, {"path", file("eleven.txt", "0123456789A")}}).error(),
              ::testing::Optional(HasSubstr("larger than the 10 bytes that the editor reads")));
}

TEST_F(EditToolTest, HistoryDropsItsOldestEntriesBeyondItsBoundAndSaysSo) {
  // Each edit stores the file's whole earlier text. a.txt and b.txt start at 100 bytes each.
  // Replacing "two" with "x" leaves b.txt at 98 bytes, so a third entry brings the total to 298,
  // over the bound of 250.
  EditTool tool({.max_history_bytes = 250});
  const std::string a = file("a.txt", "one" + std::string(97, '.'));
  const std::string b = file("b.txt", "twothree" + std::string(92, '.'));
  auto replace = [&](const std::string& p, const std::string& old_str) {
    return tool({{"command", "str_replace"}, {"path", p}, {"old_str", old_str}, {"new_str", "x"}});
  };
  using ::testing::Not;
  using ::testing::Optional;
  EXPECT_THAT(replace(a, "one").output(), Optional(Not(HasSubstr("Note"))));
  EXPECT_THAT(replace(b, "two").output(), Optional(Not(HasSubstr("Note"))));
  // 100 + 100 + 98 bytes: the oldest entry (of a.txt) goes.
  EXPECT_THAT(replace(b, "three").output(),
              Optional(::testing::EndsWith(
                  "\nNote: the undo history keeps at most 250 bytes of earlier file texts, so its "
                  "oldest entry (of 1 file) went: those edits can no longer be undone.")));
  EXPECT_EQ(tool.history_bytes(), 198u);
  EXPECT_EQ(tool.file_history().count(a), 0u);
  EXPECT_THAT(tool({{"command", "undo_edit"}, {"path", a}}).error(),
              Optional(HasSubstr("No edit history found")));
  // The newest entry always stays, however large.
  const std::string c = file("c.txt", "c1" + std::string(998, '.'));
  // The 1000-byte entry for c.txt exceeds the bound alone, so both older entries (198 bytes, both
  // of b.txt) are dropped and 1000 bytes remain.
  EXPECT_THAT(replace(c, "c1").output(),
              Optional(HasSubstr("its 2 oldest entries (of 1 file) went")));
  EXPECT_EQ(tool.history_bytes(), 1000u);
  EXPECT_EQ(tool({{"command", "undo_edit"}, {"path", c}}).error(), std::nullopt);
  EXPECT_EQ(read(c), "c1" + std::string(998, '.'));
  EXPECT_EQ(tool.history_bytes(), 0u);
}

TEST_F(EditToolTest, AHardLinkedFileIsRewrittenInPlaceSoEveryNameSeesTheEdit) {
  const std::string f = file("f.txt", "alpha\n");
  const std::string other = path("other-name.txt");
  fs::create_hard_link(f, other);
  // The edit rewrites the shared file, so the other name sees it and the link count stays at 2.
  // Undo history is kept per path, so the other name has none.
  ASSERT_EQ(
      call({{"command", "str_replace"}, {"path", f}, {"old_str", "alpha"}, {"new_str", "beta"}})
          .error(),
      std::nullopt);
  EXPECT_EQ(read(other), "beta\n");
  EXPECT_EQ(fs::hard_link_count(f), 2u);
  ASSERT_EQ(call({{"command", "undo_edit"}, {"path", other}}).error(),
            ToolResult({.error = "Command failed: No edit history found for " + other + "."})
                .error());
  ASSERT_EQ(call({{"command", "undo_edit"}, {"path", f}}).error(), std::nullopt);
  EXPECT_EQ(read(other), "alpha\n");
  EXPECT_EQ(fs::hard_link_count(f), 2u);
}

TEST_F(EditToolTest, LongEchoesAndLineListsAreCutAtBothEnds) {
  std::string lines;
  for (int i = 0; i < 10000; ++i) lines += "x\n";
  const std::string f = file("many.txt", lines);
  const ToolResult many =
      call({{"command", "str_replace"}, {"path", f}, {"old_str", "x"}, {"new_str", "y"}});
  // With 10000 matching lines, only the first 50 and the last 50 line numbers are listed. A notice
  // stands for the 9900 between them.
  std::string expected = "Command failed: No replacement was performed. Multiple occurrences of "
                         "old_str `x` in lines [";
  for (int i = 1; i <= 50; ++i) expected += std::to_string(i) + ", ";
  expected += "... 9900 more lines left out here (grep -n lists them all) ...";
  for (int i = 9951; i <= 10000; ++i) expected += ", " + std::to_string(i);
  expected += "]. Please ensure it is unique";
  EXPECT_EQ(many.error(), expected);

  // The old_str is 10002 characters long. Its echo keeps the two ends, 2000 characters in all, and
  // notes the 8002 it leaves out, which keeps the whole message under 2300 characters.
  const std::string old_str = "<" + std::string(10000, 'o') + ">";
  const ToolResult missing =
      call({{"command", "str_replace"}, {"path", f}, {"old_str", old_str}, {"new_str", "y"}});
  ASSERT_TRUE(missing.error());
  EXPECT_LT(missing.error()->size(), 2300u);
  EXPECT_THAT(*missing.error(), HasSubstr("old_str `<ooo"));
  EXPECT_THAT(*missing.error(), HasSubstr("[... 8002 of 10002 characters left out here ...]"));
  EXPECT_THAT(*missing.error(), HasSubstr("ooo>` did not appear verbatim in " + f + "."));
  EXPECT_EQ(read(f), lines);
}

}  // namespace
}  // namespace tavoxa
