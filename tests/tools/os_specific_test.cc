/*
 * Tests that the special-key table and the app launch command depend on the reported system name,
 * using FakeSystemInfo to pose as each system. Every system gets the common key rows; Darwin, in
 * any letter case, adds command rows, and Linux maps those names to ctrl. App names are trimmed
 * and lowercased, then Darwin wraps them in an open command and Linux swaps known names for its
 * program names. Calls without a system info use the machine the tests run on.
 */
#include "tavoxa/tools/os_specific.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_desktop.h"
#include "fakes/fake_system_info.h"

namespace tavoxa {
namespace {

using ::testing::ElementsAre;
using testing::FakeSystemInfo;

TEST(GetSpecialKeys, HasTheCommonRowsPlusThoseOfTheSystem) {
  const std::map<std::string, std::string> common = {
      {"ctrl", "ctrl"},  {"control", "ctrl"}, {"alt", "alt"},      {"shift", "shift"},
      {"tab", "tab"},    {"enter", "enter"},  {"return", "enter"}, {"esc", "esc"},
      {"escape", "esc"}, {"space", "space"},  {"up", "up"},        {"down", "down"},
      {"left", "left"},  {"right", "right"},
  };
  // Keys already in extra stay, because map insert skips keys that are present, so a system row
  // would win over a common row of the same name.
  auto with = [&common](std::map<std::string, std::string> extra) {
    extra.insert(common.begin(), common.end());
    return extra;
  };
  struct Case {
    std::string system;
    std::map<std::string, std::string> table;
  };
  const Case cases[] = {
      {"Darwin", with({{"command", "command"}, {"cmd", "command"}, {"super", "command"}})},
      {"DARWIN", with({{"command", "command"}, {"cmd", "command"}, {"super", "command"}})},
      {"Linux", with({{"command", "ctrl"}, {"cmd", "ctrl"}, {"super", "ctrl"}, {"win", "ctrl"}})},
      {"Windows", common},
      {"FreeBSD", common},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system);
    // Windows and FreeBSD expect only the common rows, so a system with no rows of its own adds
    // nothing.
    EXPECT_EQ(get_special_keys(FakeSystemInfo(c.system)), c.table);
  }
}

// Changing the returned map must not show up in a later call, so the table is not shared.
TEST(GetSpecialKeys, BuildsANewTableAtEveryCall) {
  std::map<std::string, std::string> first = get_special_keys();
  first["return"] = "changed";
  EXPECT_EQ(get_special_keys().at("return"), "enter");
  // This machine is Linux.
  EXPECT_EQ(get_special_keys().at("win"), "ctrl");
}

TEST(GetAppCommand, BuildsTheLaunchCommandForTheSystem) {
  struct Case {
    std::string system;
    std::string name;
    std::vector<std::string> command;
  };
  // Linux falls back to the trimmed, lowercased name, as with Safari; "text  editor" with two
  // spaces matches no known name.
  const Case cases[] = {
      {"Darwin", " Google Chrome ", {"open", "-a", "google chrome"}},
      {"Darwin", "Visual Studio Code", {"open", "-a", "visual studio code"}},
      {"Darwin", "   ", {"open", "-a", ""}},
      {"Linux", " Google Chrome ", {"google-chrome"}},
      {"Linux", "CALCULATOR", {"gnome-calculator"}},
      {"Linux", "Terminal", {"gnome-terminal"}},
      {"Linux", "chrome", {"google-chrome"}},
      {"Linux", "Firefox", {"firefox"}},
      {"Linux", "text editor", {"gedit"}},
      {"Linux", "files", {"nautilus"}},
      {"Linux", "File Manager", {"nautilus"}},
      {"Linux", "Settings", {"gnome-control-center"}},
      {"Linux", "Safari", {"safari"}},
      {"Linux", "text  editor", {"text  editor"}},
      {"Windows", "Notepad", {"notepad"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system + ": '" + c.name + "'");
    EXPECT_EQ(get_app_command(c.name, FakeSystemInfo(c.system)), c.command);
  }
  // The default system here is Linux, so the trimmed, lowercased " Files " maps to nautilus.
  EXPECT_THAT(get_app_command(" Files "), ElementsAre("nautilus"));
}

}  // namespace
}  // namespace tavoxa
