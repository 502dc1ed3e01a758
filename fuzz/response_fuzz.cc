// The model service's answers: any body, as a message or as an error answer, is either taken
// or refused with ApiError; nothing else escapes and nothing recurses without bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tavoxa/client/client_support.h"
#include "tavoxa/client/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavoxa::RawResponse response;
  response.status = size > 0 && data[0] % 2 ? 200 : 400 + (size > 0 ? data[0] % 200 : 0);
  response.headers = {{"content-type", "application/json"},
                      {"x-should-retry", size > 1 && data[1] % 2 ? "true" : "false"}};
  response.body.assign(reinterpret_cast<const char*>(data), size);

  try {
    const tavoxa::Json message = tavoxa::parse_message(response);
    if (!message.is_object() || !message.at("content").is_array()) std::abort();
    // What the loop does with an accepted message: copy it into the conversation and print it.
    const tavoxa::Json copy = message;
    (void)copy.dump(-1, ' ', false, tavoxa::Json::error_handler_t::replace);
  } catch (const tavoxa::ApiError&) {
  }

  const tavoxa::ApiError error = tavoxa::client::detail::error_from_response(response);
  if (error.message().size() > response.body.size() + 4096) std::abort();
  (void)tavoxa::client::detail::should_retry(response);
  return 0;
}
