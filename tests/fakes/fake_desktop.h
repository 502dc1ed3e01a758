// A DesktopAutomation that records every call and answers from fields the test sets, and a
// SystemInfo with a fixed system name.
#ifndef TAVOXA_TESTS_FAKES_FAKE_DESKTOP_H_
#define TAVOXA_TESTS_FAKES_FAKE_DESKTOP_H_

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tavoxa/platform/desktop.h"
#include "tavoxa/platform/system.h"

namespace tavoxa::testing {

class FakeDesktop final : public platform::DesktopAutomation {
 public:
  // What the fake answers. screen_size() throws while `size_fails` is set.
  std::pair<double, double> size{1024, 768};
  bool size_fails = false;
  std::pair<double, double> pointer{0, 0};
  platform::Image screen;
  // Operations (by their log word: "move", "down", "up", "click", "double", "keys", "type",
  // "pointer", "capture") that throw std::runtime_error("{word} broke").
  std::set<std::string> failing;
  // Permissions the fake's system withholds, and the program they would be granted to. With
  // none missing it answers like X11: no permission applies.
  std::set<platform::Permission> missing_permissions;
  std::string permission_holder;

  // One line per call: "move 10 20", "down", "up", "click left", "double", "keys ctrl+c",
  // "type hello 12ms", "pointer", "capture".
  std::vector<std::string> log;

  std::pair<double, double> screen_size() override;
  void move_to(int x, int y) override;
  void button_down() override;
  void button_up() override;
  void click(std::string_view button) override;
  void double_click() override;
  void press_keys(const std::vector<std::string>& keys) override;
  // Records the call, then takes `interval` per character after the first; returns early
  // (with the bytes "typed") when `stop` is requested.
  std::size_t type_text(std::string_view text, std::chrono::milliseconds interval,
                        std::stop_token stop) override;
  std::pair<double, double> pointer_position() override;
  platform::Image capture() override;
  platform::PermissionState permission(platform::Permission permission) override;

 private:
  void record(const std::string& word, const std::string& line);
};

}  // namespace tavoxa::testing

#endif  // TAVOXA_TESTS_FAKES_FAKE_DESKTOP_H_
