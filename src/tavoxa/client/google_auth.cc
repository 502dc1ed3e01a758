/*
 * Turns an Application Default Credentials file into an OAuth2 access token.
 * find_application_default_credentials locates, parses and checks the file, and
 * google_access_token takes its result. For service_account it signs a one-hour RS256 JWT; for
 * authorized_user it sends the refresh token. Either goes as a form POST to the token endpoint.
 * Tokens live in one process-wide map guarded by cache_mutex, keyed by file path, token URI and
 * account identity.
 */
#include "tavoxa/client/google_auth.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "tavoxa/client/client_support.h"
#include "tavoxa/common/base64.h"
#include "tavoxa/common/json.h"
#include "tavoxa/common/secrets.h"

namespace tavoxa::client {
namespace {

using Clock = std::chrono::system_clock;

struct CachedToken {
  std::string token;
  Clock::time_point expiry;
};

std::mutex cache_mutex;
std::map<std::string, CachedToken> token_cache;  // guarded by cache_mutex

// Missing keys and non-string values both yield an empty string, so callers treat missing, empty
// and wrongly typed fields alike.
std::string text_field(const Json& file, const char* key) {
  auto it = file.find(key);
  return it != file.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Throws on the first listed key that is empty; the message names the key and the file, never a
// value.
void require_fields(const GoogleCredentials& credentials, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (text_field(credentials.file, key).empty()) {
      throw CredentialsError("the " + credentials.type + " credentials in " + credentials.path +
                             " lack \"" + key + "\"");
    }
  }
}

// Returns raw signature bytes, not encoded. EVP_DigestSign runs twice: first with a null buffer to
// learn the maximum length, then to write, after which the string shrinks to the length actually
// written.
std::string sign_rs256(const std::string& pem, std::string_view data) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!key) throw CredentialsError("the service account's private key cannot be read");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t size = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    throw CredentialsError("the service account's private key cannot sign");
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    throw CredentialsError("the service account's private key cannot sign");
  }
  signature.resize(size);
  return signature;
}

// Each name and value is encoded on its own; pairs join as name=value with '&' between them and
// none before the first.
std::string form(std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += detail::uri_encode(name, false) + "=" + detail::uri_encode(value, false);
  }
  return out;
}

}  // namespace

GoogleCredentials find_application_default_credentials(const ClientSettings& settings) {
  std::string path;
  // An explicit path wins outright; if that file cannot be read there is no fall back to the
  // gcloud file.
  if (auto explicit_path = detail::env(settings, "GOOGLE_APPLICATION_CREDENTIALS")) {
    path = *explicit_path;
  } else {
    std::string dir = detail::env(settings, "CLOUDSDK_CONFIG")
                          .value_or(detail::home_folder(settings) + "/.config/gcloud");
    path = dir + "/application_default_credentials.json";
  }
  std::ifstream in(path);
  if (!in) {
    throw CredentialsError("Could not find Application Default Credentials: " + path +
                           " cannot be read (set GOOGLE_APPLICATION_CREDENTIALS or run gcloud auth "
                           "application-default login)");
  }
  std::stringstream text;
  text << in.rdbuf();
  GoogleCredentials credentials{.path = path};
  // A too-deep text is never parsed and leaves file null, and a parse failure yields a discarded
  // value; both then fail the is_object test below with the same error.
  if (!json_too_deep(text.view())) {
    credentials.file = Json::parse(text.view(), nullptr, /*allow_exceptions=*/false);
  }
  if (!credentials.file.is_object()) {
    throw CredentialsError("the credentials file " + path + " is not a JSON object");
  }
  credentials.type = text_field(credentials.file, "type");
  if (credentials.type == "service_account") {
    require_fields(credentials, {"client_email", "private_key"});
  } else if (credentials.type == "authorized_user") {
    require_fields(credentials, {"client_id", "client_secret", "refresh_token"});
  } else {
    throw CredentialsError("the credentials file " + path + " has the unsupported type '" +
                           credentials.type + "' (service_account or authorized_user expected)");
  }
  // GOOGLE_CLOUD_PROJECT, then GCLOUD_PROJECT, then the file's project_id, for either credentials
  // type; with none of them, project_id stays empty.
  if (auto project = detail::env(settings, "GOOGLE_CLOUD_PROJECT")) {
    credentials.project_id = project;
  } else if (auto legacy = detail::env(settings, "GCLOUD_PROJECT")) {
    credentials.project_id = legacy;
  } else if (std::string id = text_field(credentials.file, "project_id"); !id.empty()) {
    credentials.project_id = id;
  }
  if (std::string quota = text_field(credentials.file, "quota_project_id"); !quota.empty()) {
    credentials.quota_project_id = quota;
  }
  return credentials;
}

// Json is ordered_json, so dump() keeps the keys in the order written here. For iat 1000 the exp
// is 4600. The signature covers the two base64url parts joined by '.'.
std::string make_service_account_jwt(const Json& file, Clock::time_point now) {
  const long long iat =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (std::string kid = text_field(file, "private_key_id"); !kid.empty()) header["kid"] = kid;
  // The audience is Google's token endpoint whatever token_uri the file names.
  Json claims = {{"iat", iat},
                 {"exp", iat + 3600},
                 {"iss", text_field(file, "client_email")},
                 {"aud", std::string(kGoogleTokenUri)},
                 {"scope", std::string(kCloudPlatformScope)}};
  std::string unsigned_part =
      base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
  return unsigned_part + "." +
         base64url_encode(sign_rs256(text_field(file, "private_key"), unsigned_part));
}

std::string google_access_token(const GoogleCredentials& credentials,
                                const ClientSettings& settings, HttpTransport& transport) {
  const bool service_account = credentials.type == "service_account";
  std::string token_uri = text_field(credentials.file, "token_uri");
  if (token_uri.empty()) token_uri = kGoogleTokenUri;
  // The newlines keep the parts from running together; the identity is client_email for service
  // accounts and client_id otherwise.
  const std::string key =
      credentials.path + "\n" + token_uri + "\n" +
      text_field(credentials.file, service_account ? "client_email" : "client_id");
  // Used both as the JWT's iat and as the base of the cached expiry, so time spent fetching counts
  // against the token's life.
  const Clock::time_point start = detail::now(settings);
  {
    // Only the lookup is locked; the fetch below runs unlocked, so concurrent misses each fetch
    // and the later store overwrites the earlier.
    std::lock_guard lock(cache_mutex);
    auto it = token_cache.find(key);
    // A 3600-second token fetched at T serves requests until T+3375s, kTokenRefreshMargin (225s)
    // before its real expiry.
    if (it != token_cache.end() && start < it->second.expiry - kTokenRefreshMargin) {
      return it->second.token;
    }
  }

  // Kept out of tool output and error texts from here on.
  remember_secret(text_field(credentials.file, "refresh_token"));
  remember_secret(text_field(credentials.file, "client_secret"));
  std::string body;
  if (service_account) {
    body = form({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                 {"assertion", make_service_account_jwt(credentials.file, start)}});
  } else {
    body = form({{"grant_type", "refresh_token"},
                 {"client_id", text_field(credentials.file, "client_id")},
                 {"client_secret", text_field(credentials.file, "client_secret")},
                 {"refresh_token", text_field(credentials.file, "refresh_token")}});
  }
  HttpRequest request{.url = token_uri,
                      .headers = {{"accept", "application/json"},
                                  {"content-type", "application/x-www-form-urlencoded"}},
                      .body = std::move(body)};
  RawResponse response = detail::send_with_retries(settings, transport, request);
  // Too deep, not JSON, not an object, or no non-empty string access_token: each ends in ApiError
  // with the response's status.
  const Json answer = json_too_deep(response.body)
                          ? Json()
                          : Json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  auto token = answer.is_object() ? answer.find("access_token") : answer.end();
  if (!answer.is_object() || token == answer.end() || !token->is_string() ||
      token->get_ref<const std::string&>().empty()) {
    throw ApiError(response.status, "invalid_response",
                   "the token endpoint's answer carries no access_token");
  }
  // An hour when expires_in is absent or not a number.
  long long expires_in = 3600;
  if (auto e = answer.find("expires_in"); e != answer.end() && e->is_number()) {
    expires_in = e->get<long long>();
  }
  remember_secret(token->get_ref<const std::string&>());
  CachedToken cached{.token = token->get<std::string>(),
                     .expiry = start + std::chrono::seconds(expires_in)};
  std::lock_guard lock(cache_mutex);
  token_cache[key] = cached;
  return cached.token;
}

// The next google_access_token call for any credentials fetches anew.
void clear_google_token_cache() {
  std::lock_guard lock(cache_mutex);
  token_cache.clear();
}

}  // namespace tavoxa::client
