// The "computer" tool: pointer, buttons, keys, typing, launching applications, the pointer
// position and screenshots, with coordinates scaled between the model's view of the screen
// (never wider than MAX_WIDTH) and the real screen.
#ifndef TAVOXA_TOOLS_COMPUTER_H_
#define TAVOXA_TOOLS_COMPUTER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "tavoxa/platform/desktop.h"
#include "tavoxa/platform/system.h"
#include "tavoxa/tools/base.h"

namespace tavoxa {

// The space a pair of coordinates comes from.
enum class ScalingSource {
  COMPUTER,  // "computer": screen space
  API,       // "api": model space
};

// "computer" or "api".
std::string_view to_string(ScalingSource source);

// The screen as the model sees it; the record behind the definition's display fields.
struct ComputerToolOptions {
  int display_height_px = 0;
  int display_width_px = 0;
  std::optional<int> display_number;
};

// Starts an application: the command (program first), whether to wait until it exits, and the
// run's stop token (a wait ends when it is requested, with StoppedError).
// Throws std::exception with the reason when the program cannot be started.
using AppLauncher =
    std::function<void(const std::vector<std::string>& command, bool wait, std::stop_token stop)>;

// What the computer tool answers, and how it stops the run, when the person at the computer
// moved the pointer away from where the agent last left it.
inline constexpr std::string_view kPausedForUser =
    "Paused: the mouse was moved by someone at this computer";
// The same when the pointer stayed where it was but a key or a button was pressed.
inline constexpr std::string_view kPausedForUserInput =
    "Paused: a key or button was pressed by someone at this computer";

// What tests replace; production uses the defaults.
struct ComputerToolSettings {
  // The pause between typed characters.
  std::chrono::milliseconds typing_delay{12};
  // Empty: platform::launch_program.
  AppLauncher launcher;
  // Yield to the person at the computer: before each action that drives the desktop, the
  // pointer is compared with where the last action left it; when someone moved it, the action
  // is not done, the answer is kPausedForUser and the tool requests the run's stop.
  bool yield_to_user = false;
};

class ComputerTool final : public BaseAnthropicTool {
 public:
  static constexpr std::string_view name = "computer";
  static constexpr std::string_view api_type = "computer_20241022";
  static constexpr int MAX_WIDTH = 1280;
  static constexpr int TYPING_DELAY_MS = 12;
  static constexpr int kFallbackWidth = 1024;
  static constexpr int kFallbackHeight = 768;

  // The desktop of this machine. Measures the screen once; never throws (an unreachable
  // display gives the 1024 x 768 fallback and actions that fail with a clear message).
  ComputerTool();
  // The given desktop and system (both required). Measures the screen once, on this thread.
  ComputerTool(std::unique_ptr<platform::DesktopAutomation> desktop,
               std::unique_ptr<platform::SystemInfo> system, ComputerToolSettings settings = {});
  ~ComputerTool() override;

  // Inputs: "action" (required), "text", "coordinate" (absent or null = not given); others
  // ignored. Writes one console line, then answers with exactly one of output, error or
  // base64_image. Never throws ToolError: every failure after the console line becomes
  // "Action failed: {e}" or the action's own error text. Throws InputError, before anything
  // else, when "action" is missing or the input is not an object.
  ToolResult operator()(const Json& input) override;

  // {"name", "type", "display_width_px", "display_height_px", "display_number": null}.
  Json to_params() const override;
  ComputerToolOptions options() const;

  // The three dispatch groups; `coordinate` and `text` are nullptr when not given. They throw
  // ToolError for refused inputs and pass other failures on.
  ToolResult handle_mouse_action(const std::string& action, const Json* coordinate,
                                 const Json* text);
  ToolResult handle_keyboard_action(const std::string& action, const Json* text,
                                    const Json* coordinate);
  ToolResult handle_other_action(const std::string& action, const Json* text,
                                 const Json* coordinate);

  // Captures the screen, shrinks it to the model's size when the screen is wider than
  // MAX_WIDTH, and answers with the PNG as base64 only, or the error "Screenshot failed: {e}".
  ToolResult screenshot();

  // Model space -> screen space (API) or back (COMPUTER), rounding halves to even.
  // Throws std::out_of_range when a result does not fit an int.
  std::pair<int, int> scale_coordinates(ScalingSource source, std::int64_t x, std::int64_t y) const;

  int width() const { return width_; }
  int height() const { return height_; }
  double scale_factor() const { return scale_factor_; }
  int target_width() const { return target_width_; }
  int target_height() const { return target_height_; }
  std::optional<int> display_num() const { return display_num_; }

 private:
  ToolResult launch(const std::string& text);
  // The kPausedForUser answer when the person moved the pointer since the last action.
  std::optional<ToolResult> yield_to_user();
  // Remembers where the pointer is after an action of the agent.
  void remember_pointer();
  // Throws std::runtime_error with the text that tells the person what to grant when the
  // desktop lacks `permission` (macOS asks the person for each); checked before every action
  // that needs one, so nothing is done blind or dropped silently.
  void require(platform::Permission permission);

  std::unique_ptr<platform::DesktopAutomation> desktop_;
  std::unique_ptr<platform::SystemInfo> system_;
  ComputerToolSettings settings_;
  int width_ = kFallbackWidth;
  int height_ = kFallbackHeight;
  std::optional<int> display_num_;
  double scale_factor_ = 1.0;
  int target_width_ = kFallbackWidth;
  int target_height_ = kFallbackHeight;
  // Reused by every screenshot of this tool.
  platform::Image resized_;
  platform::PngEncoder encoder_;
  // Where the pointer was after the agent's last desktop action (yield_to_user only).
  std::optional<std::pair<double, double>> last_pointer_;
  // When the agent's last desktop action ended (yield_to_user only).
  std::optional<std::chrono::steady_clock::time_point> last_action_end_;
};

}  // namespace tavoxa

#endif  // TAVOXA_TOOLS_COMPUTER_H_
