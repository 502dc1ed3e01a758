/*
 * Tests ComputerTool on a FakeDesktop: how it measures the screen and scales it into a model space
 * at most 1280 pixels wide, how it validates inputs and echoes each call to the console, and what
 * each action does and answers. It also covers how desktop failures, stop requests and missing
 * permissions become error texts, how screenshots are shrunk and encoded, and how launch words in
 * typed text start applications instead of typing. Rig builds a tool whose launcher only records
 * commands, so most tests inspect the desktop log and the recorded launches. The last test uses
 * the default launcher with scripts on PATH and checks the processes it leaves.
 */
#include "tavoxa/tools/computer.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_desktop.h"
#include "fakes/fake_system_info.h"
#include "fakes/scoped_temp_dir.h"
#include "platform/image_png_reader.h"
#include "tavoxa/common/base64.h"
#include "tavoxa/platform/launch.h"
#include "tavoxa/platform/process.h"
#include "tavoxa/tools/collection.h"

namespace tavoxa {
namespace {

using ::testing::ElementsAre;
using testing::FakeDesktop;
using testing::FakeSystemInfo;
using ::testing::IsEmpty;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// One recorded launcher call: the argument list and whether the tool asked to wait for it.
struct Launch {
  std::vector<std::string> command;
  bool wait = false;
};

// A tool on a FakeDesktop of the given size, with its console captured and launches recorded.
struct Rig {
  // The 3 ms typing delay replaces the 12 ms default, so typing cases stay fast and show as "3ms"
  // in the log.
  explicit Rig(std::pair<double, double> size = {1024, 768}, std::string system = "Linux",
               ComputerToolSettings settings = {.typing_delay = std::chrono::milliseconds(3)}) {
    auto fake = std::make_unique<FakeDesktop>();
    fake->size = size;
    // The raw pointer is taken before the fake is moved into the tool, which owns it for the Rig's
    // lifetime.
    desktop = fake.get();
    // A caller's launcher is kept as given. Otherwise the recording lambda captures this, so the
    // Rig must stay where it was built. The stop token is ignored.
    if (!settings.launcher) {
      settings.launcher = [this](const std::vector<std::string>& command, bool wait,
                                 std::stop_token) {
        launches.push_back({command, wait});
        // The launch is recorded before the throw, so a failing launch still appears in launches.
        if (launch_error) throw std::runtime_error(*launch_error);
      };
    }
    tool = std::make_unique<ComputerTool>(
        std::move(fake), std::make_unique<FakeSystemInfo>(std::move(system)), std::move(settings));
    tool->set_console(&console);
  }

  ToolResult run(const Json& input) { return (*tool)(input); }

  FakeDesktop* desktop = nullptr;
  std::unique_ptr<ComputerTool> tool;
  std::ostringstream console;
  std::vector<Launch> launches;
  std::optional<std::string> launch_error;
};

// Builds a result with only the output set, for comparing successful answers.
ToolResult output(const std::string& text) { return ToolResult({.output = text}); }
// Builds a result with only the error set.
ToolResult error(const std::string& text) { return ToolResult({.error = text}); }

TEST(ComputerTool, MeasuresTheScreenOnceAndScalesWideScreensTo1280) {
  struct Case {
    double width, height;
    int target_width, target_height;
  };
  // Widths above 1280 scale to 1280 and the height is scaled by the same factor, then rounded
  // down. For example, 1366x768 gives 768*1280/1366 = 719.6, so 719, and 1512x982 gives 831.3, so
  // 831. Fractional sizes are truncated first, so 1440.7x900.9 acts as 1440x900.
  const Case cases[] = {
      {1024, 768, 1024, 768},  {1280, 800, 1280, 800},  {1366, 768, 1280, 719},
      {1440, 900, 1280, 800},  {1512, 982, 1280, 831},  {1920, 1080, 1280, 720},
      {2560, 1600, 1280, 800}, {1432, 1074, 1280, 959}, {1440.7, 900.9, 1280, 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Rig rig({c.width, c.height});
    EXPECT_EQ(rig.tool->width(), static_cast<int>(c.width));
    EXPECT_EQ(rig.tool->height(), static_cast<int>(c.height));
    EXPECT_EQ(rig.tool->target_width(), c.target_width);
    EXPECT_EQ(rig.tool->target_height(), c.target_height);
    // The factor uses the truncated width, so 1440.7 gives 1280/1440.
    EXPECT_EQ(rig.tool->scale_factor(), c.width > 1280 ? 1280.0 / static_cast<int>(c.width) : 1.0);
    // These fakes report no display number.
    EXPECT_EQ(rig.tool->display_num(), std::nullopt);
  }
}

TEST(ComputerTool, DefinitionCarriesTheModelsScreenInFixedKeyOrder) {
  Rig rig({2560, 1600});
  // The key order is fixed: name comes before type, so keys keep their insertion order. A missing
  // display number is written as null.
  EXPECT_EQ(rig.tool->to_params().dump(),
            R"({"name":"computer","type":"computer_20241022","display_width_px":1280,)"
            R"("display_height_px":800,"display_number":null})");
  ComputerToolOptions options = rig.tool->options();
  EXPECT_EQ(options.display_width_px, 1280);
  EXPECT_EQ(options.display_height_px, 800);
  EXPECT_EQ(options.display_number, std::nullopt);
}

TEST(ComputerTool, FallsBackTo1024x768WhenTheScreenCannotBeMeasured) {
  auto failing = std::make_unique<FakeDesktop>();
  // One measurement fails outright. The other reports a zero size, and both fall back to 1024x768.
  failing->size_fails = true;
  ComputerTool a(std::move(failing), std::make_unique<FakeSystemInfo>("Linux"));
  auto nonsense = std::make_unique<FakeDesktop>();
  nonsense->size = {0, 0};
  ComputerTool b(std::move(nonsense), std::make_unique<FakeSystemInfo>("Linux"));
  for (ComputerTool* tool : {&a, &b}) {
    EXPECT_EQ(tool->width(), 1024);
    EXPECT_EQ(tool->height(), 768);
    EXPECT_EQ(tool->target_width(), 1024);
    EXPECT_EQ(tool->target_height(), 768);
  }
}

TEST(ComputerTool, ScalesCoordinatesBothWaysRoundingHalvesToEven) {
  struct Case {
    std::string_view name;
    std::pair<double, double> screen;
    ScalingSource source;
    int x, y;
    std::pair<int, int> expected;
  };
  // From model to screen (API), each value is divided by the factor: 100 on a 2560 screen becomes
  // 200. From screen to model (COMPUTER), it is multiplied and halves round to even: 201*0.5 =
  // 100.5 gives 100, 403*0.5 = 201.5 gives 202, 1 gives 0 and 3 gives 2. At 1440 the factor is
  // 8/9, so API 4 gives 4.5, rounded to 4, and 12 gives 13.5, rounded to 14. Unscaled screens pass
  // values through, even off the screen.
  const Case cases[] = {
      {"2560 model to screen", {2560, 1600}, ScalingSource::API, 100, 201, {200, 402}},
      {"2560 screen to model, halves to even",
       {2560, 1600},
       ScalingSource::COMPUTER,
       201,
       403,
       {100, 202}},
      {"2560 screen to model, odd halves", {2560, 1600}, ScalingSource::COMPUTER, 1, 3, {0, 2}},
      {"1440 model to screen, 4.5 and 13.5", {1440, 900}, ScalingSource::API, 4, 12, {4, 14}},
      {"1440 screen to model", {1440, 900}, ScalingSource::COMPUTER, 1439, 899, {1279, 799}},
      {"unscaled passes through", {1024, 768}, ScalingSource::API, 1023, 767, {1023, 767}},
      {"unscaled, beyond the screen", {1024, 768}, ScalingSource::COMPUTER, 5000, 0, {5000, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.screen);
    EXPECT_EQ(rig.tool->scale_coordinates(c.source, c.x, c.y), c.expected);
  }
  Rig rig({2560, 1600});
  // 2^40 doubled does not fit the int result, so scale_coordinates throws out_of_range instead.
  EXPECT_THROW(rig.tool->scale_coordinates(ScalingSource::API, 1LL << 40, 0), std::out_of_range);
  EXPECT_EQ(to_string(ScalingSource::API), "api");
  EXPECT_EQ(to_string(ScalingSource::COMPUTER), "computer");
}

TEST(ComputerTool, RefusesBadInputsWithTheirMessagesAndTouchesNothing) {
  struct Case {
    Json input;
    std::string error;
    std::string console;
  };
  // Every case fails with "Action failed:". The console echo shows only fields that are present
  // and non-empty. A null action prints None and a null coordinate counts as missing. An empty
  // text or empty coordinate is left out of the echo yet still refused where the action takes
  // none. Values print as [100.0, 5] for 1e2, or as '1' for a string element.
  const Case cases[] = {
      {{{"action", "scroll"}}, "Invalid action: scroll", "scroll"},
      {{{"action", "middle_click"}}, "Invalid action: middle_click", "middle_click"},
      {{{"action", nullptr}}, "Invalid action: None", "None"},
      {{{"action", "mouse_move"}}, "coordinate is required for mouse_move", "mouse_move"},
      {{{"action", "left_click_drag"}, {"coordinate", nullptr}},
       "coordinate is required for left_click_drag",
       "left_click_drag"},
      {{{"action", "mouse_move"}, {"coordinate", {1, 2}}, {"text", ""}},
       "text is not accepted for mouse_move",
       "mouse_move, coordinate: [1, 2]"},
      {{{"action", "mouse_move"}, {"coordinate", Json::array()}},
       "coordinate must be a list of length 2",
       "mouse_move"},
      {{{"action", "mouse_move"}, {"coordinate", {1, 2, 3}}},
       "coordinate must be a list of length 2",
       "mouse_move, coordinate: [1, 2, 3]"},
      {{{"action", "mouse_move"}, {"coordinate", "1,2"}},
       "coordinate must be a list of length 2",
       "mouse_move, coordinate: 1,2"},
      {{{"action", "mouse_move"}, {"coordinate", Json::parse("[100.0, 50]")}},
       "coordinate must be a list of non-negative integers",
       "mouse_move, coordinate: [100.0, 50]"},
      {{{"action", "mouse_move"}, {"coordinate", Json::parse("[1e2, 5]")}},
       "coordinate must be a list of non-negative integers",
       "mouse_move, coordinate: [100.0, 5]"},
      {{{"action", "mouse_move"}, {"coordinate", {-1, 5}}},
       "coordinate must be a list of non-negative integers",
       "mouse_move, coordinate: [-1, 5]"},
      {{{"action", "mouse_move"}, {"coordinate", {"1", 5}}},
       "coordinate must be a list of non-negative integers",
       "mouse_move, coordinate: ['1', 5]"},
      // Off the screen (model space 1280 x 800): the window system would act elsewhere.
      {{{"action", "mouse_move"}, {"coordinate", {30000, 5}}},
       "coordinate [30000, 5] is outside the screen: x must be below 1280 and y below 800",
       "mouse_move, coordinate: [30000, 5]"},
      {{{"action", "left_click_drag"}, {"coordinate", {0, 800}}},
       "coordinate [0, 800] is outside the screen: x must be below 1280 and y below 800",
       "left_click_drag, coordinate: [0, 800]"},
      {{{"action", "key"}}, "text is required for key", "key"},
      {{{"action", "key"}, {"text", "a"}, {"coordinate", Json::array()}},
       "coordinate is not accepted for key",
       "key, text: a"},
      {{{"action", "type"}, {"text", 5}},
       "Parameter `text` should be a string, not a number",
       "type, text: 5"},
      {{{"action", "left_click"}, {"text", "x"}},
       "text is not accepted for left_click",
       "left_click, text: x"},
      {{{"action", "screenshot"}, {"coordinate", {1, 2}}},
       "coordinate is not accepted for screenshot",
       "screenshot, coordinate: [1, 2]"},
      {{{"action", "cursor_position"}, {"text", ""}},
       "text is not accepted for cursor_position",
       "cursor_position"},
      {{{"action", "type"}, {"text", "open"}},
       "there is no application name after \"open\"",
       "type, text: open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    // A fresh 2560x1600 rig per case puts model space at 1280x800, the bound in the off-screen
    // messages.
    Rig rig({2560, 1600});
    EXPECT_EQ(rig.run(c.input), error("Action failed: " + c.error));
    EXPECT_EQ(rig.console.str(), "### Performing action: " + c.console + "\n");
    // Refused inputs never reach the desktop or the launcher.
    EXPECT_THAT(rig.desktop->log, IsEmpty());
    EXPECT_THAT(rig.launches, IsEmpty());
  }
}

TEST(ComputerTool, MissingActionFailsBeforeAnyWorkAndIsNoToolError) {
  Rig rig;
  EXPECT_THAT(
      [&] {
        // Without an action there is nothing to validate, so an InputError is thrown instead of
        // returning a result.
        rig.run({{"text", "hi"}});
      },
      ThrowsMessage<InputError>(StrEq("computer() missing 1 required argument: 'action'")));
  // Nothing is echoed, since the action is needed before the console line is written.
  EXPECT_EQ(rig.console.str(), "");
  // Through the collection it still is not turned into a result.
  Rig other;
  std::vector<std::unique_ptr<BaseAnthropicTool>> tools;
  tools.push_back(std::move(other.tool));
  // Built straight from a vector instead of through of.
  ToolCollection collection(std::move(tools));
  // Unlike a ToolError, the InputError passes through run uncaught.
  EXPECT_THROW(collection.run("computer", Json::object()), InputError);
}

TEST(ComputerTool, CarriesOutEachActionAndAnswersWithItsText) {
  struct Case {
    Json input;
    ToolResult result;
    std::vector<std::string> log;
  };
  // On a 2560 screen model coordinates are doubled: 640,400 becomes 1280,800 and 1279,799 becomes
  // 2558,1598. JSON booleans count as 1 and 0, and unknown keys are ignored. Key names are
  // lowercased and trimmed around '+', with Return sent as enter and Cmd as ctrl on this Linux
  // rig, and a '+' key survives in ctrl++. The reply quotes the text as given. Text with a space
  // before open is typed, not launched.
  const Case cases[] = {
      {{{"action", "mouse_move"}, {"coordinate", {640, 400}}},
       output("Mouse moved successfully to X=1280, Y=800"),
       {"move 1280 800"}},
      {{{"action", "mouse_move"}, {"coordinate", {true, false}}, {"other", 1}},
       output("Mouse moved successfully to X=2, Y=0"),
       {"move 2 0"}},
      {{{"action", "mouse_move"}, {"coordinate", {1279, 799}}},
       output("Mouse moved successfully to X=2558, Y=1598"),
       {"move 2558 1598"}},
      {{{"action", "left_click_drag"}, {"coordinate", {10, 20}}},
       output("Mouse drag action completed."),
       {"down", "move 20 40", "up"}},
      {{{"action", "key"}, {"text", "Return"}},
       output("Key combination 'Return' pressed."),
       {"keys enter"}},
      {{{"action", "key"}, {"text", "ctrl+C"}},
       output("Key combination 'ctrl+C' pressed."),
       {"keys ctrl+c"}},
      {{{"action", "key"}, {"text", " Cmd + Shift + T"}},
       output("Key combination ' Cmd + Shift + T' pressed."),
       {"keys ctrl+shift+t"}},
      {{{"action", "key"}, {"text", "Page_Down"}},
       output("Key combination 'Page_Down' pressed."),
       {"keys page_down"}},
      {{{"action", "key"}, {"text", "ctrl++"}},
       output("Key combination 'ctrl++' pressed."),
       {"keys ctrl++"}},
      {{{"action", "type"}, {"text", "Hello, world"}},
       output("Typed text: Hello, world"),
       {"type Hello, world 3ms"}},
      {{{"action", "type"}, {"text", " open Safari"}},
       output("Typed text:  open Safari"),
       {"type  open Safari 3ms"}},
      {{{"action", "left_click"}, {"text", nullptr}, {"coordinate", nullptr}},
       output("Left click performed."),
       {"click left"}},
      {{{"action", "right_click"}}, output("Right click performed."), {"click right"}},
      {{{"action", "double_click"}}, output("Double click performed."), {"double"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    Rig rig({2560, 1600});
    EXPECT_EQ(rig.run(c.input), c.result);
    EXPECT_EQ(rig.desktop->log, c.log);
  }
}

TEST(ComputerTool, WritesOneConsoleLinePerInvocation) {
  // One line is written per call. The empty coordinate array and the empty text are left out of
  // the echo.
  Rig rig({2560, 1600});
  rig.run({{"action", "mouse_move"}, {"coordinate", {512, 384}}});
  rig.run({{"action", "type"}, {"text", "hi"}, {"coordinate", Json::array()}});
  rig.run({{"action", "type"}, {"text", ""}});
  EXPECT_EQ(rig.console.str(),
            "### Performing action: mouse_move, coordinate: [512, 384]\n"
            "### Performing action: type, text: hi\n"
            "### Performing action: type\n");
}

TEST(ComputerTool, TypesWithTheTwelveMillisecondPauseByDefault) {
  // Default settings leave the typing delay at 12 ms. The launcher stays empty, so Rig still
  // installs its recorder.
  Rig rig({1024, 768}, "Linux", ComputerToolSettings{});
  EXPECT_EQ(rig.run({{"action", "type"}, {"text", "abc"}}), output("Typed text: abc"));
  EXPECT_THAT(rig.desktop->log, ElementsAre("type abc 12ms"));
}

TEST(ComputerTool, ReportsThePointerInModelSpace) {
  Rig rig({2560, 1600});
  // The pointer is cut to whole pixels before scaling: 201.9 becomes 201, and 100.5 rounds to 100.
  // Likewise 403.2 becomes 403, and 201.5 rounds to 202.
  rig.desktop->pointer = {201.9, 403.2};
  EXPECT_EQ(rig.run({{"action", "cursor_position"}}), output("X=100,Y=202"));
  // A NaN position is treated like a failed query.
  rig.desktop->pointer = {std::nan(""), 3};
  EXPECT_EQ(rig.run({{"action", "cursor_position"}}), error("Failed to get cursor position"));
  rig.desktop->failing = {"pointer"};
  EXPECT_EQ(rig.run({{"action", "cursor_position"}}), error("Failed to get cursor position"));
}

TEST(ComputerTool, FacilityFailuresBecomeTheirActionsErrorTexts) {
  struct Case {
    std::string failing;
    Json input;
    std::string error;
    std::vector<std::string> log;
  };
  // Move, key and type failures carry "Action failed:", clicks carry their action name, and
  // screenshots carry their own prefix. The log shows each call was attempted.
  const Case cases[] = {
      {"move",
       {{"action", "mouse_move"}, {"coordinate", {1, 1}}},
       "Action failed: move broke",
       {"move 2 2"}},
      // A drag whose move fails still releases the button before it answers.
      {"move",
       {{"action", "left_click_drag"}, {"coordinate", {1, 1}}},
       "Action failed: move broke",
       {"down", "move 2 2", "up"}},
      {"keys", {{"action", "key"}, {"text", "a"}}, "Action failed: keys broke", {"keys a"}},
      {"type", {{"action", "type"}, {"text", "a"}}, "Action failed: type broke", {"type a 3ms"}},
      {"click", {{"action", "left_click"}}, "left_click failed: click broke", {"click left"}},
      {"click", {{"action", "right_click"}}, "right_click failed: click broke", {"click right"}},
      {"double", {{"action", "double_click"}}, "double_click failed: double broke", {"double"}},
      {"capture", {{"action", "screenshot"}}, "Screenshot failed: capture broke", {"capture"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    Rig rig({2560, 1600});
    rig.desktop->failing = {c.failing};
    EXPECT_EQ(rig.run(c.input), error(c.error));
    EXPECT_EQ(rig.desktop->log, c.log);
    // The tool stays usable.
    rig.desktop->failing.clear();
    // A failure does not leave the tool broken, so the next action succeeds.
    EXPECT_EQ(rig.run({{"action", "left_click"}}), output("Left click performed."));
  }
}

TEST(ComputerTool, StopEndsTypingBetweenCharactersAndADragWithItsButtonUp) {
  // 2,000 characters at 12 ms would take 24 s.
  Rig rig({1024, 768}, "Linux", {.typing_delay = std::chrono::milliseconds(12)});
  std::stop_source stop;
  // The tool checks this source, so the other thread's request_stop interrupts the running action.
  rig.tool->set_stop_source(stop);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const auto begin = std::chrono::steady_clock::now();
  ToolResult typed = rig.run({{"action", "type"}, {"text", std::string(2000, 'a')}});
  const auto took = std::chrono::steady_clock::now() - begin;
  stopper.join();
  // Stopping at about 200 ms keeps the run far below the 24 s a full typing run would need.
  EXPECT_LT(took, std::chrono::seconds(12));
  ASSERT_TRUE(typed.output());
  // The text typed so far still comes back as output, next to an error that counts the characters
  // typed.
  EXPECT_LT(typed.output()->size(), std::string("Typed text: ").size() + 2000);
  EXPECT_THAT(typed.error().value_or(""), ::testing::HasSubstr(kInterruptedByUser));
  EXPECT_THAT(typed.error().value_or(""), ::testing::HasSubstr(" of 2000 characters were typed."));

  // Once stopped, a drag presses nothing it does not release, and does not move.
  rig.desktop->log.clear();
  ToolResult drag = rig.run({{"action", "left_click_drag"}, {"coordinate", {5, 5}}});
  // With the stop already requested, the drag releases its button and skips the move.
  EXPECT_THAT(rig.desktop->log, ElementsAre("down", "up"));
  EXPECT_THAT(drag.error().value_or(""), ::testing::HasSubstr(kInterruptedByUser));
}

TEST(ComputerTool, MissingPermissionIsReportedBeforeTheActionAndNothingIsDone) {
  const std::string screen =
      "Action failed: Screen Recording permission is missing for Terminal, so the agent cannot "
      "see the screen. Open System Settings > Privacy & Security > Screen & System Audio "
      "Recording (Screen Recording on macOS 14), turn on Terminal (add it with + if it is not in "
      "the list), then quit and reopen "
      "Terminal. On macOS the permission belongs to the program that started the agent.";
  const std::string input =
      "Action failed: Accessibility permission is missing for Terminal, so macOS ignores the "
      "agent's clicks and key presses. Open System Settings > Privacy & Security > "
      "Accessibility, turn on Terminal (add it with + if it is not in the list), then quit and "
      "reopen Terminal. On macOS the permission "
      "belongs to the program that started the agent.";
  struct Case {
    std::set<platform::Permission> missing;
    Json input;
    std::string error;  // empty: the action goes ahead
  };
  using platform::Permission;
  const Case cases[] = {
      {{Permission::kScreenRecording}, {{"action", "screenshot"}}, screen},
      {{Permission::kAccessibility}, {{"action", "mouse_move"}, {"coordinate", {1, 1}}}, input},
      {{Permission::kAccessibility}, {{"action", "left_click_drag"}, {"coordinate", {1, 1}}}, input},
      {{Permission::kAccessibility}, {{"action", "key"}, {"text", "ctrl+c"}}, input},
      {{Permission::kAccessibility}, {{"action", "type"}, {"text", "hello"}}, input},
      {{Permission::kAccessibility}, {{"action", "left_click"}}, input},
      {{Permission::kAccessibility}, {{"action", "right_click"}}, input},
      {{Permission::kAccessibility}, {{"action", "double_click"}}, input},
      // Each action asks only for what it needs.
      {{Permission::kAccessibility}, {{"action", "screenshot"}}, ""},
      {{Permission::kScreenRecording}, {{"action", "left_click"}}, ""},
      {{Permission::kScreenRecording, Permission::kAccessibility},
       {{"action", "cursor_position"}},
       ""},
      {{Permission::kAccessibility}, {{"action", "type"}, {"text", "open Safari"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    Rig rig;
    // A small capture gives screenshot cases that go ahead something to encode.
    rig.desktop->screen = platform::Image::blank(4, 4, platform::PixelFormat::kRgb24);
    rig.desktop->missing_permissions = c.missing;
    // The holder's name is what the messages tell the user to enable.
    rig.desktop->permission_holder = "Terminal";
    const ToolResult result = rig.run(c.input);
    // Actions that need a permission that is present go ahead. cursor_position needs neither, and
    // "open Safari" launches instead of typing, so it does not need Accessibility.
    if (c.error.empty()) {
      EXPECT_FALSE(result.error()) << *result.error();
    } else {
      EXPECT_EQ(result, error(c.error));
      EXPECT_THAT(rig.desktop->log, IsEmpty());  // nothing done blind or dropped silently
    }
  }
  // Validation still comes first: a bad input is reported as such.
  Rig rig;
  rig.desktop->missing_permissions = {Permission::kAccessibility};
  EXPECT_EQ(rig.run({{"action", "mouse_move"}}),
            error("Action failed: coordinate is required for mouse_move"));
}

TEST(ComputerTool, WithoutADisplayEveryActionFailsWithTheReason) {
  // Measuring fails on this desktop, so the size falls back to 1024x768. Each action reports the
  // desktop's reason with its own prefix.
  ComputerTool tool(platform::make_unavailable_desktop("no X display is set"),
                    std::make_unique<FakeSystemInfo>("Linux"));
  std::ostringstream console;
  tool.set_console(&console);
  EXPECT_EQ(tool.width(), 1024);
  EXPECT_EQ(tool(Json{{"action", "mouse_move"}, {"coordinate", {1, 2}}}),
            error("Action failed: no X display is set"));
  EXPECT_EQ(tool(Json{{"action", "screenshot"}}), error("Screenshot failed: no X display is set"));
  EXPECT_EQ(tool(Json{{"action", "left_click"}}), error("left_click failed: no X display is set"));
}

// A BGRX screen whose left half is (200, 100, 50) and right half alternates black and white
// columns, which a 2x shrink must average to grey.
platform::Image test_screen(int width, int height) {
  platform::Image image = platform::Image::blank(width, height, platform::PixelFormat::kBgrx32);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* p = image.row(y);
    for (int x = 0; x < width; ++x, p += 4) {
      // Even columns are black and odd ones white, so any adjacent pair averages to 127.5, which
      // the test expects as 128.
      const std::uint8_t v = (x % 2 == 0) ? 0 : 255;
      const bool left = x < width / 2;
      // Bytes are stored blue, green, red, so the left half reads as (200, 100, 50) in RGB order.
      p[0] = left ? 50 : v;
      p[1] = left ? 100 : v;
      p[2] = left ? 200 : v;
    }
  }
  return image;
}

platform::Image decode_screenshot(const ToolResult& result) {
  // A screenshot answers with an image only, with no text, error or system note.
  EXPECT_FALSE(result.output());
  EXPECT_FALSE(result.error());
  EXPECT_FALSE(result.system());
  std::optional<std::string> png = base64_decode(result.base64_image().value_or(""));
  // Throwing here fails the test when the image is not valid base64.
  if (!png) throw std::runtime_error("not base64");
  return testing::read_png(*png);
}

TEST(ComputerTool, ScreenshotShrinksWideScreensAndSendsOthersAsCaptured) {
  struct Case {
    std::pair<double, double> screen;
    int capture_width, capture_height;
    int png_width, png_height;
  };
  // A 2560-wide capture is shrunk exactly in half, while 1432x1074 goes to 1280x959. Captures 1280
  // wide or narrower are encoded unchanged.
  const Case cases[] = {
      {{2560, 1600}, 2560, 1600, 1280, 800},
      {{1432, 1074}, 1432, 1074, 1280, 959},
      {{1024, 768}, 1024, 768, 1024, 768},
      // Nothing compares the capture with the measured size.
      {{1024, 768}, 640, 480, 640, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.capture_width));
    Rig rig(c.screen);
    rig.desktop->screen = test_screen(c.capture_width, c.capture_height);
    platform::Image png = decode_screenshot(rig.run({{"action", "screenshot"}}));
    ASSERT_EQ(png.width, c.png_width);
    ASSERT_EQ(png.height, c.png_height);
    // The decoded PNG has 3 bytes per pixel, and a quarter of the way across is inside the left
    // half.
    const std::uint8_t* left = png.row(png.height / 2) + 3 * (png.width / 4);
    EXPECT_THAT(std::vector<int>(left, left + 3), ElementsAre(200, 100, 50));
    // Only an exact 2x shrink averages a black and a white column into each pixel, so grey is
    // checked only then.
    if (c.capture_width == 2 * c.png_width) {
      const std::uint8_t* right = png.row(png.height / 2) + 3 * (3 * png.width / 4);
      EXPECT_THAT(std::vector<int>(right, right + 3), ElementsAre(128, 128, 128));
    }
  }
}

TEST(ComputerTool, LaunchesApplicationsInsteadOfTypingLaunchWords) {
  struct Case {
    std::string system;
    std::string text;
    std::vector<std::string> command;
    bool wait;
    std::string output;
  };
  // The launch word is matched without regard to case, and Opening also counts. On Darwin the name
  // is lowercased and passed to open -a, with wait set. On Linux and Windows it is lowercased,
  // trimmed and run directly without waiting, with calculator and files mapped to programs.
  // Everything after the word, such as "the timer at noon", becomes the command. The reply keeps
  // the original casing and spacing.
  const Case cases[] = {
      {"Darwin", "Open Safari", {"open", "-a", "safari"}, true, "Launched Safari"},
      {"Darwin",
       "open Visual Studio Code",
       {"open", "-a", "visual studio code"},
       true,
       "Launched Visual Studio Code"},
      {"Linux", "open  Notes", {"notes"}, false, "Launched  Notes"},
      {"Linux", "launch Calculator", {"gnome-calculator"}, false, "Launched Calculator"},
      {"Linux",
       "Start the timer at noon",
       {"the timer at noon"},
       false,
       "Launched the timer at noon"},
      {"Linux", "Opening files", {"nautilus"}, false, "Launched files"},
      {"Windows", "start Notepad", {"notepad"}, false, "Launched Notepad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system + ": " + c.text);
    Rig rig({1024, 768}, c.system);
    EXPECT_EQ(rig.run({{"action", "type"}, {"text", c.text}}), output(c.output));
    ASSERT_EQ(rig.launches.size(), 1u);
    EXPECT_EQ(rig.launches[0].command, c.command);
    EXPECT_EQ(rig.launches[0].wait, c.wait);
    // A launch types nothing.
    EXPECT_THAT(rig.desktop->log, IsEmpty());
  }
  Rig rig;
  // The launcher's error text is appended after the application name.
  rig.launch_error = "gnome-calculator: No such file or directory";
  EXPECT_EQ(rig.run({{"action", "type"}, {"text", "open Calculator"}}),
            error("Failed to launch Calculator: gnome-calculator: No such file or directory"));
}

// Scans /proc for zombie processes whose parent is this test process.
bool has_zombie_children() {
  const std::string parent = std::to_string(platform::current_pid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries without a readable stat line are skipped, such as non-process entries or processes
    // that have gone.
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the command may hold spaces, so read after the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == parent) return true;
  }
  return false;
}

// Polls every 10 ms, up to 200 times (about 2 s), and then checks once more.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

TEST(ComputerTool, RealLaunchesStartWithoutAShellAndLeaveNoZombies) {
  testing::ScopedTempDir dir;
  // A program named with a space and a shell character: only an argument list can run it.
  const std::filesystem::path pid_file = dir.path() / "pid";
  // The script writes its own pid and then execs sleep, so the recorded pid is the long-running
  // process.
  dir.write("slow app;", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 30\n");
  dir.write("quick", "#!/bin/sh\nexit 3\n");
  for (const char* name : {"slow app;", "quick"}) {
    // Makes both scripts executable for the owner so the launcher can run them.
    std::filesystem::permissions(dir.path() / name, std::filesystem::perms::owner_all);
  }
  // Putting the directory first on PATH lets the launcher find the scripts by bare name. The old
  // value is put back at the end.
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);

  // No settings are passed, so the default launcher starts real processes.
  ComputerTool tool(std::make_unique<FakeDesktop>(), std::make_unique<FakeSystemInfo>("Linux"));
  std::ostringstream console;
  tool.set_console(&console);
  // The call returns while the application still runs.
  EXPECT_EQ(tool(Json{{"action", "type"}, {"text", "open slow app;"}}),
            output("Launched slow app;"));
  ASSERT_TRUE(eventually([&] {
    return std::filesystem::exists(pid_file) && std::filesystem::file_size(pid_file) > 0;
  }));
  const pid_t app = std::stoi(testing::ScopedTempDir::read(pid_file));
  EXPECT_TRUE(platform::process_exists(app));
  // Its exit status does not matter, and ended applications are reaped.
  for (int i = 0; i < 5; ++i) {
    // quick exits with status 3 each time, and each launch is still reported as started.
    EXPECT_EQ(tool(Json{{"action", "type"}, {"text", "start quick"}}), output("Launched quick"));
  }
  // Killing the sleeper leaves it to be reaped, which the following check waits for.
  platform::send_signal(app, platform::sigkill());
  EXPECT_TRUE(eventually([] { return !has_zombie_children(); }));
  EXPECT_EQ(tool(Json{{"action", "type"}, {"text", "launch no-such-program-here"}}),
            error("Failed to launch no-such-program-here: no-such-program-here: No such file "
                  "or directory"));
  // The name is only spaces, so nothing is left after trimming and the launch is refused.
  EXPECT_EQ(tool(Json{{"action", "type"}, {"text", "open  "}}),
            error("Failed to launch  : no program name given"));
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace tavoxa
