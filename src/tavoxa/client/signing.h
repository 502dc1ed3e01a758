// AWS Signature Version 4 for the Bedrock requests, computed with OpenSSL.
#ifndef TAVOXA_CLIENT_SIGNING_H_
#define TAVOXA_CLIENT_SIGNING_H_

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavoxa::client {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  // Empty for long-term keys.
  std::string session_token;
};

// What is signed. Every header listed is signed; the caller lists exactly the headers it
// sends (host and x-amz-date included, x-amz-security-token when there is a session token).
struct SigV4Request {
  std::string method;
  // The path exactly as sent on the wire (already percent-encoded where it needs to be).
  std::string path;
  // The query string without '?', as sent; empty for none.
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;
};

struct SigV4Result {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
  // The Authorization header value.
  std::string authorization;
};

// Signs `request` for `region` and `service` at `amz_date` ("YYYYMMDDTHHMMSSZ").
// The canonical URI is the wire path with dot and empty segments removed, encoded once more.
SigV4Result sign_v4(const SigV4Request& request, const AwsCredentials& credentials,
                    std::string_view region, std::string_view service, std::string_view amz_date);

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string amz_date(std::chrono::system_clock::time_point time);

// Lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace tavoxa::client

#endif  // TAVOXA_CLIENT_SIGNING_H_
