// X servers for the desktop tests, and a small X client that records the input it receives.
#ifndef TAVOXA_TESTS_PLATFORM_DESKTOP_TEST_DISPLAY_H_
#define TAVOXA_TESTS_PLATFORM_DESKTOP_TEST_DISPLAY_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavoxa::testing {

// The name (":N") of an X server whose screen is width x height: an Xvfb of our own, started
// once per size for the whole test run (with -noreset, so it keeps its state between clients),
// or $DISPLAY when Xvfb cannot be started and that server has the size. nullopt, with the
// reason in `why_not`, when there is none.
std::optional<std::string> test_display(int width, int height, std::string* why_not);

// A window over the whole screen, filled with kBackground and with kMarker in its lower right
// quarter, that holds the input focus and records key and button events.
class EventRecorder final {
 public:
  static constexpr unsigned long kBackground = 0x336699;
  static constexpr unsigned long kMarker = 0xff0000;

  // Throws std::runtime_error when the display cannot be opened.
  explicit EventRecorder(const std::string& display);
  ~EventRecorder();
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  // Waits for everything sent so far and returns the new events: "down Control_L",
  // "up a" (keys by their unshifted keysym), "press 1 at 10,20", "release 3 at 10,20".
  std::vector<std::string> events();
  // The text typed since the last call, as UTF-8.
  std::string text();
  // Where the pointer is, asked of the server.
  std::pair<int, int> pointer();

 private:
  void drain();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavoxa::testing

#endif  // TAVOXA_TESTS_PLATFORM_DESKTOP_TEST_DISPLAY_H_
