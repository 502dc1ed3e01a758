// Reads PNG files and streams back into images with libpng, an encoder independent of ours,
// for the tests and benchmarks.
#ifndef TAVOXA_TESTS_PLATFORM_IMAGE_PNG_READER_H_
#define TAVOXA_TESTS_PLATFORM_IMAGE_PNG_READER_H_

#include <string>
#include <string_view>

#include "tavoxa/platform/image.h"

namespace tavoxa::testing {

// Decodes any 8-bit PNG into RGB. Throws std::runtime_error with libpng's message.
platform::Image read_png(std::string_view png);
platform::Image read_png_file(const std::string& path);

}  // namespace tavoxa::testing

#endif  // TAVOXA_TESTS_PLATFORM_IMAGE_PNG_READER_H_
