// The one seam between the model-service client and the network: send a request, get the raw
// answer. The real one is libcurl (curl_transport.h); tests use a recording fake.
#ifndef TAVOXA_CLIENT_HTTP_TRANSPORT_H_
#define TAVOXA_CLIENT_HTTP_TRANSPORT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "tavoxa/client/records.h"

namespace tavoxa::client {

struct HttpRequest {
  std::string method = "POST";
  // Absolute http(s) URL; the path is sent exactly as written (nothing is re-escaped).
  std::string url;
  // Sent in this order, exactly these (the transport adds no header that signing could miss,
  // apart from Host, Content-Length and the transfer framing).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The whole exchange, connect included, must end within `timeout`.
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  // A transfer during which no byte moves for this long, while the request is being sent or
  // the answer is arriving, is aborted. The wait for the answer's first byte is not a stall.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // The longest answer body read. A message answer is a few hundred KB at most.
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // A stop request aborts the transfer at once.
  std::stop_token stop;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends one request and returns whatever status came back (errors included).
  // Throws ApiError(0, "connection_error", ...) when no answer arrived (refused, dropped,
  // unreadable), ApiError(0, "response_too_large", ...) when the body passed max_body_bytes,
  // TimeoutError when a time limit passed or the transfer stalled, StoppedError when
  // `stop` was requested, and std::invalid_argument for a URL that is not http(s).
  // May be called from any thread; one call at a time per transport.
  virtual RawResponse send(const HttpRequest& request) = 0;
};

}  // namespace tavoxa::client

#endif  // TAVOXA_CLIENT_HTTP_TRANSPORT_H_
