// The file editor tool "str_replace_editor": view directories and files as numbered lines,
// create files, replace one unique piece of text, insert lines, undo the tool's own edits.
#ifndef TAVOXA_TOOLS_EDIT_H_
#define TAVOXA_TOOLS_EDIT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavoxa/tools/base.h"

namespace tavoxa {

// The command names, in the order in which messages list them.
inline constexpr std::array<std::string_view, 5> Command = {"view", "create", "str_replace",
                                                            "insert", "undo_edit"};

// Unchanged lines shown before and after an edit.
inline constexpr int SNIPPET_LINES = 4;

// The largest file the editor reads, in bytes (128 MiB). A file is held in memory several
// times over during an edit (its text, the text with tabs expanded, the undo entry), and a
// text editor that shows 16000 characters at a time is the wrong tool for bigger ones: grep,
// head, tail and sed in the shell look at parts of them without reading them whole.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{128} << 20;

// The most bytes of earlier texts that the undo history keeps, over all paths (256 MiB, two
// of the largest files). Beyond it the oldest entries go, and the answer that made them go
// says so; the newest entry always stays.
inline constexpr std::size_t kMaxHistoryBytes = std::size_t{256} << 20;

// How many characters of an `old_str` an error message echoes (beginning and end, with a
// line in between saying how much was left out), and how many line numbers the
// "Multiple occurrences" message lists (the first and the last).
inline constexpr std::size_t kMaxEchoedChars = 2000;
inline constexpr std::size_t kMaxListedLines = 100;

// Bounds of one tool; the defaults are the constants above (tests choose smaller ones).
struct EditLimits {
  std::uint64_t max_file_bytes = kMaxFileBytes;
  std::size_t max_history_bytes = kMaxHistoryBytes;
};

// Text conventions of every command: files are read as UTF-8 with CR LF and lone CR turned
// into LF, and written as given; tabs expand to stops every 8 columns; lengths and columns
// count code points. Every file text shown is cut to MAX_RESPONSE_LEN before it is numbered.
//
// One tool belongs to one loop call; its edit history lives as long as it does. Not
// thread-safe: the loop never runs two invocations at once.
class EditTool final : public BaseAnthropicTool {
 public:
  static constexpr std::string_view name = "str_replace_editor";
  static constexpr std::string_view api_type = "text_editor_20241022";

  explicit EditTool(EditLimits limits = {}) : limits_(limits) {}

  // Named inputs: "command" and "path" (required), "file_text", "view_range", "old_str",
  // "new_str", "insert_line"; a JSON null counts as absent, other keys are ignored.
  // Normalises the path (detail::normalize_path), runs validate_path, whose ToolError leaves
  // the tool bare, then runs the command; every failure inside the command, of any kind,
  // comes back as a ToolResult whose only field is error = "Command failed: {e}".
  // Throws InputError when "command" or "path" is missing or "path" is not a text; a
  // "command" that is not a text is answered as an unrecognised command (its JSON text).
  // Inputs of the wrong type inside a command (a "view_range" that is not a list of two
  // integers, an "insert_line" that is not an integer, a text input that is not a text) are
  // answered with "Command failed: " and a text naming the parameter.
  ToolResult operator()(const Json& input) override;

  // {"name": "str_replace_editor", "type": "text_editor_20241022"}, in that order.
  Json to_params() const override;

  // The checks on a normalised path, in order: absolute; for "create" the parent exists, for
  // any other command the path exists; not a directory unless the command is "view"; for the
  // writing commands, an existing path is writable. Symbolic links are followed.
  // Throws ToolError with the check's text, or "Path validation error: {e}" when the checking
  // itself fails (a path with a NUL byte, a permission error while looking it up).
  void validate_path(const std::string& command, const std::string& path) const;

  // A directory: the listing of `find` two levels deep without hidden entries, as a CLIResult
  // ("Failed to list directory: {e}" in its error when find cannot be run); a non-empty
  // `view_range` throws ToolError. A file: its numbered lines, all of them when `view_range`
  // is null or empty, else the lines [first, last] (last -1: to the end).
  // Throws ToolError for an invalid range and for files that cannot be read.
  ToolResult view(const std::string& path, const Json& view_range);

  // Replaces the one occurrence of `old_str` (tabs expanded, as in the file) by `new_str`
  // (absent: deletes it) and answers with a numbered snippet around the change.
  // Throws ToolError when `old_str` occurs zero or several times, or reading/writing fails;
  // the message echoes at most kMaxEchoedChars of `old_str` and kMaxListedLines line numbers.
  ToolResult str_replace(const std::string& path, const std::string& old_str,
                         const std::optional<std::string>& new_str);

  // Inserts the lines of `new_str` after line `insert_line` (0: before the first line) and
  // answers with a numbered snippet. Throws ToolError when `insert_line` is outside [0, n].
  ToolResult insert(const std::string& path, std::int64_t insert_line, const std::string& new_str);

  // Writes the newest history entry of `path` back and then takes it off (a failed write
  // keeps it). Throws ToolError when there is none.
  ToolResult undo_edit(const std::string& path);

  // The whole file as text, by the conventions above. Refuses, without opening it, a path
  // that is not a regular file (a FIFO, a device), so nothing ever waits for a writer, and,
  // without reading it, a file larger than the limit (kMaxFileBytes).
  // Throws ToolError "Failed to read {path}: {e}".
  std::string read_file(const std::string& path) const;

  // Replaces the file's content by `content` (as given), creating missing parent folders.
  // Writes a temporary file beside the target and renames it over the target, so a failure
  // leaves the previous content in place; keeps the target's permission bits (and owner where
  // allowed) and writes through symbolic links to their target. A file with several hard
  // links, and a writable file in a folder that is not, is rewritten in place instead, after
  // the disk space of the new text has been reserved: a full disk leaves it as it was.
  // Refuses to replace anything but a regular file.
  // Throws ToolError "Failed to write to {path}: {e}".
  void write_file(const std::string& path, std::string_view content) const;

  // "Here's the result of running `cat -n` on {file_descriptor}:\n" followed by the lines of
  // `file_content` (cut to MAX_RESPONSE_LEN, then tabs expanded), each prefixed by its number
  // (from `init_line`) right-aligned in 6 columns and a tab, each ending with LF.
  static std::string make_output(std::string file_content, std::string_view file_descriptor,
                                 std::int64_t init_line = 1);

  struct HistoryEntry {
    std::uint64_t serial;  // order of the pushes over all paths
    std::string text;
  };
  // Earlier texts of each normalised path, newest last.
  const std::map<std::string, std::deque<HistoryEntry>>& file_history() const {
    return file_history_;
  }
  // Bytes of text the history holds.
  std::size_t history_bytes() const { return history_bytes_; }

 private:
  ToolResult dispatch(const std::string& command, const std::string& path, const Inputs& inputs);
  // Pushes `text` onto the history of `path`, dropping the oldest entries (of any path) while
  // the history holds more than max_history_bytes. Returns "" or the note that says what was
  // dropped, for the answer.
  std::string push_history(const std::string& path, std::string text);
  // write_file of the pieces' concatenation.
  void write_file_pieces(const std::string& path,
                         std::initializer_list<std::string_view> content) const;

  EditLimits limits_;
  std::map<std::string, std::deque<HistoryEntry>> file_history_;
  // Path of every entry by serial, oldest first.
  std::map<std::uint64_t, std::string> history_order_;
  std::uint64_t next_serial_ = 0;
  std::size_t history_bytes_ = 0;
};

namespace detail {

// The path as the tool uses it: (1) lexical normalisation with '/' as the only separator
// (runs of slashes fold except a leading pair, "." goes, ".." removes the segment before it,
// a trailing slash goes, "" becomes "."); (2) every back-slash becomes a slash; (3) runs of
// slashes and "." segments fold once more, ".." segments stay.
std::string normalize_path(std::string_view path);

// Step (1) of normalize_path on its own.
std::string normalize_lexically(std::string_view path);

// Each tab becomes one to eight blanks, up to the next multiple of 8 columns; the column
// restarts after LF or CR and counts code points.
std::string expand_tabs(std::string text);

// Every CR LF pair and every lone CR becomes LF.
std::string to_lf(std::string text);

}  // namespace detail
}  // namespace tavoxa

#endif  // TAVOXA_TOOLS_EDIT_H_
