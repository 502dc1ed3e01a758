// The editor's text operations on any file text and any inputs: view, str_replace, insert,
// create and undo_edit on a file in a temporary folder, and the path and text helpers. Every
// answer is a result (never an escaping exception) and an undo restores the text that the
// edit replaced.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "tavoxa/common/text.h"
#include "tavoxa/tools/edit.h"

namespace {

const std::string& folder() {
  static const std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "tavoxa-edit-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    return dir;
  }();
  return path;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A piece of `text` when there is one to take, so that str_replace also finds what it looks for.
std::string excerpt(FuzzedDataProvider& input, const std::string& text) {
  if (text.empty() || input.ConsumeBool()) return input.ConsumeRandomLengthString(64);
  const std::size_t at = input.ConsumeIntegralInRange<std::size_t>(0, text.size() - 1);
  return text.substr(at, input.ConsumeIntegralInRange<std::size_t>(1, 64));
}

tavoxa::Json int_or_other(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return input.ConsumeIntegralInRange<std::int64_t>(-3, 40);
    case 1:
      return input.ConsumeIntegral<std::int64_t>();
    case 2:
      return input.ConsumeFloatingPoint<double>();
    default:
      return input.ConsumeRandomLengthString(8);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string path = folder() + "/file.txt";
  write_all(path, input.ConsumeRandomLengthString(4096));

  // The pure helpers.
  const std::string sample = input.ConsumeRandomLengthString(256);
  if (tavoxa::detail::expand_tabs(sample).find('\t') != std::string::npos) std::abort();
  if (tavoxa::detail::to_lf(sample).find('\r') != std::string::npos) std::abort();
  const std::string normal = tavoxa::detail::normalize_path(sample);
  if (normal.find("/./") != std::string::npos || normal.find("//", 1) != std::string::npos) {
    std::abort();
  }

  tavoxa::EditTool tool;
  std::ostringstream console;
  tool.set_console(&console);
  for (int step = 0; step < 8 && input.remaining_bytes() > 0; ++step) {
    const std::string before = read_all(path);
    tavoxa::Json call = {{"path", path}};
    bool edits = false;
    switch (input.ConsumeIntegralInRange(0, 4)) {
      case 0:
        call["command"] = "view";
        if (input.ConsumeBool()) call["view_range"] = {int_or_other(input), int_or_other(input)};
        break;
      case 1:
        call["command"] = "str_replace";
        call["old_str"] = excerpt(input, before);
        if (input.ConsumeBool()) call["new_str"] = input.ConsumeRandomLengthString(128);
        edits = true;
        break;
      case 2:
        call["command"] = "insert";
        call["insert_line"] = int_or_other(input);
        call["new_str"] = input.ConsumeRandomLengthString(128);
        edits = true;
        break;
      case 3:
        call["command"] = "create";
        call["file_text"] = input.ConsumeRandomLengthString(512);
        break;
      default:
        call["command"] = "undo_edit";
        break;
    }
    const tavoxa::ToolResult result = tool(call);
    if (!result) std::abort();
    if (edits && !result.error() && input.ConsumeBool()) {
      // The edit succeeded: its undo brings back the text it started from (tabs expanded,
      // line ends made LF, as the editor reads it).
      const tavoxa::ToolResult undo = tool({{"command", "undo_edit"}, {"path", path}});
      if (undo.error()) std::abort();
      if (read_all(path) != tavoxa::detail::expand_tabs(tavoxa::detail::to_lf(before))) {
        std::abort();
      }
    }
  }
  return 0;
}
