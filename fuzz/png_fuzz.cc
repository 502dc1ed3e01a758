// The screenshot image path on random images: shrinking to any size and PNG encoding, checked
// by decoding the PNG again with libpng.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "platform/image_png_reader.h"
#include "tavoxa/platform/image.h"

using tavoxa::platform::Image;
using tavoxa::platform::PixelFormat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const int width = input.ConsumeIntegralInRange(1, 96);
  const int height = input.ConsumeIntegralInRange(1, 96);
  const PixelFormat format = input.ConsumeBool() ? PixelFormat::kBgrx32 : PixelFormat::kRgb24;
  const int target_width = input.ConsumeIntegralInRange(1, 128);
  const int target_height = input.ConsumeIntegralInRange(1, 128);
  const bool padded = input.ConsumeBool();

  Image image;
  image.width = width;
  image.height = height;
  image.format = format;
  image.stride = static_cast<std::size_t>(width) * bytes_per_pixel(format) + (padded ? 5 : 0);
  image.pixels.resize(image.stride * static_cast<std::size_t>(height));
  // The pixels: the rest of the input, repeated (random noise and flat areas alike).
  const std::string fill = input.ConsumeRemainingBytesAsString();
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = fill.empty() ? 0 : static_cast<std::uint8_t>(fill[i % fill.size()]);
  }

  // One encoder for every input, as the computer tool keeps one for its screenshots.
  static tavoxa::platform::PngEncoder encoder;
  const Image same = tavoxa::testing::read_png(encoder.encode(image));
  if (same.width != width || same.height != height) std::abort();
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = image.row(y);
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* px = row + static_cast<std::size_t>(x) * bytes_per_pixel(format);
      const std::uint8_t* out = same.row(y) + static_cast<std::size_t>(x) * 3;
      const bool bgr = format == PixelFormat::kBgrx32;
      if (out[0] != px[bgr ? 2 : 0] || out[1] != px[1] || out[2] != px[bgr ? 0 : 2]) std::abort();
    }
  }

  const Image resized = tavoxa::platform::resize(image, target_width, target_height);
  const Image shrunk = tavoxa::testing::read_png(encoder.encode(resized));
  if (shrunk.width != target_width || shrunk.height != target_height) std::abort();
  return 0;
}
