// The permissions a desktop can withhold from the agent (macOS asks the person for each), and
// the texts that tell the person what to grant, to which program and where.
#ifndef TAVOXA_PLATFORM_PERMISSIONS_H_
#define TAVOXA_PLATFORM_PERMISSIONS_H_

#include <string>
#include <string_view>
#include <vector>

namespace tavoxa::platform {

enum class Permission {
  kScreenRecording,  // seeing the screen: screenshots
  kAccessibility,    // posting synthetic pointer and key events
};

// What a desktop says about one permission.
struct PermissionState {
  // False where the system has no such permission (X11): nothing to grant, nothing to show.
  bool applies = false;
  bool granted = true;
  // The application the permission is granted to, as System Settings lists it ("Terminal");
  // empty when it cannot be told.
  std::string holder;
};

// "Screen Recording", "Accessibility".
std::string_view permission_name(Permission permission);

// The address that opens the permission's pane of System Settings.
std::string_view permission_settings_url(Permission permission);

// The error for a missing permission, which the model and the person can act on: which
// permission, for which program, where in System Settings. It begins with
// "{name} permission is missing for " (the web page recognises that). `holder` empty: the
// text speaks of "the program that started the agent".
std::string missing_permission_message(Permission permission, std::string_view holder);

// The application that macOS grants permissions to for a process: given the executable paths
// of the process and its ancestors, nearest first, the name of the outermost ".app" bundle
// holding the first of them that lies in one (helpers nested in an app answer for the app).
// Bundles inside a ".framework" (Python.app of a framework Python) are not applications and
// are passed over. Empty when no path lies in an application bundle.
std::string responsible_app_name(const std::vector<std::string>& executable_paths);

}  // namespace tavoxa::platform

#endif  // TAVOXA_PLATFORM_PERMISSIONS_H_
