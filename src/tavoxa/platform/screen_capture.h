// Screen captures in screen units: pointer positions and the screen size are in points on
// macOS, while a Retina display captures at two (or more) pixels per point.
#ifndef TAVOXA_PLATFORM_SCREEN_CAPTURE_H_
#define TAVOXA_PLATFORM_SCREEN_CAPTURE_H_

#include <utility>

#include "tavoxa/platform/image.h"

namespace tavoxa::platform {

// The whole-pixel size of a display that measures `width` x `height` points: each side
// rounded to the nearest integer (halves away from zero). Throws std::invalid_argument when a
// side is not finite or rounds below 1 or above 65535, which no display measures.
std::pair<int, int> display_size_in_points(double width, double height);

// `captured` brought to exactly width x height: returned unchanged (moved, not copied) when it
// has that size already, else resized with resize() (an area average, so a 2x Retina capture
// becomes one pixel per point without blurring text). Throws std::invalid_argument for an
// empty capture or a non-positive size.
Image fit_capture(Image captured, int width, int height);

}  // namespace tavoxa::platform

#endif  // TAVOXA_PLATFORM_SCREEN_CAPTURE_H_
