/*
 * Builds the texts about macOS permissions and works out which application holds them; nothing
 * here keeps state. missing_permission_message composes its sentences from permission_name and a
 * who-string, and responsible_app_name scans executable paths component by component.
 */
#include "tavoxa/platform/permissions.h"

namespace tavoxa::platform {

std::string_view permission_name(Permission permission) {
  return permission == Permission::kScreenRecording ? "Screen Recording" : "Accessibility";
}

std::string_view permission_settings_url(Permission permission) {
  return permission == Permission::kScreenRecording
             ? "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"
             : "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
}

std::string missing_permission_message(Permission permission, std::string_view holder) {
  const std::string who =
      holder.empty() ? "the program that started the agent" : std::string(holder);
  // Both branches share the opening "{name} permission is missing for {who}". With holder "Shell"
  // and kAccessibility the text begins "Accessibility permission is missing for Shell, so macOS
  // ignores…".
  std::string text(permission_name(permission));
  text += " permission is missing for " + who;
  if (permission == Permission::kScreenRecording) {
    text +=
        ", so the agent cannot see the screen. Open System Settings > Privacy & Security > "
        "Screen & System Audio Recording (Screen Recording on macOS 14), turn on ";
  } else {
    text +=
        ", so macOS ignores the agent's clicks and key presses. Open System Settings > "
        "Privacy & Security > Accessibility, turn on ";
  }
  text += who + " (add it with + if it is not in the list), then quit and reopen " + who + ".";
  // Added only for a known holder, because an empty holder's who-text already names the starting
  // program.
  if (!holder.empty()) {
    text += " On macOS the permission belongs to the program that started the agent.";
  }
  return text;
}

// Paths are tried nearest first, and the first bundle found wins.
// "/Applications/Foo.app/Contents/MacOS/foo" gives "Foo". A Python.app below "Python.framework" is
// passed over and the next path is tried.
std::string responsible_app_name(const std::vector<std::string>& executable_paths) {
  for (const std::string& path : executable_paths) {
    // Components up to and including the first ".app" that is not inside a framework.
    size_t start = 0;
    bool in_framework = false;
    while (start < path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      const std::string_view component(path.data() + start, end - start);
      if (component.ends_with(".framework")) in_framework = true;
      // The size check rejects a bare ".app" name. `end < path.size()` requires something after
      // the bundle, so a path whose last component ends in ".app" does not count.
      if (!in_framework && component.size() > 4 && component.ends_with(".app") &&
          end < path.size()) {
        return std::string(component.substr(0, component.size() - 4));
      }
      // A leading '/' yields an empty first component, which matches nothing.
      start = end + 1;
    }
  }
  return {};
}

}  // namespace tavoxa::platform
