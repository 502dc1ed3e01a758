/*
 * Tests turning a display's size in points into whole numbers and fitting a captured image to that
 * size. Sizes round to the nearest integer, and zero, tiny, negative, huge and non-finite values
 * throw invalid_argument. A capture larger than the target is shrunk so that each target pixel
 * keeps the grey of its uniform source block. A capture already at the target size passes through
 * with its buffer moved. Empty images and zero target sizes are refused.
 */
#include "tavoxa/platform/screen_capture.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tavoxa::platform {
namespace {

TEST(ScreenCaptureTest, DisplaySizeRoundsToWholePoints) {
  EXPECT_EQ(display_size_in_points(1512, 982), std::make_pair(1512, 982));
  // 1439.6 rounds to 1440 and 899.5 rounds up to 900.
  EXPECT_EQ(display_size_in_points(1439.6, 899.5), std::make_pair(1440, 900));
  // 0.4 would round to 0, so it is refused along with zero. 70000 lies beyond the accepted range,
  // and NaN and infinity fail too; each is tried as width and as height.
  for (double bad : {0.0, 0.4, -5.0, 70000.0, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(display_size_in_points(bad, 900), std::invalid_argument) << bad;
    EXPECT_THROW(display_size_in_points(1440, bad), std::invalid_argument) << bad;
  }
}

TEST(ScreenCaptureTest, RetinaCaptureShrinksToPoints) {
  // A 2x capture of a 4 x 2 point screen: each point is a 2 x 2 block of one grey.
  Image captured = Image::blank(8, 4, PixelFormat::kBgrx32);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) {
      std::uint8_t* p = captured.row(y) + x * 4;
      // The grey is 40 per point column plus 10 per point row. For example, pixel (5,3) lies in
      // point (2,1) and gets 90. Only the first three bytes are set, and the fourth byte stays as
      // blank left it.
      p[0] = p[1] = p[2] = static_cast<std::uint8_t>(40 * (x / 2) + 10 * (y / 2));
    }
  }
  const Image fitted = fit_capture(std::move(captured), 4, 2);
  ASSERT_EQ(fitted.width, 4);
  ASSERT_EQ(fitted.height, 2);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      // The step per pixel comes from the fitted image's own format, so the check holds whatever
      // format the shrink produces.
      const std::uint8_t* p = fitted.row(y) + x * bytes_per_pixel(fitted.format);
      EXPECT_EQ(p[0], 40 * x + 10 * y) << x << "," << y;
    }
  }
}

TEST(ScreenCaptureTest, CaptureOfTheRightSizeIsNotTouched) {
  Image captured = Image::blank(3, 2, PixelFormat::kBgrx32);
  captured.pixels[5] = 77;
  const std::uint8_t* data = captured.pixels.data();
  const Image fitted = fit_capture(std::move(captured), 3, 2);
  EXPECT_EQ(fitted.format, PixelFormat::kBgrx32);
  EXPECT_EQ(fitted.pixels.data(), data);  // moved, not copied or resampled
  EXPECT_EQ(fitted.pixels[5], 77);
}

TEST(ScreenCaptureTest, EmptyCaptureOrSizeIsRefused) {
  EXPECT_THROW(fit_capture(Image{}, 3, 2), std::invalid_argument);
  // An empty image and a zero target dimension both throw, whatever the image's pixel format.
  EXPECT_THROW(fit_capture(Image::blank(3, 2, PixelFormat::kRgb24), 0, 2), std::invalid_argument);
}

}  // namespace
}  // namespace tavoxa::platform
