/*
 * Provides the Anthropic-backed MessagesClient, which the factory at the bottom returns behind the
 * interface. Each create call checks the key, builds a JSON POST to the messages endpoint with
 * version, key and optional beta headers, and sends it through the settings' transport with
 * retries.
 */
#include "tavoxa/client/client_support.h"
#include "tavoxa/client/messages_client.h"

namespace tavoxa::client {
namespace {

class AnthropicClient final : public MessagesClient {
 public:
  AnthropicClient(std::string api_key, ClientSettings settings)
      : api_key_(std::move(api_key)), settings_(std::move(settings)) {}

  RawResponse create(const MessageRequest& request) override {
    // The key is checked on each call, so an empty key fails before any URL, body or transport is
    // built.
    if (api_key_.empty()) {
      throw CredentialsError("no API key was given for the anthropic provider");
    }
    // Trailing slashes are stripped so the fixed path joins with exactly one slash, even when the
    // base ends in several.
    std::string base =
        detail::env(settings_, "ANTHROPIC_BASE_URL").value_or("https://api.anthropic.com");
    while (!base.empty() && base.back() == '/') base.pop_back();
    HttpRequest http{.url = base + "/v1/messages?beta=true",
                     .headers = {{"accept", "application/json"},
                                 {"content-type", "application/json"},
                                 {"anthropic-version", "2023-06-01"},
                                 {"x-api-key", api_key_}},
                     .body = detail::serialize_body(request, detail::BodyShape::kDirect)};
    // The beta header is sent only when betas exist, comma-joined, so {"a","b"} becomes "a,b".
    if (!request.betas.empty()) {
      http.headers.emplace_back("anthropic-beta", detail::join(request.betas, ","));
    }
    http.stop = request.stop;
    auto transport = detail::transport_of(settings_);
    return detail::send_with_retries(settings_, *transport, http);
  }

 private:
  std::string api_key_;
  ClientSettings settings_;
};

}  // namespace

std::unique_ptr<MessagesClient> make_anthropic_client(std::string api_key,
                                                      ClientSettings settings) {
  return std::make_unique<AnthropicClient>(std::move(api_key), std::move(settings));
}

}  // namespace tavoxa::client
