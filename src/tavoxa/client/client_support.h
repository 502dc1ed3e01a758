// Pieces shared by the three client variants: settings lookups, the retry policy, error
// answers and the request body.
#ifndef TAVOXA_CLIENT_CLIENT_SUPPORT_H_
#define TAVOXA_CLIENT_CLIENT_SUPPORT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavoxa/client/http_transport.h"
#include "tavoxa/client/messages_client.h"

namespace tavoxa::client::detail {

// The variable's value when set and non-empty.
std::optional<std::string> env(const ClientSettings& settings, const std::string& name);
std::string home_folder(const ClientSettings& settings);
std::chrono::system_clock::time_point now(const ClientSettings& settings);
std::shared_ptr<HttpTransport> transport_of(const ClientSettings& settings);

// Whether an error answer is worth another attempt: x-should-retry decides when present,
// else 408, 409, 429 and every 5xx.
bool should_retry(const RawResponse& response);

// The wait the server asked for (retry-after-ms, else retry-after in seconds or as an
// HTTP-date), when it is above 0 and at most 60 seconds.
std::optional<std::chrono::milliseconds> requested_delay(const RawResponse& response,
                                                         std::chrono::system_clock::time_point now);

// Exponential backoff with jitter: min(0.5 s * 2^retries_made, 8 s) * (1 - 0.25 * jitter),
// jitter in [0, 1).
std::chrono::milliseconds backoff_delay(int retries_made, double jitter);

// The ApiError for an error answer, whichever of the Anthropic, AWS, Google or OAuth2 shapes
// its body has.
ApiError error_from_response(const RawResponse& response);

// Sends `request`, retrying as the official clients do; `before_attempt` runs before every
// attempt (fresh signature or token) on a request whose headers were reset to
// `request.headers`. Returns the first 2xx answer; throws as MessagesClient::create.
RawResponse send_with_retries(const ClientSettings& settings, HttpTransport& transport,
                              HttpRequest& request,
                              const std::function<void(HttpRequest&)>& before_attempt = {});

// Where the beta flags and the version travel differ between the variants; the rest of the
// body is the same.
enum class BodyShape { kDirect, kBedrock, kVertex };

// The JSON request body, written straight from the referenced conversation (no copy of it):
// max_tokens, messages, model (direct only), system, tools, then anthropic_version (Bedrock,
// Vertex) and anthropic_beta (Bedrock). Invalid UTF-8 in a text becomes U+FFFD.
std::string serialize_body(const MessageRequest& request, BodyShape shape);

// Percent-encodes every byte but A-Z a-z 0-9 - _ . ~ (and '/' when keep_slash).
std::string uri_encode(std::string_view text, bool keep_slash);

// "a,b,c".
std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace tavoxa::client::detail

#endif  // TAVOXA_CLIENT_CLIENT_SUPPORT_H_
