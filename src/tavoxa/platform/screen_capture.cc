/*
 * Converts a display's reported point size into whole pixels and brings a capture to an exact
 * size, resizing only when its size differs.
 */
#include "tavoxa/platform/screen_capture.h"

#include <cmath>
#include <stdexcept>

namespace tavoxa::platform {

std::pair<int, int> display_size_in_points(double width, double height) {
  auto side = [](double value) {
    const double rounded = std::round(value);
    // NaN and infinity fail isfinite. 1439.5 rounds to 1440, and 0.4 rounds to 0, which is
    // refused.
    if (!std::isfinite(value) || rounded < 1 || rounded > 65535) {
      throw std::invalid_argument("the display reports no usable size");
    }
    return static_cast<int>(rounded);
  };
  return {side(width), side(height)};
}

Image fit_capture(Image captured, int width, int height) {
  if (captured.width <= 0 || captured.height <= 0 || captured.pixels.empty()) {
    throw std::invalid_argument("the capture is empty");
  }
  if (width <= 0 || height <= 0) throw std::invalid_argument("no size to fit the capture to");
  if (captured.width == width && captured.height == height) return captured;
  return resize(captured, width, height);
}

}  // namespace tavoxa::platform
