// The UTF-8 checks and the repairing decoder agree with each other on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tavoxa/common/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::size_t invalid = tavoxa::first_invalid_utf8(bytes);
  if (invalid > bytes.size()) std::abort();
  const bool valid = invalid == bytes.size();

  const std::string repaired = tavoxa::decode_utf8_replacing(bytes);
  // The repair is valid UTF-8, leaves valid text alone, and repairs nothing twice.
  if (tavoxa::first_invalid_utf8(repaired) != repaired.size()) std::abort();
  if (valid != (repaired == bytes)) std::abort();
  if (tavoxa::decode_utf8_replacing(std::string(repaired)) != repaired) std::abort();
  // The valid prefix comes through unchanged.
  if (repaired.compare(0, invalid, bytes.substr(0, invalid)) != 0) std::abort();

  const std::size_t tail = tavoxa::incomplete_utf8_tail(bytes);
  if (tail > 3 || tail > bytes.size()) std::abort();
  if (valid && tail != 0) std::abort();

  // Every code point of the repair is one character, and there are no more than bytes.
  if (tavoxa::count_code_points(repaired) > bytes.size()) std::abort();
  return 0;
}
