// The model-service client: one request to the beta Messages endpoint, directly with an API
// key, through AWS Bedrock (InvokeModel, SigV4) or through Google Vertex AI (rawPredict,
// OAuth2 bearer token), with the retry policy of the official clients.
#ifndef TAVOXA_CLIENT_MESSAGES_CLIENT_H_
#define TAVOXA_CLIENT_MESSAGES_CLIENT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "tavoxa/client/http_transport.h"
#include "tavoxa/client/records.h"

namespace tavoxa::client {

// The fields of one request. Held by reference: the conversation is serialised straight into
// the request body and never copied.
struct MessageRequest {
  int max_tokens = 4096;
  const Json& messages;
  const std::string& model;
  const std::string& system;
  const Json& tools;
  std::vector<std::string> betas;
  // A stop request aborts the transfer under way and every retry after it (StoppedError).
  std::stop_token stop = {};
};

// Where a client finds what it needs. Every member has a production default, so a
// default-constructed ClientSettings is the real thing.
struct ClientSettings {
  // Null: a new libcurl transport for each client.
  std::shared_ptr<HttpTransport> transport;
  // Looks up an environment variable; null: the process environment.
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  // The user's home folder for ~/.aws and ~/.config/gcloud; empty: the real one.
  std::string home;
  // Retries after the first attempt, for connection failures, 408, 409, 429 and 5xx.
  int max_retries = 2;
  // Time limit of one attempt.
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
  // Waits between attempts; null: std::this_thread::sleep_for.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The wall clock (signing dates, token expiry, HTTP-date retry-after); null: system_clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

class MessagesClient {
 public:
  virtual ~MessagesClient() = default;
  // Sends the request and returns the raw response of the first successful (2xx) attempt.
  // Throws ApiError carrying the status, the service's error type and message for an error
  // answer that is not retried or is the last attempt; ApiError(0, "connection_error") when
  // the service could not be reached; TimeoutError when the last attempt timed out;
  // CredentialsError when the Bedrock or Vertex variant finds no usable credentials, region or
  // project; StoppedError when request.stop was requested. Not thread-safe.
  virtual RawResponse create(const MessageRequest& request) = 0;
};

// Direct: POST {ANTHROPIC_BASE_URL or https://api.anthropic.com}/v1/messages?beta=true with
// x-api-key and anthropic-version; the betas travel in the anthropic-beta header.
std::unique_ptr<MessagesClient> make_anthropic_client(std::string api_key,
                                                      ClientSettings settings = {});
// Bedrock: InvokeModel in the region found the way AWS tools find it, signed with the default
// credential chain (environment, AWS_PROFILE, shared credentials and config files).
std::unique_ptr<MessagesClient> make_bedrock_client(ClientSettings settings = {});
// Vertex: rawPredict for ANTHROPIC_VERTEX_PROJECT_ID in CLOUD_ML_REGION with an access token
// from Application Default Credentials (cached process-wide until shortly before expiry).
std::unique_ptr<MessagesClient> make_vertex_client(ClientSettings settings = {});

}  // namespace tavoxa::client

#endif  // TAVOXA_CLIENT_MESSAGES_CLIENT_H_
