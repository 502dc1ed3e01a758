// Base64: decoding any text never crashes, and whatever is encoded decodes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tavoxa/common/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto decoded = tavoxa::base64_decode(bytes)) {
    // Decoding only drops padding, so encoding what came out gives text of the same length
    // once the input is padded.
    if (tavoxa::base64_encode(*decoded).size() != (decoded->size() + 2) / 3 * 4) std::abort();
  }

  const std::string encoded = tavoxa::base64_encode(bytes);
  if (encoded.size() % 4 != 0) std::abort();
  const auto round_trip = tavoxa::base64_decode(encoded);
  if (!round_trip || *round_trip != bytes) std::abort();

  const std::string url = tavoxa::base64url_encode(bytes);
  if (url.find_first_of("+/=") != std::string::npos) std::abort();
  return 0;
}
