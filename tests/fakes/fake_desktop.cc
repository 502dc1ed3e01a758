/*
 * Implements the desktop fake. Every input operation and most queries go through record, which
 * appends a log line and only then throws if its word is in `failing`, so a failed call is still
 * logged. Queries answer from fields the test set beforehand, and move_to updates the position
 * that pointer_position reports. type_text waits `interval` at each character start after the
 * first and steps over UTF-8 continuation bytes. A stop therefore lands between whole characters,
 * and the fake returns the number of bytes before the cut.
 */
#include "fakes/fake_desktop.h"

#include <stdexcept>

#include "tavoxa/common/stop.h"
#include "tavoxa/common/text.h"

namespace tavoxa::testing {

void FakeDesktop::record(const std::string& word, const std::string& line) {
  log.push_back(line);
  if (failing.count(word) != 0) throw std::runtime_error(word + " broke");
}

std::pair<double, double> FakeDesktop::screen_size() {
  // screen_size and permission are never logged and ignore `failing`.
  if (size_fails) throw std::runtime_error("no screen");
  return size;
}

void FakeDesktop::move_to(int x, int y) {
  record("move", "move " + std::to_string(x) + " " + std::to_string(y));
  // The pointer moves only when record did not throw.
  pointer = {x, y};
}

void FakeDesktop::button_down() { record("down", "down"); }
void FakeDesktop::button_up() { record("up", "up"); }
void FakeDesktop::click(std::string_view button) {
  record("click", "click " + std::string(button));
}
void FakeDesktop::double_click() { record("double", "double"); }

void FakeDesktop::press_keys(const std::vector<std::string>& keys) {
  std::string line = "keys ";
  // For example, {"ctrl", "c"} is logged as "keys ctrl+c".
  for (size_t i = 0; i < keys.size(); ++i) line += (i > 0 ? "+" : "") + keys[i];
  record("keys", line);
}

std::size_t FakeDesktop::type_text(std::string_view text, std::chrono::milliseconds interval,
                                   std::stop_token stop) {
  record("type", "type " + std::string(text) + " " + std::to_string(interval.count()) + "ms");
  // Paced like the real thing, so that a stop can land between two characters.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // For "é!" (C3 A9 21) the function checks for a stop at byte 0 and skips A9. It waits before
    // byte 2 and returns 2 if that wait reports a stop.
    if (i > 0 && is_utf8_continuation(static_cast<unsigned char>(text[i]))) continue;
    if (i > 0 && !wait_unless_stopped(interval, stop)) return i;
    if (i == 0 && stop.stop_requested()) return 0;
  }
  return text.size();
}

std::pair<double, double> FakeDesktop::pointer_position() {
  record("pointer", "pointer");
  return pointer;
}

platform::Image FakeDesktop::capture() {
  record("capture", "capture");
  return screen;
}

platform::PermissionState FakeDesktop::permission(platform::Permission permission) {
  // With nothing missing, it returns a default state, as the header describes for X11.
  if (missing_permissions.empty()) return {};
  return {.applies = true,
          .granted = !missing_permissions.contains(permission),
          .holder = permission_holder};
}

}  // namespace tavoxa::testing
