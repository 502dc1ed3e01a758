// Images in memory and the screenshot image path: exact-size shrinking and PNG encoding.
#ifndef TAVOXA_PLATFORM_IMAGE_H_
#define TAVOXA_PLATFORM_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavoxa::platform {

// How the bytes of one pixel are laid out.
enum class PixelFormat {
  kRgb24,   // R, G, B
  kBgrx32,  // B, G, R, unused: the layout of a 24-bit-depth X11 or CoreGraphics capture
};

inline constexpr int bytes_per_pixel(PixelFormat format) {
  return format == PixelFormat::kRgb24 ? 3 : 4;
}

// A packed image: `height` rows of `stride` bytes, the first width * bytes_per_pixel of which
// are pixels. Move-friendly value type.
struct Image {
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  PixelFormat format = PixelFormat::kRgb24;
  std::vector<std::uint8_t> pixels;

  // An image of the given size, rows packed, pixels zeroed.
  static Image blank(int width, int height, PixelFormat format);
  const std::uint8_t* row(int y) const { return pixels.data() + stride * y; }
  std::uint8_t* row(int y) { return pixels.data() + stride * y; }
};

// Shrinks (or stretches) `source` to exactly width x height, as RGB. Each output pixel is the
// area-weighted average of the source pixels it covers (a box filter scaled to the ratio):
// screen text stays crisp without the ringing of bicubic or Lanczos kernels, and flat areas
// stay flat, which also keeps the PNG small. An exact 2x shrink takes a fused fast path.
// Throws std::invalid_argument for an empty source or a non-positive target size.
Image resize(const Image& source, int width, int height);
// The same into `out`, reusing its pixel storage: a stream of screenshots then does not map
// fresh memory for each one.
void resize_into(const Image& source, int width, int height, Image& out);

// Encodes `image` as PNG (8-bit RGB, no interlace), optimised for size: a sample of bands is
// compressed unfiltered and with per-row adaptive filtering, and the whole image is then
// deflated (libdeflate, level 6) the way that did better. Single-threaded.
// Throws std::invalid_argument for an empty image, std::runtime_error if compression fails.
std::string encode_png(const Image& image);

// encode_png that keeps its work buffers and compressor between images (a few MB for a
// 1280-wide screen), for whoever encodes a stream of screenshots. Not thread-safe: one
// encoder per thread at a time.
class PngEncoder final {
 public:
  PngEncoder();
  ~PngEncoder();
  PngEncoder(PngEncoder&&) noexcept;
  PngEncoder& operator=(PngEncoder&&) noexcept;

  // As encode_png.
  std::string encode(const Image& image);

 private:
  struct Buffers;
  std::unique_ptr<Buffers> buffers_;
};

}  // namespace tavoxa::platform

#endif  // TAVOXA_PLATFORM_IMAGE_H_
