#include "tavoxa/tools/computer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "tavoxa/common/base64.h"
#include "tavoxa/common/stop.h"
#include "tavoxa/common/text.h"
#include "tavoxa/platform/image.h"
#include "tavoxa/platform/launch.h"
#include "tavoxa/platform/permissions.h"
#include "tavoxa/tools/os_specific.h"

namespace tavoxa {
namespace {

// A value as the model's inputs are echoed back in texts: strings bare at the top level and
// quoted inside lists, lists as [a, b], null/true/false as None/True/False.
std::string render(const Json& value, bool nested = false) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (!nested) return text;
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.append(1, '\'').append(text).append(1, '\'');
    return quoted;
  }
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ", ";
      out += render(value[i], true);
    }
    return out + "]";
  }
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Whether a given value counts as empty for the console line: "", [], {}, 0, false.
bool is_empty(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0.0;
  return value.is_null();
}

std::string strip(std::string_view text) { return std::string(trim_ascii(text)); }

// IEEE round-to-nearest: halves go to the even neighbour (100.5 -> 100, 201.5 -> 202). Written
// out rather than left to the floating-point environment, which a host could have changed.
double round_half_even(double v) {
  if (std::fabs(v - std::trunc(v)) == 0.5) return 2.0 * std::round(v / 2.0);
  return std::round(v);
}

int to_int(double v, const char* what) {
  if (!std::isfinite(v) || v < std::numeric_limits<int>::min() ||
      v > std::numeric_limits<int>::max()) {
    throw std::out_of_range(std::string(what) + " is out of range");
  }
  return static_cast<int>(v);
}

// A coordinate element: JSON integers, and true/false as 1/0. Anything else is not one.
std::optional<std::int64_t> as_integer(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw std::out_of_range("coordinate is out of range");
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

bool starts_with_launch_word(const std::string& text) {
  const std::string low = lower_ascii(text);
  for (std::string_view word : {"open", "launch", "start"}) {
    if (low.starts_with(word)) return true;
  }
  return false;
}

}  // namespace

std::string_view to_string(ScalingSource source) {
  return source == ScalingSource::API ? "api" : "computer";
}

ComputerTool::ComputerTool()
    : ComputerTool(platform::make_default_desktop(), platform::make_default_system_info()) {}

ComputerTool::ComputerTool(std::unique_ptr<platform::DesktopAutomation> desktop,
                           std::unique_ptr<platform::SystemInfo> system,
                           ComputerToolSettings settings)
    : desktop_(std::move(desktop)), system_(std::move(system)), settings_(std::move(settings)) {
  if (!desktop_ || !system_)
    throw std::invalid_argument("ComputerTool needs a desktop and a system");
  if (!settings_.launcher) settings_.launcher = platform::launch_program;
  // Two queries, width from the first and height from the second; any failure (or a size no
  // screen has) falls back to 1024 x 768 for both.
  try {
    const double w = desktop_->screen_size().first;
    const double h = desktop_->screen_size().second;
    if (!(w >= 1 && h >= 1 && w < 1e6 && h < 1e6)) throw std::range_error("no screen size");
    width_ = static_cast<int>(w);
    height_ = static_cast<int>(h);
  } catch (const std::exception&) {
    width_ = kFallbackWidth;
    height_ = kFallbackHeight;
  }
  display_num_.reset();
  if (width_ > MAX_WIDTH) {
    // The factor first, then the height times it: 1432 x 1074 gives 959, where
    // 1074 * 1280 / 1432 would give 960.
    scale_factor_ = static_cast<double>(MAX_WIDTH) / width_;
    target_width_ = MAX_WIDTH;
    target_height_ = static_cast<int>(height_ * scale_factor_);
  } else {
    scale_factor_ = 1.0;
    target_width_ = width_;
    target_height_ = height_;
  }
}

ComputerTool::~ComputerTool() = default;

ComputerToolOptions ComputerTool::options() const {
  return ComputerToolOptions{.display_height_px = target_height_,
                             .display_width_px = target_width_,
                             .display_number = display_num_};
}

Json ComputerTool::to_params() const {
  const ComputerToolOptions o = options();
  Json params = Json::object();
  params["name"] = name;
  params["type"] = api_type;
  params["display_width_px"] = o.display_width_px;
  params["display_height_px"] = o.display_height_px;
  params["display_number"] = o.display_number ? Json(*o.display_number) : Json(nullptr);
  return params;
}

std::pair<int, int> ComputerTool::scale_coordinates(ScalingSource source, std::int64_t x,
                                                    std::int64_t y) const {
  const double x_factor = static_cast<double>(width_) / target_width_;
  const double y_factor = static_cast<double>(height_) / target_height_;
  const double fx = static_cast<double>(x);
  const double fy = static_cast<double>(y);
  if (source == ScalingSource::API) {
    return {to_int(round_half_even(fx * x_factor), "x coordinate"),
            to_int(round_half_even(fy * y_factor), "y coordinate")};
  }
  return {to_int(round_half_even(fx / x_factor), "x coordinate"),
          to_int(round_half_even(fy / y_factor), "y coordinate")};
}

ToolResult ComputerTool::operator()(const Json& input) {
  Inputs inputs(name, input);
  const Json& action_value = inputs.require("action");
  auto given = [&inputs](std::string_view key) -> const Json* {
    const Json* value = inputs.find(key);
    return value == nullptr || value->is_null() ? nullptr : value;
  };
  const Json* text = given("text");
  const Json* coordinate = given("coordinate");
  const std::string action = render(action_value);

  std::string line = "### Performing action: " + action;
  if (text != nullptr && !is_empty(*text)) line += ", text: " + render(*text);
  if (coordinate != nullptr && !is_empty(*coordinate)) {
    line += ", coordinate: " + render(*coordinate);
  }
  console() << line << '\n' << std::flush;

  try {
    // A null or non-text action matches none of the names and is refused below.
    const bool named = action_value.is_string();
    const bool drives_desktop =
        named && (action == "mouse_move" || action == "left_click_drag" || action == "key" ||
                  action == "type" || action == "left_click" || action == "right_click" ||
                  action == "double_click");
    if (drives_desktop) {
      if (std::optional<ToolResult> paused = yield_to_user()) return *paused;
    }
    struct Remember {
      ComputerTool* tool;
      bool active;
      ~Remember() {
        if (active) tool->remember_pointer();
      }
    } remember{this, drives_desktop};
    if (named && (action == "mouse_move" || action == "left_click_drag")) {
      return handle_mouse_action(action, coordinate, text);
    }
    if (named && (action == "key" || action == "type")) {
      return handle_keyboard_action(action, text, coordinate);
    }
    if (named && (action == "left_click" || action == "right_click" || action == "double_click" ||
                  action == "screenshot" || action == "cursor_position")) {
      return handle_other_action(action, text, coordinate);
    }
    throw ToolError("Invalid action: " + action);
  } catch (const std::exception& e) {
    return ToolResult({.error = std::string("Action failed: ") + e.what()});
  }
}

ToolResult ComputerTool::handle_mouse_action(const std::string& action, const Json* coordinate,
                                             const Json* text) {
  if (coordinate == nullptr) throw ToolError("coordinate is required for " + action);
  if (text != nullptr) throw ToolError("text is not accepted for " + action);
  if (!coordinate->is_array() || coordinate->size() != 2) {
    throw ToolError("coordinate must be a list of length 2");
  }
  std::int64_t xy[2];
  for (size_t i = 0; i < 2; ++i) {
    std::optional<std::int64_t> v = as_integer((*coordinate)[i]);
    if (!v || *v < 0) throw ToolError("coordinate must be a list of non-negative integers");
    xy[i] = *v;
  }
  // The window system would wrap or clamp a point off the screen and act somewhere else.
  if (xy[0] >= target_width_ || xy[1] >= target_height_) {
    throw ToolError("coordinate [" + std::to_string(xy[0]) + ", " + std::to_string(xy[1]) +
                    "] is outside the screen: x must be below " + std::to_string(target_width_) +
                    " and y below " + std::to_string(target_height_));
  }
  auto [x, y] = scale_coordinates(ScalingSource::API, xy[0], xy[1]);
  x = std::min(x, width_ - 1);
  y = std::min(y, height_ - 1);
  require(platform::Permission::kAccessibility);

  if (action == "mouse_move") {
    desktop_->move_to(x, y);
    return ToolResult({.output = "Mouse moved successfully to X=" + std::to_string(x) +
                                 ", Y=" + std::to_string(y)});
  }
  // A drag from wherever the pointer is now to (x, y); each step is done before the next. The
  // button never stays down: a stop or a failed move still releases it.
  desktop_->button_down();
  bool stopped = stop_token().stop_requested();
  if (!stopped) {
    try {
      desktop_->move_to(x, y);
    } catch (...) {
      try {
        desktop_->button_up();
      } catch (...) {
      }
      throw;
    }
  }
  desktop_->button_up();
  if (stopped) {
    return ToolResult({.error = std::string(kInterruptedByUser) +
                                " The drag did not move; the button was released."});
  }
  return ToolResult({.output = "Mouse drag action completed."});
}

ToolResult ComputerTool::handle_keyboard_action(const std::string& action, const Json* text,
                                                const Json* coordinate) {
  if (text == nullptr) throw ToolError("text is required for " + action);
  if (coordinate != nullptr) throw ToolError("coordinate is not accepted for " + action);
  const std::string& value = text_value("text", *text);

  if (action == "key") {
    const std::map<std::string, std::string> special = get_special_keys(*system_);
    std::vector<std::string> keys;
    const std::string low = lower_ascii(value);
    size_t start = 0;
    while (true) {
      const size_t plus = low.find('+', start);
      std::string piece = strip(std::string_view(low).substr(start, plus - start));
      auto it = special.find(piece);
      keys.push_back(it == special.end() ? piece : it->second);
      if (plus == std::string::npos) break;
      start = plus + 1;
    }
    require(platform::Permission::kAccessibility);
    desktop_->press_keys(keys);
    return ToolResult({.output = "Key combination '" + value + "' pressed."});
  }

  if (starts_with_launch_word(value)) return launch(value);
  require(platform::Permission::kAccessibility);
  const std::size_t typed = desktop_->type_text(value, settings_.typing_delay, stop_token());
  if (typed < value.size()) {
    return ToolResult(
        {.output = "Typed text: " + value.substr(0, typed),
         .error = std::string(kInterruptedByUser) + " " +
                  std::to_string(count_code_points(std::string_view(value).substr(0, typed))) +
                  " of " + std::to_string(count_code_points(value)) + " characters were typed."});
  }
  return ToolResult({.output = "Typed text: " + value});
}

ToolResult ComputerTool::launch(const std::string& text) {
  const size_t space = text.find(' ');
  if (space == std::string::npos) {
    throw ToolError("there is no application name after \"" + text + "\"");
  }
  // Everything after the first space, as written: "open  Notes" launches " Notes".
  const std::string app_name = text.substr(space + 1);
  const std::vector<std::string> command = get_app_command(app_name, *system_);
  // macOS `open` returns once the application has been asked to start; elsewhere the command
  // is the application itself, which would hold the call until the user closes it.
  const bool wait = lower_ascii(system_->system_name()) == "darwin";
  try {
    settings_.launcher(command, wait, stop_token());
  } catch (const StoppedError&) {
    return ToolResult({.error = std::string(kInterruptedByUser) + " The launch of " + app_name +
                                " was abandoned."});
  } catch (const std::exception& e) {
    return ToolResult({.error = "Failed to launch " + app_name + ": " + e.what()});
  }
  return ToolResult({.output = "Launched " + app_name});
}

std::optional<ToolResult> ComputerTool::yield_to_user() {
  if (!settings_.yield_to_user || !last_pointer_) return std::nullopt;
  std::pair<double, double> now;
  try {
    now = desktop_->pointer_position();
  } catch (const std::exception&) {
    return std::nullopt;  // no position to compare: the action goes ahead
  }
  // A pixel or two of difference is rounding between the backend's units, not a person.
  constexpr double kSlack = 2.0;
  if (std::fabs(now.first - last_pointer_->first) > kSlack ||
      std::fabs(now.second - last_pointer_->second) > kSlack) {
    last_pointer_.reset();
    request_stop();
    return ToolResult({.error = std::string(kPausedForUser)});
  }
  // Any input after the end of our last action (keys included) shows as an idle time shorter
  // than the time since then. The margin covers events of ours still being delivered.
  if (last_action_end_) {
    if (const auto idle = desktop_->time_since_input()) {
      constexpr auto kMargin = std::chrono::milliseconds(150);
      const auto since_ours = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - *last_action_end_);
      if (*idle + kMargin < since_ours) {
        last_pointer_.reset();
        request_stop();
        return ToolResult({.error = std::string(kPausedForUserInput)});
      }
    }
  }
  return std::nullopt;
}

void ComputerTool::remember_pointer() {
  if (!settings_.yield_to_user) return;
  try {
    last_pointer_ = desktop_->pointer_position();
  } catch (const std::exception&) {
    last_pointer_.reset();
  }
  last_action_end_ = std::chrono::steady_clock::now();
}

ToolResult ComputerTool::handle_other_action(const std::string& action, const Json* text,
                                             const Json* coordinate) {
  if (text != nullptr) throw ToolError("text is not accepted for " + action);
  if (coordinate != nullptr) throw ToolError("coordinate is not accepted for " + action);

  if (action == "screenshot") {
    require(platform::Permission::kScreenRecording);
    return screenshot();
  }
  if (action == "cursor_position") {
    try {
      const auto [px, py] = desktop_->pointer_position();
      const auto [x, y] =
          scale_coordinates(ScalingSource::COMPUTER, to_int(std::trunc(px), "pointer x"),
                            to_int(std::trunc(py), "pointer y"));
      return ToolResult({.output = "X=" + std::to_string(x) + ",Y=" + std::to_string(y)});
    } catch (const std::exception&) {
      return ToolResult({.error = "Failed to get cursor position"});
    }
  }
  require(platform::Permission::kAccessibility);
  try {
    if (action == "left_click") {
      desktop_->click("left");
      return ToolResult({.output = "Left click performed."});
    }
    if (action == "right_click") {
      desktop_->click("right");
      return ToolResult({.output = "Right click performed."});
    }
    desktop_->double_click();
    return ToolResult({.output = "Double click performed."});
  } catch (const std::exception& e) {
    return ToolResult({.error = action + " failed: " + e.what()});
  }
}

void ComputerTool::require(platform::Permission permission) {
  const platform::PermissionState state = desktop_->permission(permission);
  if (!state.granted) {
    throw std::runtime_error(platform::missing_permission_message(permission, state.holder));
  }
}

ToolResult ComputerTool::screenshot() {
  try {
    const platform::Image image = desktop_->capture();
    std::string png;
    if (scale_factor_ < 1.0) {
      platform::resize_into(image, target_width_, target_height_, resized_);
      png = encoder_.encode(resized_);
    } else {
      png = encoder_.encode(image);
    }
    return ToolResult({.base64_image = base64_encode(png)});
  } catch (const std::exception& e) {
    return ToolResult({.error = std::string("Screenshot failed: ") + e.what()});
  }
}

}  // namespace tavoxa
