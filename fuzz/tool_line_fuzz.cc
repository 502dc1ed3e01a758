// A `tavoxa tools` line through the collection of the three tools, as the command runs it:
// the fake desktop stands in for the screen, applications are never launched, every shell
// command is replaced by a harmless one and every editor path is moved into a temporary
// folder. Every line gets an answer that can be written out as JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "fakes/fake_desktop.h"
#include "fakes/fake_system_info.h"
#include "tavoxa/common/json.h"
#include "tavoxa/tools/bash.h"
#include "tavoxa/tools/computer.h"
#include "tavoxa/tools/edit.h"
#include "tool_line.h"

namespace {

using tavoxa::Json;

struct Setup {
  std::string folder;
  tavoxa::testing::FakeDesktop* desktop = nullptr;
  std::ostringstream console;
  std::unique_ptr<tavoxa::ToolCollection> tools;
};

Setup& setup() {
  static Setup* s = [] {
    auto* s = new Setup;
    s->folder = (std::filesystem::temp_directory_path() / "tavoxa-line-fuzz-XXXXXX").string();
    if (::mkdtemp(s->folder.data()) == nullptr) std::abort();
    auto desktop = std::make_unique<tavoxa::testing::FakeDesktop>();
    desktop->size = {2560, 1600};
    desktop->screen =
        tavoxa::platform::Image::blank(64, 40, tavoxa::platform::PixelFormat::kBgrx32);
    s->desktop = desktop.get();
    auto computer = std::make_unique<tavoxa::ComputerTool>(
        std::move(desktop), std::make_unique<tavoxa::testing::FakeSystemInfo>("Linux"),
        tavoxa::ComputerToolSettings{
            .typing_delay = std::chrono::milliseconds(0),
            .launcher = [](const std::vector<std::string>&, bool, std::stop_token) {}});
    auto bash = std::make_unique<tavoxa::BashTool>(tavoxa::detail::BashOptions{
        .timeout = tavoxa::detail::Seconds(10), .output_delay = tavoxa::detail::Seconds(0.001)});
    s->tools = std::make_unique<tavoxa::ToolCollection>(tavoxa::ToolCollection::of(
        std::move(computer), std::move(bash), std::make_unique<tavoxa::EditTool>()));
    s->tools->set_console(&s->console);
    return s;
  }();
  return *s;
}

// Commands that only print: a few fixed ones, and the fuzzed text itself, quoted.
std::string harmless(const std::string& command) {
  static constexpr std::string_view kFixed[] = {"echo hello",
                                                "true",
                                                "false",
                                                "pwd",
                                                "echo err >&2",
                                                "seq 1 40",
                                                "printf '\\xff\\xfe\\n'",
                                                "printf 'a\\tb\\r\\n'",
                                                "echo $((6 * 7))"};
  const std::size_t pick = std::hash<std::string>{}(command) % (std::size(kFixed) + 1);
  if (pick < std::size(kFixed)) return std::string(kFixed[pick]);
  std::string quoted = "printf '%s\\n' '";
  for (char c : command) {
    if (c == '\0') continue;
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// The call with its shell command and editor path made safe; false when it needs no change.
bool make_safe(Json& call, const std::string& folder) {
  if (!call.is_object() || !call.contains("input") || !call["input"].is_object() ||
      !call.contains("name") || !call["name"].is_string()) {
    return false;
  }
  Json& input = call["input"];
  const std::string name = call["name"];
  if (name == "bash" && input.contains("command") && input["command"].is_string()) {
    input["command"] = harmless(input["command"]);
    return true;
  }
  if (name == "str_replace_editor" && input.contains("path") && input["path"].is_string()) {
    const std::string path = tavoxa::detail::normalize_path(input["path"].get<std::string>());
    if (!path.starts_with('/')) return false;  // refused before anything is touched
    const bool climbs = ("/" + path + "/").find("/../") != std::string::npos;
    input["path"] = climbs ? folder + "/file" : folder + path;
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Setup& s = setup();
  std::string line(reinterpret_cast<const char*>(data), size);
  // Too deep a line is refused by the command as well, before any tool runs.
  if (!tavoxa::json_too_deep(line)) {
    Json call = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!call.is_discarded() && make_safe(call, s.folder)) {
      line = call.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
  const Json answer = tavoxa::cli::answer_tool_line(*s.tools, line);
  if (!answer.is_object() || answer.empty()) std::abort();
  (void)answer.dump(-1, ' ', false, Json::error_handler_t::replace);
  s.desktop->log.clear();
  s.console.str("");
  return 0;
}
