// Application Default Credentials for Vertex AI: finding the credentials file and turning it
// into an OAuth2 access token (service_account through a signed RS256 JWT, authorized_user
// through its refresh token), cached process-wide until shortly before it expires.
#ifndef TAVOXA_CLIENT_GOOGLE_AUTH_H_
#define TAVOXA_CLIENT_GOOGLE_AUTH_H_

#include <chrono>
#include <optional>
#include <string>

#include "tavoxa/client/http_transport.h"
#include "tavoxa/client/messages_client.h"
#include "tavoxa/client/records.h"

namespace tavoxa::client {

inline constexpr std::string_view kGoogleTokenUri = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kCloudPlatformScope =
    "https://www.googleapis.com/auth/cloud-platform";
// A cached token counts as expired this long before its real expiry.
inline constexpr std::chrono::seconds kTokenRefreshMargin{225};

struct GoogleCredentials {
  // Where the file was found.
  std::string path;
  // "service_account" or "authorized_user".
  std::string type;
  // The parsed file (it holds secrets: never print it).
  Json file;
  // GOOGLE_CLOUD_PROJECT (or GCLOUD_PROJECT), else the service account's project_id.
  std::optional<std::string> project_id;
  std::optional<std::string> quota_project_id;
};

// GOOGLE_APPLICATION_CREDENTIALS when set (a missing file is an error), else the gcloud
// well-known file ($CLOUDSDK_CONFIG or ~/.config/gcloud, application_default_credentials.json).
// Throws CredentialsError when there is none, it is not JSON, or its type is unsupported or
// lacks a required field.
GoogleCredentials find_application_default_credentials(const ClientSettings& settings);

// The signed assertion of a service account file, valid from `now` for an hour.
// Throws CredentialsError when the private key cannot be read.
std::string make_service_account_jwt(const Json& file, std::chrono::system_clock::time_point now);

// A valid access token for `credentials`: from the cache while it has more than
// kTokenRefreshMargin left, else fetched from the file's token endpoint through `transport`.
// Throws ApiError when the token endpoint refuses; CredentialsError for a bad key.
std::string google_access_token(const GoogleCredentials& credentials,
                                const ClientSettings& settings, HttpTransport& transport);

// Forgets every cached token (tests).
void clear_google_token_cache();

}  // namespace tavoxa::client

#endif  // TAVOXA_CLIENT_GOOGLE_AUTH_H_
