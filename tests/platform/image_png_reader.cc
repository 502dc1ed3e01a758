/*
 * Decodes PNG bytes into an RGB24 platform::Image with libpng's simplified API, and reads a whole
 * file into memory for that decoder.
 */
#include "platform/image_png_reader.h"

#include <png.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tavoxa::testing {

platform::Image read_png(std::string_view png) {
  png_image info{};
  info.version = PNG_IMAGE_VERSION;
  // This parses only the header, filling in width and height. Setting the format to RGB then makes
  // libpng convert any input to three 8-bit channels.
  if (!png_image_begin_read_from_memory(&info, png.data(), png.size())) {
    throw std::runtime_error(std::string("PNG: ") + info.message);
  }
  info.format = PNG_FORMAT_RGB;
  platform::Image image = platform::Image::blank(
      static_cast<int>(info.width), static_cast<int>(info.height), platform::PixelFormat::kRgb24);
  // The image's stride is passed as the row stride, so each row lands where image.row expects it.
  if (!png_image_finish_read(&info, nullptr, image.pixels.data(),
                             static_cast<png_int_32>(image.stride), nullptr)) {
    std::string message = info.message;
    png_image_free(&info);
    throw std::runtime_error("PNG: " + message);
  }
  return image;
}

platform::Image read_png_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return read_png(bytes);
}

}  // namespace tavoxa::testing
