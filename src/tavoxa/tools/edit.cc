/*
 * Implements the str_replace_editor tool: operator() normalizes the path and checks it with
 * validate_path, then dispatch routes the command to view, create, str_replace, insert or
 * undo_edit. Files are read through read_file, which caps the size, demands UTF-8 and turns CR and
 * CRLF into LF, and are written through write_file_pieces, which replaces the file atomically.
 * Each successful write pushes the file's earlier text onto a per-path stack in file_history_.
 * history_order_, keyed by serial, records the order of all entries, so push_history can drop the
 * oldest ones once history_bytes_ passes the limit, while undo_edit pops a path's newest one. Text
 * is shown through make_output as numbered lines in the style of cat -n.
 */
#include "tavoxa/tools/edit.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#include "tavoxa/common/text.h"
#include "tavoxa/platform/file.h"
#include "tavoxa/tools/run.h"

namespace tavoxa {
namespace {

// Commands that change the file; validate_path demands write permission for them when the path
// already exists. Only view is absent.
constexpr std::string_view kWritingCommands[] = {"create", "str_replace", "insert", "undo_edit"};

// ---- Text helpers -------------------------------------------------------------------------

std::size_t count_lf(std::string_view text) {
  // A text that does not end in LF has one more line than this count, which is why callers take
  // count_lf + 1 as the number of lines.
  if (text.empty()) return 0;
  std::size_t count = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
    ++count;
    ++p;
  }
  return count;
}

// Offset of the `k`-th LF (counted from 1) at or after `from`, or npos.
std::size_t nth_lf(std::string_view text, std::size_t k, std::size_t from = 0) {
  // Each round finds the next LF at or after pos and, on every round but the last, steps past it,
  // so pos ends on the k-th LF itself; a k of 0 returns `from`. For "a\nb\nc" and k 2: the first
  // LF is at 1, pos becomes 2, and the second is found at 3.
  std::size_t pos = from;
  for (; k > 0; --k) {
    if (pos >= text.size()) return std::string_view::npos;
    const void* hit = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (hit == nullptr) return std::string_view::npos;
    pos = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (k > 1) ++pos;
  }
  return pos;
}

// Where line `j` (from 0) starts; the text must have at least j LFs.
std::size_t line_start(std::string_view text, std::size_t j) {
  // When j exceeds the LF count, nth_lf gives npos and npos + 1 wraps to 0, hence the
  // precondition.
  return j == 0 ? 0 : nth_lf(text, j) + 1;
}

// Where line `j` (from 0) ends (its LF, or the end of the text when it is the last).
std::size_t line_end(std::string_view text, std::size_t j) {
  const std::size_t lf = nth_lf(text, j + 1);
  return lf == std::string_view::npos ? text.size() : lf;
}

std::size_t find_text(std::string_view haystack, std::string_view needle, std::size_t from) {
  // A start past the end returns npos instead of passing memmem a length that has wrapped around.
  if (from > haystack.size()) return std::string_view::npos;
  // glibc's memmem is linear in the haystack for any needle (two-way search for long ones).
  const void* hit =
      ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  return hit == nullptr ? std::string_view::npos
                        : static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data());
}

std::string list_text(const std::vector<std::string>& items) {
  // Joins the items as "[a, b]"; an empty list gives "[]".
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ", ";
    text += items[i];
  }
  return text + "]";
}

// ---- Inputs -------------------------------------------------------------------------------

// An integer JSON value as int64; values beyond the range saturate (every check against a
// line count gives the same answer).
std::int64_t to_int64(const Json& value) {
  // get<std::int64_t> would not keep such a value, so it is clamped instead.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return INT64_MAX;
  }
  return value.get<std::int64_t>();
}

// Whether an input counts as given: JSON null, false, 0, "" and empty lists or objects do not.
bool is_given(const Json* value) {
  // Works as a truthiness test: a view_range of [] or 0 is treated as absent, so view shows the
  // whole file.
  if (value == nullptr || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0;
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  if (value->is_array() || value->is_object()) return !value->empty();
  return true;
}

// ---- Files --------------------------------------------------------------------------------

// "128 MiB", or "1000 bytes" for a size that is no whole number of MiB.
std::string size_text(std::uint64_t bytes) {
  // Zero falls through to "0 bytes"; 3 << 20 gives "3 MiB", and one byte more gives the plain byte
  // count.
  if (bytes != 0 && bytes % (std::uint64_t{1} << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  return std::to_string(bytes) + " bytes";
}

// The bytes of the regular file `path`, refusing one above `max_bytes` before reading it.
std::string read_bytes(const std::string& path, std::uint64_t max_bytes) {
  try {
    return platform::read_regular_file(path, max_bytes);
  } catch (const platform::FileTooLargeError& e) {
    // Turns the size refusal into advice for reading the file in parts; other failures of
    // read_regular_file pass on unchanged.
    throw std::runtime_error("the file is " + std::to_string(e.size()) +
                             " bytes, larger than the " + size_text(e.limit()) +
                             " that the editor reads; look at parts of it with grep -n, head, "
                             "tail or sed -n in the bash tool");
  }
}

// An old_str as error messages echo it: its beginning and end when it is long.
std::string echoed(std::string text) { return elide_middle(std::move(text), kMaxEchoedChars, ""); }

// The lines that hold `needle` whole, from the first occurrence at `first` on, as [3, 7]: at
// most kMaxListedLines of them (the first and the last half), with the count of the others.
// A text spanning lines lies in none of them. The non-overlapping scan finds at least one
// occurrence in every such line.
std::string occurrence_lines(std::string_view text, std::string_view needle, std::size_t first) {
  // An occurrence of a needle containing an LF crosses a line boundary, so no line holds one whole
  // and the list is empty.
  if (needle.find('\n') != std::string_view::npos) return "[]";
  std::vector<std::size_t> head;
  std::deque<std::size_t> tail;
  std::size_t total = 0;
  // line is the 1-based line of the current occurrence, kept current by counting only the LFs
  // between the previous occurrence and this one, so the text is scanned once; last is the line
  // most recently recorded.
  std::size_t line = 1, counted_to = 0, last = 0;
  for (std::size_t at = first; at != std::string::npos;
       at = find_text(text, needle, at + needle.size())) {
    line += count_lf(text.substr(counted_to, at - counted_to));
    counted_to = at;
    // Further occurrences on a line already recorded are skipped, so each line is counted once.
    if (total > 0 && line == last) continue;
    last = line;
    ++total;
    // The first half of the limit goes into head; after that, tail is a sliding window over the
    // latest lines. Were kMaxListedLines 10 and 25 lines matched, head would keep the first 5,
    // tail the last 5, and 15 would be reported as left out.
    if (head.size() < kMaxListedLines / 2) {
      head.push_back(line);
    } else {
      tail.push_back(line);
      if (tail.size() > kMaxListedLines - kMaxListedLines / 2) tail.pop_front();
    }
  }
  std::vector<std::string> items;
  items.reserve(head.size() + tail.size() + 1);
  for (std::size_t n : head) items.push_back(std::to_string(n));
  // Lines pushed out of the tail window are exactly those kept in neither list, so this difference
  // is the count the marker reports.
  const std::size_t left_out = total - head.size() - tail.size();
  if (left_out > 0) {
    items.push_back("... " + std::to_string(left_out) +
                    " more lines left out here (grep -n lists them all) ...");
  }
  for (std::size_t n : tail) items.push_back(std::to_string(n));
  return list_text(items);
}

}  // namespace

// ---- Text and path conventions ---------------------------------------------------------------

namespace detail {
namespace {

// Splits on slashes and drops empty and "." parts. With fold_parent, ".." removes the previous
// real part, is dropped at a root, and is kept at the front of a relative path: "a/../../b" gives
// "../b", "/../x" gives "/x", and "///a//b/" gives "/a/b".
std::string fold(std::string_view path, bool fold_parent) {
  if (path.empty()) return ".";
  std::size_t slashes = 0;
  while (slashes < path.size() && path[slashes] == '/') ++slashes;
  // Two leading slashes may mean something else to a system; one or three and more do not.
  const std::string_view root = slashes == 0 ? "" : slashes == 2 ? "//" : "/";
  std::vector<std::string_view> parts;
  std::size_t pos = slashes;
  // The <= lets the part after the last slash, possibly empty, still be read; pos then passes the
  // size and ends the loop.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (fold_parent && part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (!root.empty()) continue;  // nothing above the root
    }
    parts.push_back(part);
  }
  std::string result(root);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result += '/';
    result += parts[i];
  }
  // A path that folds to nothing, such as "a/..", becomes ".".
  return result.empty() ? "." : result;
}

}  // namespace

std::string normalize_lexically(std::string_view path) { return fold(path, true); }

// Backslashes become slashes only after ".." has been folded, and the second pass does not fold
// "..": "/a/b\..\c" comes out as "/a/b/../c", while "/a/b/../c" comes out as "/a/c".
std::string normalize_path(std::string_view path) {
  std::string text = normalize_lexically(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return fold(text, false);
}

// Replaces each tab with spaces up to the next multiple of 8 columns, counting columns in code
// points and restarting after each CR or LF; a text without tabs is returned as it is. "ab\tc"
// becomes "ab", 6 spaces and "c".
std::string expand_tabs(std::string text) {
  std::size_t tab = text.find('\t');
  if (tab == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t column = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = tab == std::string::npos ? text.size() : tab;
    const std::string_view piece(text.data() + pos, end - pos);
    out.append(piece);
    // Only the part after the piece's last line break sets the column; a piece without a line
    // break adds to the running column.
    const std::size_t line_break = piece.find_last_of("\n\r");
    column = line_break == std::string_view::npos ? column + count_code_points(piece)
                                                  : count_code_points(piece.substr(line_break + 1));
    if (tab == std::string::npos) break;
    // A tab already at a tab stop still takes 8 blanks, since a column % 8 of 0 gives 8.
    const std::size_t blanks = 8 - column % 8;
    out.append(blanks, ' ');
    column += blanks;
    pos = tab + 1;
    tab = text.find('\t', pos);
  }
  return out;
}

// Rewrites in place: each CRLF and each lone CR becomes one LF, so the write index never passes
// the read index and the text can only shrink. "a\r\nb\rc" gives "a\nb\nc".
std::string to_lf(std::string text) {
  std::size_t write = text.find('\r');
  if (write == std::string::npos) return text;
  for (std::size_t read = write; read < text.size(); ++read) {
    const char c = text[read];
    if (c == '\r') {
      text[write++] = '\n';
      // The LF of a CRLF is skipped so that the pair yields a single LF.
      if (read + 1 < text.size() && text[read + 1] == '\n') ++read;
    } else {
      text[write++] = c;
    }
  }
  text.resize(write);
  return text;
}

}  // namespace detail

// ---- The tool -----------------------------------------------------------------------------

Json EditTool::to_params() const { return Json{{"name", name}, {"type", api_type}}; }

ToolResult EditTool::operator()(const Json& input) {
  // A command that is not a string is kept as its JSON text; it matches no command and ends in the
  // unrecognized-command error.
  const Inputs inputs(name, input);
  const Json& command_value = inputs.require("command");
  // The path is normalized before any check, so error messages and the history key use the
  // normalized form.
  const std::string path = detail::normalize_path(inputs.required_string("path"));
  const std::string command =
      command_value.is_string() ? command_value.get<std::string>() : command_value.dump();
  // validate_path runs outside the try, so whatever it throws goes to the caller instead of
  // becoming a "Command failed" result.
  validate_path(command, path);
  try {
    return dispatch(command, path, inputs);
  } catch (const std::exception& e) {
    return ToolResult({.error = std::string("Command failed: ") + e.what()});
  }
}

ToolResult EditTool::dispatch(const std::string& command, const std::string& path,
                              const Inputs& inputs) {
  if (command == "view") {
    const Json* view_range = inputs.find("view_range");
    // An absent view_range is passed as JSON null, which is_given treats as not given.
    return view(path, view_range ? *view_range : Json());
  }
  if (command == "create") {
    std::optional<std::string> file_text = inputs.optional_string("file_text");
    // An empty file_text counts as missing.
    if (!file_text || file_text->empty()) {
      throw ToolError("Parameter `file_text` is required for command: create");
    }
    // An existing file's text, byte for byte, is what an undo must bring back.
    std::optional<std::string> previous;
    // Only an existing regular file is read before the write, as raw bytes without read_file's
    // UTF-8 check or LF conversion. A failed read stops the create before anything is written.
    const std::optional<platform::FileInfo> info = platform::file_info(path);
    if (info && info->type == platform::FileType::kRegular) {
      try {
        previous = read_bytes(path, limits_.max_file_bytes);
      } catch (const std::exception& e) {
        throw ToolError("Failed to read " + path + ": " + e.what());
      }
    }
    write_file(path, *file_text);
    // When no file existed, the entry is the new text itself, so undo rewrites that text and does
    // not remove the file. History is pushed only after the write has succeeded.
    const std::string note = push_history(path, std::move(previous ? *previous : *file_text));
    return ToolResult({.output = "File created successfully at: " + path + note});
  }
  if (command == "str_replace") {
    const std::optional<std::string> old_str = inputs.optional_string("old_str");
    if (!old_str || old_str->empty()) {
      throw ToolError("Parameter `old_str` is required for command: str_replace");
    }
    // A missing new_str means the match is deleted.
    return str_replace(path, *old_str, inputs.optional_string("new_str"));
  }
  if (command == "insert") {
    const Json* insert_line = inputs.find("insert_line");
    if (insert_line == nullptr || insert_line->is_null()) {
      throw ToolError("Parameter `insert_line` is required for command: insert");
    }
    const std::optional<std::string> new_str = inputs.optional_string("new_str");
    if (!new_str || new_str->empty()) {
      throw ToolError("Parameter `new_str` is required for command: insert");
    }
    // Both inputs are checked for presence before the type, so a missing new_str is reported ahead
    // of a non-integer line.
    if (!insert_line->is_number_integer()) {
      throw ToolError("Invalid `insert_line` parameter: " + insert_line->dump() +
                      ". It should be an integer.");
    }
    // Integers past INT64_MAX saturate and then fail insert's range check.
    return insert(path, to_int64(*insert_line), *new_str);
  }
  if (command == "undo_edit") return undo_edit(path);
  // Lists every entry of Command, separated by commas, for the error text.
  std::string allowed;
  for (std::string_view c : Command) {
    if (!allowed.empty()) allowed += ", ";
    allowed += c;
  }
  throw ToolError("Unrecognized command " + command +
                  ". The allowed commands for the str_replace_editor tool are: " + allowed);
}

void EditTool::validate_path(const std::string& command, const std::string& path) const {
  // The suggestion joins the current directory and the path and folds it lexically: "../y" given
  // in /home/u suggests "/home/y".
  if (!path.starts_with('/')) {
    const std::string here = platform::current_directory();
    throw ToolError("The path " + path + " is not an absolute path, it should start with `/`. " +
                    "Maybe you meant " + detail::normalize_lexically(here + "/" + path) + "?");
  }
  try {
    // create needs only the parent directory to exist; every other command needs the path itself.
    if (command == "create") {
      const std::string parent = platform::parent_of(path);
      if (!platform::file_info(parent)) {
        throw ToolError("Parent directory " + parent + " does not exist.");
      }
    } else if (!platform::file_info(path)) {
      throw ToolError("The path " + path + " does not exist. Please provide a valid path.");
    }
    // Looked up again because, for create, the path may not exist yet; info is then empty and both
    // the directory and the permission checks pass.
    const std::optional<platform::FileInfo> info = platform::file_info(path);
    if (info && info->type == platform::FileType::kDirectory && command != "view") {
      throw ToolError("The path " + path +
                      " is a directory and only the `view` command can be used on directories");
    }
    const bool writing = std::find(std::begin(kWritingCommands), std::end(kWritingCommands),
                                   command) != std::end(kWritingCommands);
    // Permission is checked only on an existing path; a create of a new file relies only on the
    // parent existing.
    if (writing && info && !platform::is_writable(path)) {
      throw ToolError("No write permission for " + path);
    }
  } catch (const ToolError&) {
    throw;
  } catch (const std::exception& e) {
    throw ToolError(std::string("Path validation error: ") + e.what());
  }
}

ToolResult EditTool::view(const std::string& path, const Json& view_range) {
  const std::optional<platform::FileInfo> info = platform::file_info(path);
  if (info && info->type == platform::FileType::kDirectory) {
    if (is_given(&view_range)) {
      throw ToolError(
          "The `view_range` parameter is not allowed when `path` points to a directory.");
    }
    RunResult listing;
    try {
      listing = run({"find", path, "-maxdepth", "2", "-not", "-path", "*/\\.*"}, kRunTimeout,
                    MAX_RESPONSE_LEN, stop_token());
    } catch (const std::exception& e) {
      return CLIResult({.error = std::string("Failed to list directory: ") + e.what()});
    }
    // The header is added only when find wrote nothing to its error stream; otherwise its output
    // and error text are returned as they are.
    std::string output = listing.error.empty()
                             ? "Here's the files and directories up to 2 levels deep in " + path +
                                   ", excluding hidden items:\n" + listing.output + "\n"
                             : std::move(listing.output);
    return CLIResult({.output = std::move(output), .error = std::move(listing.error)});
  }

  std::string content = read_file(path);
  std::int64_t init_line = 1;
  if (is_given(&view_range)) {
    if (!view_range.is_array() || view_range.size() != 2 || !view_range[0].is_number_integer() ||
        !view_range[1].is_number_integer()) {
      throw ToolError("Invalid `view_range`. It should be a list of two integers.");
    }
    const std::string shown = list_text({view_range[0].dump(), view_range[1].dump()});
    init_line = to_int64(view_range[0]);
    const std::int64_t final_line = to_int64(view_range[1]);
    // A trailing LF counts as ending an empty last line, so "a\nb\n" has 3 lines.
    const auto n = static_cast<std::int64_t>(count_lf(content) + 1);
    if (init_line < 1 || init_line > n) {
      throw ToolError(
          "Invalid `view_range`: " + shown + ". It's first element `" + view_range[0].dump() +
          "` should be within the range of lines of the file: [1, " + std::to_string(n) + "]");
    }
    // Saturated huge values are refused here or by the first-element check.
    if (final_line > n) {
      throw ToolError(
          "Invalid `view_range`: " + shown + ". It's second element `" + view_range[1].dump() +
          "` should be smaller than the number of lines in the file: `" + std::to_string(n) + "`");
    }
    // -1 means through the end of the file; any other second element below the first, including 0
    // and other negatives, is refused.
    if (final_line != -1 && final_line < init_line) {
      throw ToolError("Invalid `view_range`: " + shown + ". It's second element `" +
                      view_range[1].dump() + "` should be larger or equal than its first `" +
                      view_range[0].dump() + "`");
    }
    const std::size_t begin = line_start(content, static_cast<std::size_t>(init_line - 1));
    const std::size_t end = final_line == -1
                                ? content.size()
                                : line_end(content, static_cast<std::size_t>(final_line - 1));
    content = content.substr(begin, end - begin);
  }
  // Numbering starts at init_line so that the shown numbers match the file's lines.
  return CLIResult({.output = make_output(std::move(content), path, init_line)});
}

ToolResult EditTool::str_replace(const std::string& path, const std::string& old_str,
                                 const std::optional<std::string>& new_str) {
  // Tabs are expanded in the file, old_str and new_str alike, so the match is looked for in
  // expanded text and the whole file is written back with its tabs expanded.
  std::string current = detail::expand_tabs(read_file(path));
  const std::string old_text = detail::expand_tabs(old_str);
  const std::string new_text = detail::expand_tabs(new_str.value_or(""));

  // old_text cannot be empty: old_str was non-empty, and expansion only lengthens text.
  const std::size_t pos = find_text(current, old_text, 0);
  if (pos == std::string::npos) {
    throw ToolError("No replacement was performed, old_str `" + echoed(old_text) +
                    "` did not appear verbatim in " + path + ".");
  }
  // The second search starts past the end of the first match, so overlapping matches, such as "aa"
  // in "aaa", count as one.
  if (find_text(current, old_text, pos + old_text.size()) != std::string::npos) {
    throw ToolError("No replacement was performed. Multiple occurrences of old_str `" +
                    echoed(old_text) + "` in lines " + occurrence_lines(current, old_text, pos) +
                    ". Please ensure it is unique");
  }

  const std::string_view head = std::string_view(current).substr(0, pos);
  const std::string_view tail = std::string_view(current).substr(pos + old_text.size());
  // History is pushed only after this write succeeds, so a failed write leaves the undo stack as
  // it was.
  write_file_pieces(path, {head, new_text, tail});

  // The snippet runs from SNIPPET_LINES lines above the line of the change to SNIPPET_LINES
  // lines below the end of the new text, as lines of the new file.
  const std::size_t row = count_lf(head);
  const std::size_t first = row > SNIPPET_LINES ? row - SNIPPET_LINES : 0;
  const std::size_t begin = line_start(head, first);
  // The tail adds the rest of the last changed line and up to SNIPPET_LINES more lines, stopping
  // before the (SNIPPET_LINES+1)-th LF; when there are fewer LFs, npos keeps the whole tail.
  const std::size_t tail_lf = nth_lf(tail, SNIPPET_LINES + 1);
  std::string snippet(head.substr(begin));
  snippet.append(new_text).append(tail.substr(0, tail_lf));
  // The stored text is the tab-expanded, LF-converted file as it was before the edit, so undo
  // restores that form.
  const std::string note = push_history(path, std::move(current));
  return CLIResult({.output = "The file " + path + " has been edited. " +
                              make_output(std::move(snippet), "a snippet of " + path,
                                          static_cast<std::int64_t>(first) + 1) +
                              "Review the changes and make sure they are as expected. Edit the "
                              "file again if necessary." +
                              note});
}

ToolResult EditTool::insert(const std::string& path, std::int64_t insert_line,
                            const std::string& new_str) {
  std::string current = detail::expand_tabs(read_file(path));
  const std::string text = detail::expand_tabs(new_str);
  // Valid insert_line values run from 0, before the first line, to n, after the last.
  const std::size_t n = count_lf(current) + 1;
  if (insert_line < 0 || static_cast<std::uint64_t>(insert_line) > n) {
    throw ToolError("Invalid `insert_line` parameter: " + std::to_string(insert_line) +
                    ". It should be within the range of lines of the file: [0, " +
                    std::to_string(n) + "]");
  }
  const auto k = static_cast<std::size_t>(insert_line);
  const std::string_view view(current);
  // Lines [0, k) end at `split`; lines [k, n) start after it.
  const std::size_t split = k == 0 ? 0 : line_end(view, k - 1);
  // At k == n there are no later lines, so rest is the end of the text; otherwise the later lines
  // start just past the LF at split.
  const std::size_t rest = k == n ? view.size() : (k == 0 ? 0 : split + 1);

  const std::string_view before = k > 0 ? view.substr(0, split) : std::string_view();
  const std::string_view after = k < n ? view.substr(rest) : std::string_view();
  // The joining LFs are added only where there are lines on that side. For "a\nb" (n 2) and text
  // X: at insert_line 1, split is 1 and rest is 2, giving "a\nX\nb"; at insert_line 2, both are 3,
  // giving "a\nb\nX".
  write_file_pieces(path, {before, k > 0 ? "\n" : "", text, k < n ? "\n" : "", after});

  std::string snippet;
  if (k > 0) {
    // Takes up to SNIPPET_LINES lines above the insertion, ending at split without its LF, which
    // is then added back.
    const std::size_t begin = line_start(view, k > SNIPPET_LINES ? k - SNIPPET_LINES : 0);
    snippet.append(view.substr(begin, split - begin)).append("\n");
  }
  snippet.append(text);
  if (k < n) {
    // Takes up to SNIPPET_LINES lines below; min keeps the last line index at n - 1.
    const std::size_t end = line_end(view, std::min(n, k + SNIPPET_LINES) - 1);
    snippet.append("\n").append(view.substr(rest, end - rest));
  }
  const std::string note = push_history(path, std::move(current));
  // In 1-based numbers the first shown line is k - SNIPPET_LINES + 1, or 1 when fewer lines
  // precede the insertion.
  return CLIResult(
      {.output = "The file " + path + " has been edited. " +
                 make_output(std::move(snippet), "a snippet of the edited file",
                             std::max<std::int64_t>(1, insert_line - SNIPPET_LINES + 1)) +
                 "Review the changes and make sure they are as expected (correct "
                 "indentation, no duplicate lines, etc). Edit the file again if "
                 "necessary." +
                 note});
}

ToolResult EditTool::undo_edit(const std::string& path) {
  auto entry = file_history_.find(path);
  if (entry == file_history_.end() || entry->second.empty()) {
    throw ToolError("No edit history found for " + path + ".");
  }
  // Written before it is taken off: an undo whose write fails can be tried again.
  write_file(path, entry->second.back().text);
  std::string text = std::move(entry->second.back().text);
  // The entry leaves the global order and the byte total together with its stack, keeping all
  // three in step for push_history's trimming.
  history_order_.erase(entry->second.back().serial);
  history_bytes_ -= text.size();
  entry->second.pop_back();
  // Erasing an emptied stack means a later undo on this path finds no entry.
  if (entry->second.empty()) file_history_.erase(entry);
  // The text that `create` replaced comes back byte for byte; it is shown as text.
  return CLIResult(
      {.output = "Last edit to " + path + " undone successfully. " +
                 make_output(detail::to_lf(decode_utf8_replacing(std::move(text))), path)});
}

std::string EditTool::push_history(const std::string& path, std::string text) {
  // Serials only grow, so the lowest one in history_order_ is the oldest entry. It is always the
  // front of its path's stack, because each stack is filled in serial order and undo only takes
  // from the back.
  const std::uint64_t serial = next_serial_++;
  history_bytes_ += text.size();
  file_history_[path].push_back({serial, std::move(text)});
  history_order_.emplace(serial, path);
  std::size_t dropped = 0;
  std::set<std::string> paths;
  // Trimming stops at one entry, so the newest text is kept even when it alone exceeds
  // max_history_bytes. With a limit of 10 bytes and entries of 6 and 3 bytes, pushing 5 more drops
  // the 6, leaving 8.
  while (history_bytes_ > limits_.max_history_bytes && history_order_.size() > 1) {
    const auto oldest = history_order_.begin();
    auto stack = file_history_.find(oldest->second);
    history_bytes_ -= stack->second.front().text.size();
    stack->second.pop_front();
    // A set, so a file that loses several entries counts once in the note.
    paths.insert(oldest->second);
    if (stack->second.empty()) file_history_.erase(stack);
    history_order_.erase(oldest);
    ++dropped;
  }
  // No note when nothing was dropped; callers append the result to their output.
  if (dropped == 0) return "";
  return "\nNote: the undo history keeps at most " + size_text(limits_.max_history_bytes) +
         " of earlier file texts, so its " +
         (dropped == 1 ? std::string("oldest entry")
                       : std::to_string(dropped) + " oldest entries") +
         " (of " + std::to_string(paths.size()) + (paths.size() == 1 ? " file" : " files") +
         ") went: those edits can no longer be undone.";
}

std::string EditTool::read_file(const std::string& path) const {
  try {
    std::string bytes = read_bytes(path, limits_.max_file_bytes);
    // Rejects non-UTF-8 text before LF conversion; every failure, the size refusal included, comes
    // back as "Failed to read" with the path.
    detail::check_utf8(bytes, "");
    return detail::to_lf(std::move(bytes));
  } catch (const std::exception& e) {
    throw ToolError("Failed to read " + path + ": " + e.what());
  }
}

void EditTool::write_file(const std::string& path, std::string_view content) const {
  write_file_pieces(path, {content});
}

void EditTool::write_file_pieces(const std::string& path,
                                 std::initializer_list<std::string_view> content) const {
  try {
    // Any failure becomes a ToolError that names the path.
    platform::replace_file_atomically(path, content, {.keep_hard_links = true});
  } catch (const std::exception& e) {
    throw ToolError("Failed to write to " + path + ": " + e.what());
  }
}

std::string EditTool::make_output(std::string file_content, std::string_view file_descriptor,
                                  std::int64_t init_line) {
  // Tabs are expanded before the numbering is added, so the tab after each line number stays a
  // tab.
  const std::string text = detail::expand_tabs(maybe_truncate(std::move(file_content)));
  std::string out = "Here's the result of running `cat -n` on ";
  out.append(file_descriptor).append(":\n");
  // 8 bytes per line cover a 6-digit number, its tab and the LF.
  out.reserve(out.size() + text.size() + 8 * (count_lf(text) + 1));
  std::int64_t number = init_line;
  std::size_t pos = 0;
  while (true) {
    char prefix[32];
    const int width =
        std::snprintf(prefix, sizeof prefix, "%6lld\t", static_cast<long long>(number++));
    out.append(prefix, static_cast<std::size_t>(width));
    const std::size_t lf = text.find('\n', pos);
    out.append(text, pos, lf == std::string::npos ? std::string::npos : lf - pos);
    out += '\n';
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
  return out;
}

}  // namespace tavoxa
