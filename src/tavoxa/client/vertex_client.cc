/*
 * Sends a Messages request to Vertex AI's rawPredict endpoint. Each create call resolves region,
 * credentials and project afresh, then builds the URL from escaped segments. It hands the request
 * to detail::send_with_retries with a callback that adds the bearer token from
 * google_access_token. That function's process-wide cache spares repeated calls a refetch.
 */
#include "tavoxa/client/client_support.h"
#include "tavoxa/client/google_auth.h"
#include "tavoxa/client/messages_client.h"

namespace tavoxa::client {
namespace {

// Path segments from the caller are escaped so they cannot reshape the URL; '@' stays, as
// Vertex model names carry it.
std::string path_segment(const std::string& text) {
  // Any %40 in the encoded text is turned back into '@' and the index skips its two hex digits;
  // all other encoded output passes through unchanged.
  std::string encoded = detail::uri_encode(text, false);
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded.compare(i, 3, "%40") == 0) {
      out += '@';
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

class VertexClient final : public MessagesClient {
 public:
  explicit VertexClient(ClientSettings settings) : settings_(std::move(settings)) {}

  RawResponse create(const MessageRequest& request) override {
    // The region is checked first, so a missing CLOUD_ML_REGION fails before the credentials file
    // is read.
    std::optional<std::string> region = detail::env(settings_, "CLOUD_ML_REGION");
    if (!region) {
      throw CredentialsError("no Vertex region: set CLOUD_ML_REGION (for example us-east5)");
    }
    GoogleCredentials credentials = find_application_default_credentials(settings_);
    std::optional<std::string> project = detail::env(settings_, "ANTHROPIC_VERTEX_PROJECT_ID");
    // ANTHROPIC_VERTEX_PROJECT_ID outranks every project source
    // find_application_default_credentials consults.
    if (!project) project = credentials.project_id;
    if (!project) {
      throw CredentialsError("Could not resolve project_id: set ANTHROPIC_VERTEX_PROJECT_ID");
    }
    std::string base =
        detail::env(settings_, "ANTHROPIC_VERTEX_BASE_URL")
            .value_or(*region == "global" ? std::string("https://aiplatform.googleapis.com/v1")
                                          : "https://" + *region + "-aiplatform.googleapis.com/v1");
    while (!base.empty() && base.back() == '/') base.pop_back();
    HttpRequest http{
        .url = base + "/projects/" + path_segment(*project) + "/locations/" +
               path_segment(*region) + "/publishers/anthropic/models/" +
               path_segment(request.model) + ":rawPredict",
        .headers = {{"accept", "application/json"}, {"content-type", "application/json"}},
        .body = detail::serialize_body(request, detail::BodyShape::kVertex)};
    if (!request.betas.empty()) {
      http.headers.emplace_back("anthropic-beta", detail::join(request.betas, ","));
    }
    if (credentials.quota_project_id) {
      http.headers.emplace_back("x-goog-user-project", *credentials.quota_project_id);
    }
    http.stop = request.stop;
    auto transport = detail::transport_of(settings_);
    // The callback adds the authorization header to the attempt it is given, so the token is
    // looked up there rather than once up front.
    return detail::send_with_retries(settings_, *transport, http, [&](HttpRequest& attempt) {
      attempt.headers.emplace_back(
          "authorization", "Bearer " + google_access_token(credentials, settings_, *transport));
    });
  }

 private:
  ClientSettings settings_;
};

}  // namespace

std::unique_ptr<MessagesClient> make_vertex_client(ClientSettings settings) {
  return std::make_unique<VertexClient>(std::move(settings));
}

}  // namespace tavoxa::client
