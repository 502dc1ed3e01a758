/*
 * Checks resize against a reference area average computed in doubles, and checks PNG encoding by
 * decoding with libpng through read_png. noisy makes repeatable screen-like images from a seed,
 * and rgb reads a pixel's channels in either layout so that the two sides can be compared. resize
 * and resize_into must give identical bytes, and so must encode_png and a kept PngEncoder; the
 * kept objects carry over from case to case so that their buffers grow and shrink.
 */
#include "tavoxa/platform/image.h"

#include <cmath>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/image_png_reader.h"

namespace tavoxa::platform {
namespace {

// Random pixels with runs of flat colour, like a screen with text on it.
Image noisy(int width, int height, PixelFormat format, unsigned seed) {
  Image image = Image::blank(width, height, format);
  std::mt19937 rng(seed);
  for (auto& byte : image.pixels) {
    // About one byte in four is random and the rest are 240, giving flat runs; the same seed
    // always gives the same image.
    byte = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : 240);
  }
  return image;
}

// R, G, B of pixel (x, y) whatever the layout.
std::array<int, 3> rgb(const Image& image, int x, int y) {
  const std::uint8_t* p = image.row(y) + x * bytes_per_pixel(image.format);
  // kRgb24 is read in order; any other format is taken as blue first, so its first three bytes are
  // reversed.
  if (image.format == PixelFormat::kRgb24) return {p[0], p[1], p[2]};
  return {p[2], p[1], p[0]};
}

// The exact area average, in doubles, of the source pixels an output pixel covers.
std::array<double, 3> area_average(const Image& src, int width, int height, int ox, int oy) {
  // sx and sy are the source pixels per output pixel. Output pixel ox spans [ox*sx, (ox+1)*sx),
  // and each source column is weighted by how much of it lies inside that span. For 7 to 3, sx is
  // 7/3: output 0 spans [0, 2.33), so columns 0 and 1 weigh 1 and column 2 weighs 1/3.
  const double sx = static_cast<double>(src.width) / width;
  const double sy = static_cast<double>(src.height) / height;
  std::array<double, 3> sum{};
  double total = 0;
  for (int y = static_cast<int>(oy * sy); y < std::ceil((oy + 1) * sy); ++y) {
    const double wy = std::min<double>((oy + 1) * sy, y + 1) - std::max<double>(oy * sy, y);
    for (int x = static_cast<int>(ox * sx); x < std::ceil((ox + 1) * sx); ++x) {
      const double wx = std::min<double>((ox + 1) * sx, x + 1) - std::max<double>(ox * sx, x);
      const auto c = rgb(src, x, y);
      for (int k = 0; k < 3; ++k) sum[k] += c[k] * wx * wy;
      total += wx * wy;
    }
  }
  // Dividing by the summed weights turns the sums into an average.
  for (double& s : sum) s /= total;
  return sum;
}

TEST(Resize, AveragesTheAreaEachOutputPixelCovers) {
  struct Case {
    std::string_view name;
    int sw, sh, tw, th;
    PixelFormat format;
  };
  const Case cases[] = {
      {"exact half, BGRX", 64, 40, 32, 20, PixelFormat::kBgrx32},
      {"exact half, RGB", 64, 40, 32, 20, PixelFormat::kRgb24},
      {"1440x900 to 1280x800", 144, 90, 128, 80, PixelFormat::kBgrx32},
      {"1432x1074 to 1280x959", 1432, 1074, 1280, 959, PixelFormat::kBgrx32},
      {"odd ratio", 7, 5, 3, 2, PixelFormat::kRgb24},
      {"to one pixel", 9, 4, 1, 1, PixelFormat::kRgb24},
  };
  Image reused;  // resized into again and again, from one size to the next
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image src = noisy(c.sw, c.sh, c.format, 7);
    const Image out = resize(src, c.tw, c.th);
    resize_into(src, c.tw, c.th, reused);
    // resize_into must match resize byte for byte even though reused still holds the previous
    // case's size.
    EXPECT_EQ(reused.pixels, out.pixels);
    ASSERT_EQ(out.width, c.tw);
    ASSERT_EQ(out.height, c.th);
    ASSERT_EQ(out.format, PixelFormat::kRgb24);
    int worst = 0;
    // Steps by a fiftieth of the size, so large outputs are sampled about 50 times per axis and
    // small ones at every pixel.
    for (int y = 0; y < c.th; y += std::max(1, c.th / 50)) {
      for (int x = 0; x < c.tw; x += std::max(1, c.tw / 50)) {
        const auto want = area_average(src, c.tw, c.th, x, y);
        const auto got = rgb(out, x, y);
        for (int k = 0; k < 3; ++k) {
          worst = std::max(worst, static_cast<int>(std::lround(std::abs(got[k] - want[k]))));
        }
      }
    }
    // One level is allowed for rounding against the exact average.
    EXPECT_LE(worst, 1);
  }
}

TEST(Resize, KeepsFlatAreasExactlyFlat) {
  Image src = Image::blank(1432, 1074, PixelFormat::kBgrx32);
  // The bytes 17, 255, 1 are in BGRX order, so rgb reads 1, 255, 17.
  for (size_t i = 0; i < src.pixels.size(); i += 4) {
    src.pixels[i] = 17;
    src.pixels[i + 1] = 255;
    src.pixels[i + 2] = 1;
  }
  // 1432 to 1280 is not a whole ratio, so output pixels mix partial source pixels, yet a flat
  // input must stay exactly flat with no rounding drift.
  const Image out = resize(src, 1280, 959);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      ASSERT_EQ(rgb(out, x, y), (std::array<int, 3>{1, 255, 17})) << x << "," << y;
    }
  }
}

TEST(Resize, RefusesEmptyImagesAndSizes) {
  // An empty image and a zero target size are both refused.
  EXPECT_THROW(resize(Image{}, 10, 10), std::invalid_argument);
  EXPECT_THROW(resize(noisy(4, 4, PixelFormat::kRgb24, 1), 0, 3), std::invalid_argument);
}

TEST(EncodePng, RoundTripsThroughAnIndependentDecoder) {
  struct Case {
    std::string_view name;
    Image image;
  };
  Image flat = Image::blank(300, 200, PixelFormat::kRgb24);
  std::fill(flat.pixels.begin(), flat.pixels.end(), 99);
  Image photo = Image::blank(257, 129, PixelFormat::kRgb24);
  for (int y = 0; y < photo.height; ++y) {
    for (int x = 0; x < photo.width * 3; ++x) {
      // x counts bytes, not pixels, so each channel gets its own value.
      photo.row(y)[x] = static_cast<std::uint8_t>(x * 7 + y * 3 + (x * y) % 11);
    }
  }
  const Case cases[] = {
      {"screen-like RGB", noisy(320, 200, PixelFormat::kRgb24, 3)},
      {"screen-like BGRX", noisy(320, 200, PixelFormat::kBgrx32, 4)},
      {"flat", flat},
      {"smooth gradients", photo},
      {"one pixel", noisy(1, 1, PixelFormat::kBgrx32, 5)},
  };
  // One encoder for all, so its kept buffers go from big to small to big.
  PngEncoder encoder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string png = encode_png(c.image);
    // The kept encoder must give the same bytes as the free function.
    EXPECT_EQ(encoder.encode(c.image), png);
    const Image back = tavoxa::testing::read_png(png);
    ASSERT_EQ(back.width, c.image.width);
    ASSERT_EQ(back.height, c.image.height);
    for (int y = 0; y < back.height; ++y) {
      for (int x = 0; x < back.width; ++x) {
        ASSERT_EQ(rgb(back, x, y), rgb(c.image, x, y)) << x << "," << y;
      }
    }
  }
  // Encoding refuses an empty image just as resize does.
  EXPECT_THROW(encode_png(Image{}), std::invalid_argument);
}

TEST(EncodePng, FiltersRowsWhereThatIsSmaller) {
  // A smooth gradient compresses far better with filtering than without.
  Image gradient = Image::blank(512, 512, PixelFormat::kRgb24);
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      std::uint8_t* p = gradient.row(y) + 3 * x;
      p[0] = static_cast<std::uint8_t>(x / 2);
      p[1] = static_cast<std::uint8_t>(y / 2);
      p[2] = static_cast<std::uint8_t>((x + y) / 4);
    }
  }
  // The 512x512 RGB image has 786432 raw bytes; the 20000-byte bound expects the rows to be
  // filtered.
  EXPECT_LT(encode_png(gradient).size(), 20'000u);
}

}  // namespace
}  // namespace tavoxa::platform
