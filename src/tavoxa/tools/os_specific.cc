#include "tavoxa/tools/os_specific.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "tavoxa/common/text.h"

namespace tavoxa {
namespace {

enum class Os { kMacOS, kLinux, kOther };

std::string lower(std::string_view text) { return lower_ascii(text); }

Os identify(const platform::SystemInfo& system) {
  std::string name = lower(system.system_name());
  if (name == "darwin") return Os::kMacOS;
  if (name == "linux") return Os::kLinux;
  return Os::kOther;
}

std::string trim(std::string_view text) { return std::string(trim_ascii(text)); }

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kLinuxApps = {{
    {"calculator", "gnome-calculator"},
    {"terminal", "gnome-terminal"},
    {"chrome", "google-chrome"},
    {"google chrome", "google-chrome"},
    {"firefox", "firefox"},
    {"text editor", "gedit"},
    {"files", "nautilus"},
    {"file manager", "nautilus"},
    {"settings", "gnome-control-center"},
}};

}  // namespace

std::map<std::string, std::string> get_special_keys() {
  return get_special_keys(*platform::make_default_system_info());
}

std::map<std::string, std::string> get_special_keys(const platform::SystemInfo& system) {
  std::map<std::string, std::string> keys = {
      {"ctrl", "ctrl"},  {"control", "ctrl"}, {"alt", "alt"},      {"shift", "shift"},
      {"tab", "tab"},    {"enter", "enter"},  {"return", "enter"}, {"esc", "esc"},
      {"escape", "esc"}, {"space", "space"},  {"up", "up"},        {"down", "down"},
      {"left", "left"},  {"right", "right"},
  };
  switch (identify(system)) {
    case Os::kMacOS:
      for (const char* word : {"command", "cmd", "super"}) keys[word] = "command";
      break;
    case Os::kLinux:
      for (const char* word : {"command", "cmd", "super", "win"}) keys[word] = "ctrl";
      break;
    case Os::kOther:
      break;
  }
  return keys;
}

std::vector<std::string> get_app_command(std::string_view app_name) {
  return get_app_command(app_name, *platform::make_default_system_info());
}

std::vector<std::string> get_app_command(std::string_view app_name,
                                         const platform::SystemInfo& system) {
  std::string name = trim(lower(app_name));
  switch (identify(system)) {
    case Os::kMacOS:
      return {"open", "-a", name};
    case Os::kLinux:
      for (const auto& [app, program] : kLinuxApps) {
        if (app == name) return {std::string(program)};
      }
      return {name};
    case Os::kOther:
      break;
  }
  return {name};
}

}  // namespace tavoxa
