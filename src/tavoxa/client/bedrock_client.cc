/*
 * Sends one Messages request to the Bedrock invoke route, signed with AWS Signature Version 4.
 * Each call resolves credentials, region and endpoint afresh and builds the Bedrock-shaped body
 * once. It then hands the request to send_with_retries, whose per-attempt hook signs the same
 * path, host and body again with the current time.
 */
#include <algorithm>
#include <cctype>

#include "tavoxa/client/aws_config.h"
#include "tavoxa/client/client_support.h"
#include "tavoxa/client/messages_client.h"
#include "tavoxa/client/signing.h"
#include "tavoxa/common/text.h"

namespace tavoxa::client {
namespace {

// The endpoint URL split three ways: origin is what the request connects to, host is what gets
// signed and sent, and path_prefix goes before /model/.
struct Endpoint {
  std::string origin;  // scheme://host[:port] as given
  std::string host;    // what the Host header says: lower-case, port only when not default
  std::string path_prefix;
};

Endpoint split_endpoint(const std::string& url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) {
    throw CredentialsError("the Bedrock endpoint URL has no scheme: " + url);
  }
  std::string scheme = url.substr(0, scheme_end);
  size_t host_begin = scheme_end + 3;
  size_t path_begin = url.find('/', host_begin);
  std::string authority = url.substr(host_begin, path_begin - host_begin);
  authority = lower_ascii(authority);
  if ((scheme == "https" && authority.ends_with(":443")) ||
      (scheme == "http" && authority.ends_with(":80"))) {
    authority.erase(authority.rfind(':'));
  }
  return {.origin = url.substr(0, path_begin),
          .host = authority,
          .path_prefix = path_begin == std::string::npos ? "" : url.substr(path_begin)};
}

class BedrockClient final : public MessagesClient {
 public:
  explicit BedrockClient(ClientSettings settings) : settings_(std::move(settings)) {}

  // The lookups and the split can throw CredentialsError here, before anything is sent.
  RawResponse create(const MessageRequest& request) override {
    const AwsCredentials credentials = find_aws_credentials(settings_);
    const std::string region = find_aws_region(settings_);
    const Endpoint endpoint = split_endpoint(bedrock_endpoint(settings_, region));
    // The model id is escaped as the AWS SDKs escape a path label (':' -> %3A, '/' -> %2F);
    // the signature is computed over exactly this path.
    const std::string path =
        endpoint.path_prefix + "/model/" + detail::uri_encode(request.model, false) + "/invoke";
    HttpRequest http{
        .url = endpoint.origin + path,
        .headers = {{"accept", "application/json"}, {"content-type", "application/json"}},
        .body = detail::serialize_body(request, detail::BodyShape::kBedrock)};
    http.stop = request.stop;
    auto transport = detail::transport_of(settings_);
    return detail::send_with_retries(settings_, *transport, http, [&](HttpRequest& attempt) {
      // Signed afresh for every attempt: the signature carries the time.
      const std::string date = amz_date(detail::now(settings_));
      // These must match what the request actually carries, since the server recomputes the
      // signature from them; accept is sent but not signed.
      std::vector<std::pair<std::string, std::string>> signed_headers = {
          {"content-type", "application/json"}, {"host", endpoint.host}, {"x-amz-date", date}};
      if (!credentials.session_token.empty()) {
        signed_headers.emplace_back("x-amz-security-token", credentials.session_token);
      }
      SigV4Result signature =
          sign_v4({.method = "POST", .path = path, .headers = signed_headers, .body = attempt.body},
                  credentials, region, "bedrock", date);
      // Appended to headers that send_with_retries reset before this hook ran, so a retry never
      // carries an earlier attempt's signature as well.
      attempt.headers.emplace_back("host", endpoint.host);
      attempt.headers.emplace_back("x-amz-date", date);
      if (!credentials.session_token.empty()) {
        attempt.headers.emplace_back("x-amz-security-token", credentials.session_token);
      }
      attempt.headers.emplace_back("authorization", signature.authorization);
    });
  }

 private:
  ClientSettings settings_;
};

}  // namespace

std::unique_ptr<MessagesClient> make_bedrock_client(ClientSettings settings) {
  return std::make_unique<BedrockClient>(std::move(settings));
}

}  // namespace tavoxa::client
