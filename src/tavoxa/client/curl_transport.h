// HttpTransport over libcurl.
#ifndef TAVOXA_CLIENT_CURL_TRANSPORT_H_
#define TAVOXA_CLIENT_CURL_TRANSPORT_H_

#include <memory>

#include "tavoxa/client/http_transport.h"

namespace tavoxa::client {

// A transport with its own curl handle. Proxies come from the usual environment variables
// (libcurl's own handling); TLS peers are verified against the system store.
std::unique_ptr<HttpTransport> make_curl_transport();

}  // namespace tavoxa::client

#endif  // TAVOXA_CLIENT_CURL_TRANSPORT_H_
