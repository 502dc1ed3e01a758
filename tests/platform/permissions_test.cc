/*
 * Checks the text and the settings address the agent gives when a macOS privacy permission is
 * missing, and how the program that must hold the permission is picked from a list of executable
 * paths. The message tests pin the exact wording for each permission, both with a program name and
 * with an empty one. The ancestry cases list paths from the agent's own process outward. They
 * expect the name of an application bundle that encloses an executable, skipping a bundle that
 * sits inside a framework.
 */
#include "tavoxa/platform/permissions.h"

#include <gtest/gtest.h>

namespace tavoxa::platform {
namespace {

// When the name is empty, each place the name would go says "the program that started the agent"
// instead, and the closing sentence about who the permission belongs to is left out.
TEST(PermissionsTest, MessagesNamePermissionProgramAndPlace) {
  EXPECT_EQ(
      missing_permission_message(Permission::kScreenRecording, "Terminal"),
      "Screen Recording permission is missing for Terminal, so the agent cannot see the "
      "screen. Open System Settings > Privacy & Security > Screen & System Audio "
      "Recording (Screen Recording on macOS 14), turn on Terminal (add it with + if it is not "
      "in the list), then quit and reopen "
      "Terminal. On macOS the permission belongs to the program that started the agent.");
  // The Accessibility text differs from the screen one only in the consequence clause and the
  // settings path. The given name appears three times: in the subject, in the "turn on" step and
  // in the "reopen" step.
  EXPECT_EQ(missing_permission_message(Permission::kAccessibility, "iTerm"),
            "Accessibility permission is missing for iTerm, so macOS ignores the agent's clicks "
            "and key presses. Open System Settings > Privacy & Security > Accessibility, turn on "
            "iTerm (add it with + if it is not in the list), then quit and reopen iTerm. On macOS "
            "the permission belongs to the program "
            "that started the agent.");
  EXPECT_EQ(
      missing_permission_message(Permission::kAccessibility, ""),
      "Accessibility permission is missing for the program that started the agent, so "
      "macOS ignores the agent's clicks and key presses. Open System Settings > Privacy & "
      "Security > Accessibility, turn on the program that started the agent (add it with + if "
      "it is not in the list), then quit "
      "and reopen the program that started the agent.");
}

// Each permission maps to one fixed address; the strings are compared exactly, so any change to
// the scheme or the pane key fails here.
TEST(PermissionsTest, SettingsAddressesOpenThePanes) {
  EXPECT_EQ(permission_settings_url(Permission::kScreenRecording),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
  EXPECT_EQ(permission_settings_url(Permission::kAccessibility),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
}

// The expected name is a bundle directory's name without ".app", which can differ from the
// executable inside it, as the third case shows.
TEST(PermissionsTest, ResponsibleAppIsTheNearestEnclosingApplication) {
  const std::string python =
      "/opt/homebrew/Cellar/python@3.12/3.12.8/Frameworks/Python.framework/Versions/3.12/"
      "Resources/Python.app/Contents/MacOS/Python";
  // Pairs an ancestry with the expected name; an empty name means no process qualifies.
  struct Case {
    std::vector<std::string> ancestry;
    const char* app;
  };
  // Cases: a shell chain under a terminal, a helper bundle nested in an outer application that
  // answers for the outer one, a lone application, a chain whose only bundle lies inside a
  // framework, a path that stops at the bundle directory itself, and an empty ancestry.
  const Case cases[] = {
      // The launcher: python, bash, login under Terminal.
      {{python, "/bin/bash", "/usr/bin/login",
        "/System/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal", "/sbin/launchd"},
       "Terminal"},
      // A helper nested in an editor answers for the editor.
      {{"/bin/zsh",
        "/Applications/Visual Studio Code.app/Contents/Frameworks/Code Helper (Plugin).app/"
        "Contents/MacOS/Code Helper (Plugin)",
        "/Applications/Visual Studio Code.app/Contents/MacOS/Electron"},
       "Visual Studio Code"},
      {{"/Applications/iTerm.app/Contents/MacOS/iTerm2"}, "iTerm"},
      // Only a framework's Python.app and plain programs: nobody to name.
      {{python, "/bin/bash", "/sbin/launchd"}, ""},
      {{"/Applications/Odd.app"}, ""},  // a path ending at the bundle is not inside it
      {{}, ""},
  };
  for (const Case& c : cases) {
    // The first path is streamed as context so a failure shows which case broke; an empty ancestry
    // prints nothing instead of indexing past the end.
    EXPECT_EQ(responsible_app_name(c.ancestry), c.app) << (c.ancestry.empty() ? "" : c.ancestry[0]);
  }
}

}  // namespace
}  // namespace tavoxa::platform
