// The X11 desktop and the computer tool against real X servers, checked by what an X client
// of our own receives and by the server's own pointer position.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_desktop.h"
#include "fakes/fake_system_info.h"
#include "platform/desktop_test_display.h"
#include "platform/image_png_reader.h"
#include "tavoxa/common/base64.h"
#include "tavoxa/platform/desktop.h"
#include "tavoxa/platform/process.h"
#include "tavoxa/tools/computer.h"

namespace tavoxa {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Bundles one X server with what the tests need against it. Members are destroyed in reverse
// order, so the tool goes before the recorder and the recorder before `display`.
struct Desk {
  std::string display;
  std::unique_ptr<testing::EventRecorder> recorder;
  std::unique_ptr<ComputerTool> tool;
  // Collects whatever the tool writes to the console it is given through set_console.
  std::ostringstream console;

  ToolResult run(const Json& input) { return (*tool)(input); }
};

// A tool on the X server of that size, with the recorder's window over the screen; nullptr
// (and the reason) when no such server can be had.
std::unique_ptr<Desk> desk(int width, int height, std::string* why_not,
                           bool yield_to_user = false) {
  // When test_display can give no server of this size it returns no value and explains why in
  // `why_not`; the null result then lets the caller skip.
  std::optional<std::string> display = testing::test_display(width, height, why_not);
  if (!display) return nullptr;
  auto d = std::make_unique<Desk>();
  d->display = *display;
  // The recorder connects to the same display, so it sees the events the tool sends and can report
  // the server's own pointer position.
  d->recorder = std::make_unique<testing::EventRecorder>(*display);
  // A zero typing delay lets the typing test finish without pauses. `yield_to_user` is off unless
  // a test asks, so most tests are not paused by input they cause themselves.
  d->tool = std::make_unique<ComputerTool>(
      platform::make_x11_desktop(display->c_str()),
      std::make_unique<testing::FakeSystemInfo>("Linux"),
      ComputerToolSettings{.typing_delay = std::chrono::milliseconds(0),
                           .yield_to_user = yield_to_user});
  d->tool->set_console(&d->console);
  return d;
}

// Declares `why_not` and `name` in the enclosing scope, so it can appear once per block.
// GTEST_SKIP returns from the test, so a skip inside a loop ends the whole test.
#define DESK_OR_SKIP(name, width, height)    \
  std::string why_not;                       \
  auto name = desk(width, height, &why_not); \
  if (!name) GTEST_SKIP() << why_not

TEST(X11Desktop, ScalesPointerAndScreenshotsOnRealScreens) {
  struct Case {
    int width, height, target_width, target_height;
    std::array<int, 2> model;   // a model-space point
    std::array<int, 2> screen;  // where it lands
  };
  // The third case maps each coordinate by screen size over target size, rounded: X 1001×1432/1280
  // ≈ 1119.9 gives 1120, Y 701×1074/959 ≈ 785.1 gives 785.
  const Case cases[] = {
      {1024, 768, 1024, 768, {512, 384}, {512, 384}},
      {2560, 1600, 1280, 800, {640, 400}, {1280, 800}},
      {1432, 1074, 1280, 959, {1001, 701}, {1120, 785}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    DESK_OR_SKIP(d, c.width, c.height);
    const Json params = d->tool->to_params();
    EXPECT_EQ(params["display_width_px"], c.target_width);
    EXPECT_EQ(params["display_height_px"], c.target_height);

    // mouse_move reports screen coordinates, while cursor_position below answers in model
    // coordinates. Both are checked against the pointer that the server holds.
    EXPECT_EQ(d->run({{"action", "mouse_move"}, {"coordinate", c.model}}).output(),
              "Mouse moved successfully to X=" + std::to_string(c.screen[0]) +
                  ", Y=" + std::to_string(c.screen[1]));
    EXPECT_EQ(d->recorder->pointer(), std::pair(c.screen[0], c.screen[1]));
    EXPECT_EQ(d->run({{"action", "cursor_position"}}).output(),
              "X=" + std::to_string(c.model[0]) + ",Y=" + std::to_string(c.model[1]));

    const ToolResult shot = d->run({{"action", "screenshot"}});
    ASSERT_TRUE(shot.base64_image()) << shot.error().value_or("");
    // The image is decoded from the tool's base64 answer, so this checks what the model would
    // receive at the target size, not at the screen size.
    const platform::Image png = testing::read_png(*base64_decode(*shot.base64_image()));
    ASSERT_EQ(png.width, c.target_width);
    ASSERT_EQ(png.height, c.target_height);
    // Rows hold three bytes per pixel. One sample at a quarter of each side and one at three
    // quarters must show the background and the red marker. That only holds if the whole screen
    // was scaled into the image.
    const std::uint8_t* background = png.row(png.height / 4) + 3 * (png.width / 4);
    EXPECT_THAT(std::vector<int>(background, background + 3), ElementsAre(0x33, 0x66, 0x99));
    const std::uint8_t* marker = png.row(3 * png.height / 4) + 3 * (3 * png.width / 4);
    EXPECT_THAT(std::vector<int>(marker, marker + 3), ElementsAre(0xff, 0, 0));
  }
}

TEST(X11Desktop, ClicksAndDragsWhereThePointerIs) {
  DESK_OR_SKIP(d, 1024, 768);
  d->run({{"action", "mouse_move"}, {"coordinate", {10, 20}}});
  EXPECT_EQ(d->run({{"action", "left_click"}}).output(), "Left click performed.");
  EXPECT_EQ(d->run({{"action", "right_click"}}).output(), "Right click performed.");
  EXPECT_EQ(d->run({{"action", "double_click"}}).output(), "Double click performed.");
  // events() returns only what was recorded since the last call, which is why the drag below sees
  // just its own two events. A double click is two press-release pairs of button 1.
  EXPECT_THAT(d->recorder->events(),
              ElementsAre("press 1 at 10,20", "release 1 at 10,20", "press 3 at 10,20",
                          "release 3 at 10,20", "press 1 at 10,20", "release 1 at 10,20",
                          "press 1 at 10,20", "release 1 at 10,20"));
  EXPECT_EQ(d->run({{"action", "left_click_drag"}, {"coordinate", {300, 200}}}).output(),
            "Mouse drag action completed.");
  // The drag presses where the pointer already is and releases at the given coordinate.
  EXPECT_THAT(d->recorder->events(), ElementsAre("press 1 at 10,20", "release 1 at 300,200"));
  EXPECT_EQ(d->recorder->pointer(), std::pair(300, 200));
}

TEST(X11Desktop, PressesKeyCombinationsByName) {
  DESK_OR_SKIP(d, 1024, 768);
  struct Case {
    std::string text;
    std::vector<std::string> events;
  };
  // With the system reported as Linux, "cmd" becomes Control_L. Page_Down is the keysym Next, and
  // "plus" is sent as Shift with equal. Modifiers are released in the reverse order of pressing.
  const Case cases[] = {
      {"ctrl+shift+a",
       {"down Control_L", "down Shift_L", "down a", "up a", "up Shift_L", "up Control_L"}},
      {"Return", {"down Return", "up Return"}},
      {"cmd+Page_Down", {"down Control_L", "down Next", "up Next", "up Control_L"}},
      {"alt+F4", {"down Alt_L", "down F4", "up F4", "up Alt_L"}},
      {"BackSpace", {"down BackSpace", "up BackSpace"}},
      {"KP_Add", {"down KP_Add", "up KP_Add"}},
      {"esc", {"down Escape", "up Escape"}},
      {"ctrl+plus",
       {"down Control_L", "down Shift_L", "down equal", "up equal", "up Shift_L", "up Control_L"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(d->run({{"action", "key"}, {"text", c.text}}).output(),
              "Key combination '" + c.text + "' pressed.");
    EXPECT_EQ(d->recorder->events(), c.events);
  }
}

TEST(X11Desktop, RefusesUnknownAndEmptyKeyNamesBeforePressingAnything) {
  DESK_OR_SKIP(d, 1024, 768);
  EXPECT_EQ(d->run({{"action", "key"}, {"text", "ctrl+bogus"}}).error(),
            "Action failed: unknown key name 'bogus'");
  EXPECT_EQ(d->run({{"action", "key"}, {"text", "ctrl++"}}).error(),
            "Action failed: empty key name (the '+' key is named \"plus\")");
  // Neither call left an event, so every name in a combination is checked before any key goes
  // down.
  EXPECT_THAT(d->recorder->events(), IsEmpty());
}

TEST(X11Desktop, TypesTextIncludingCharactersTheLayoutLacks) {
  DESK_OR_SKIP(d, 1024, 768);
  // Besides ASCII punctuation, the text includes characters that need more than one UTF-8 byte.
  // The recorder must receive each of them unchanged.
  const std::string text = "Hello, World! ~#{} \xc3\xa9\xe2\x82\xac \xe6\x97\xa5";  // é € 日
  EXPECT_EQ(d->run({{"action", "type"}, {"text", text}}).output(), "Typed text: " + text);
  EXPECT_EQ(d->recorder->text(), text);
}

TEST(X11Desktop, WithoutADisplayTheToolFallsBackAndExplains) {
  // Opening a display that cannot be reached throws. A tool built on the unavailable desktop still
  // offers a 1024-wide screen but answers actions with an error.
  EXPECT_THROW(platform::make_x11_desktop(":9999"), std::runtime_error);
  ComputerTool tool(platform::make_unavailable_desktop("cannot open X display :9999"),
                    std::make_unique<testing::FakeSystemInfo>("Linux"));
  std::ostringstream console;
  tool.set_console(&console);
  EXPECT_EQ(tool.target_width(), 1024);
  EXPECT_EQ(tool(Json{{"action", "cursor_position"}}).error(), "Failed to get cursor position");
}

TEST(X11Desktop, PersonMovingTheMouseBetweenTwoActionsPausesTheRun) {
  std::string why_not;
  auto d = desk(1024, 768, &why_not, /*yield_to_user=*/true);
  if (!d) GTEST_SKIP() << why_not;
  std::stop_source stop;
  // With `yield_to_user` on, the tool requests a stop on this source when it finds that someone
  // else used the computer.
  d->tool->set_stop_source(stop);
  ASSERT_EQ(d->run({{"action", "mouse_move"}, {"coordinate", {100, 100}}}).output(),
            "Mouse moved successfully to X=100, Y=100");
  // Our own actions never count as someone else's.
  EXPECT_TRUE(d->run({{"action", "left_click"}}).output());
  EXPECT_FALSE(stop.stop_requested());
  // Drops the events recorded so far, so the emptiness check below sees only what the paused call
  // might send.
  d->recorder->events();

  // Someone at the computer grabs the mouse.
  platform::Process xdotool = platform::Process::spawn(
      {.argv = {"/usr/bin/env", "DISPLAY=" + d->display, "xdotool", "mousemove", "400", "300"},
       .search_path = false});
  ASSERT_EQ(xdotool.wait(), 0);
  ASSERT_EQ(d->recorder->pointer(), std::pair(400, 300));

  // The tool answers with kPausedForUser and sends nothing. The pointer stays where the person put
  // it.
  const ToolResult paused = d->run({{"action", "left_click"}});
  EXPECT_EQ(paused, ToolResult({.error = std::string(kPausedForUser)}));
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_THAT(d->recorder->events(), IsEmpty());
  EXPECT_EQ(d->recorder->pointer(), std::pair(400, 300));
}

TEST(X11Desktop, PersonPressingAKeyBetweenTwoActionsPausesTheRun) {
  std::string why_not;
  auto d = desk(1024, 768, &why_not, /*yield_to_user=*/true);
  if (!d) GTEST_SKIP() << why_not;
  std::stop_source stop;
  d->tool->set_stop_source(stop);
  ASSERT_TRUE(d->run({{"action", "mouse_move"}, {"coordinate", {100, 100}}}).output());
  // A while without anyone's input, then our own action still goes ahead.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(d->run({{"action", "left_click"}}).output());
  EXPECT_FALSE(stop.stop_requested());
  d->recorder->events();

  // Someone types a key; the pointer stays where the agent left it.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  platform::Process xdotool = platform::Process::spawn(
      {.argv = {"/usr/bin/env", "DISPLAY=" + d->display, "xdotool", "key", "shift"},
       .search_path = false});
  ASSERT_EQ(xdotool.wait(), 0);

  const ToolResult paused = d->run({{"action", "left_click"}});
  // Key input gets its own answer, kPausedForUserInput, distinct from the one for pointer
  // movement.
  EXPECT_EQ(paused, ToolResult({.error = std::string(kPausedForUserInput)}));
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_EQ(d->recorder->pointer(), std::pair(100, 100));
}

}  // namespace
}  // namespace tavoxa
