// Desktop automation: what the computer tool needs from the window system. Pointer positions
// and the screen size are in one unit ("screen space": pixels on X11, points on macOS).
#ifndef TAVOXA_PLATFORM_DESKTOP_H_
#define TAVOXA_PLATFORM_DESKTOP_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavoxa/platform/image.h"
#include "tavoxa/platform/permissions.h"

namespace tavoxa::platform {

// Every operation blocks until the window system has taken it. Failures, each with a message a
// model can read: std::invalid_argument for a button or key name the desktop does not know
// (thrown before anything is pressed); std::runtime_error when the operation cannot be done
// (no display, a refused event). Implementations are safe to call from any one thread
// at a time; the tool calls them from worker threads, one after another.
class DesktopAutomation {
 public:
  virtual ~DesktopAutomation() = default;

  // The screen's width and height.
  virtual std::pair<double, double> screen_size() = 0;
  // Moves the pointer to (x, y) at once.
  virtual void move_to(int x, int y) = 0;
  // Presses / releases the left button where the pointer is.
  virtual void button_down() = 0;
  virtual void button_up() = 0;
  // One click of "left" or "right" (or "middle") where the pointer is; any other name throws
  // std::invalid_argument.
  virtual void click(std::string_view button) = 0;
  // One double click of the left button where the pointer is.
  virtual void double_click() = 0;
  // Presses the keys together in the order given and releases them in reverse. Names are the
  // special-key table's outputs (ctrl, alt, shift, tab, enter, esc, space, up, down, left,
  // right, command), single characters, f1..f24 and common key names, matched without regard
  // to case. An unknown or empty name throws std::invalid_argument before any key goes down.
  virtual void press_keys(const std::vector<std::string>& keys) = 0;
  // Types the UTF-8 text one character at a time, `interval` apart. A character with no key
  // on the keyboard layout is typed all the same where the window system allows it. A stop
  // request ends it between two characters (the pause between them included); returns how
  // many bytes of `text` were typed, text.size() when all were.
  virtual std::size_t type_text(std::string_view text, std::chrono::milliseconds interval,
                                std::stop_token stop) = 0;
  // Where the pointer is.
  virtual std::pair<double, double> pointer_position() = 0;
  // The whole screen.
  virtual Image capture() = 0;

  // How long ago the last input event of any kind (key, button, pointer; synthetic ones
  // included) reached the window system, or nullopt where the system cannot tell. Lets a
  // caller notice input that it did not send since its own last action. Never throws.
  virtual std::optional<std::chrono::milliseconds> time_since_input() { return std::nullopt; }

  // Whether the system lets this process do what `permission` covers, asked without showing
  // the person anything. Desktops whose system has no such permission (X11) answer
  // {.applies = false}, the default. Never throws.
  virtual PermissionState permission(Permission permission) {
    (void)permission;
    return {};
  }
  // Asks the system to show the person its prompt for `permission`; true when it is granted
  // already. Only on a person's explicit request, never from a tool call.
  virtual bool request_permission(Permission permission) {
    (void)permission;
    return true;
  }
};

// The desktop of this machine: X11 ($DISPLAY) on Linux, the main display on macOS. Never
// throws: without a reachable display it returns an automation whose every operation throws
// a message that says so.
std::unique_ptr<DesktopAutomation> make_default_desktop();

// The X11 desktop on `display_name` (nullptr = $DISPLAY). Throws std::runtime_error when the
// display cannot be opened or lacks the XTEST extension. Only on X11 builds.
std::unique_ptr<DesktopAutomation> make_x11_desktop(const char* display_name);

// An automation whose every operation throws std::runtime_error(reason).
std::unique_ptr<DesktopAutomation> make_unavailable_desktop(std::string reason);

}  // namespace tavoxa::platform

#endif  // TAVOXA_PLATFORM_DESKTOP_H_
