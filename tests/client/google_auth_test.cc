/*
 * Tests Google application default credentials: finding and validating the credentials file,
 * exchanging either a signed service-account JWT or a refresh token for an access token, and
 * caching that token. A fake transport replays queued answers and records each request. The
 * fixture's clock is a plain field that tests advance, so expiry is checked without waiting.
 * OpenSSL verifies the JWT signature against the test key, and small local helpers decode
 * base64url and parse the form-encoded token request.
 */
#include "tavoxa/client/google_auth.h"

#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/test_key.h"
#include "fakes/fake_transport.h"
#include "fakes/scoped_temp_dir.h"
#include "tavoxa/common/base64.h"

namespace tavoxa::client {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Maps the URL-safe alphabet back to standard base64 and pads the text to a multiple of 4, since
// JWT parts carry no padding. For example, a 6-character part gets two '='. A failed decode gives
// an empty string, and Json::parse then throws on it.
std::string base64url_decode(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  return base64_decode(text).value_or("");
}

bool verify_rs256(EVP_PKEY* key, const std::string& data, const std::string& signature) {
  // Returns true only when both the init and the verify calls return 1. The unique_ptr frees the
  // context on every path.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

// Splits the body on '&' and takes the text after the first '=' as the value. Each %XX is read as
// two hex digits and skipped past, while '+' stays a literal plus.
std::map<std::string, std::string> parse_form(const std::string& body) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string item = body.substr(start, end - start);
    std::string value = item.substr(item.find('=') + 1);
    std::string decoded;
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '%') {
        decoded += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += value[i];
      }
    }
    fields[item.substr(0, item.find('='))] = decoded;
    start = end + 1;
  }
  return fields;
}

class GoogleAuthTest : public ::testing::Test {
 protected:
  // Clears the token cache so that no token from an earlier test can answer a request here.
  void SetUp() override { clear_google_token_cache(); }

  ClientSettings settings(std::map<std::string, std::string> env) {
    ClientSettings s;
    s.transport = transport_;
    s.home = dir_.path().string();
    s.getenv = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // now reads clock_ at call time, so advancing clock_ moves the time the code sees. sleep does
    // nothing, so retries finish at once.
    s.now = [this] { return clock_; };
    s.sleep = [](std::chrono::milliseconds) {};
    return s;
  }

  // A single key shared by every test in the suite.
  static inline TestKey key_ = make_key();
  std::shared_ptr<testing::FakeTransport> transport_ = std::make_shared<testing::FakeTransport>();
  testing::ScopedTempDir dir_;
  // The JWT's iat must equal this instant in seconds, and exp must be 3600 seconds later.
  std::chrono::system_clock::time_point clock_ = std::chrono::system_clock::from_time_t(1700000000);
};

TEST_F(GoogleAuthTest, ServiceAccountSignsAJwtAndCachesTheTokenUntilNearExpiry) {
  const Json file = {{"type", "service_account"},
                     {"project_id", "sa-project"},
                     {"private_key_id", "kid-1"},
                     {"private_key", key_.pem},
                     {"client_email", "agent@sa-project.iam.gserviceaccount.com"},
                     {"token_uri", "http://127.0.0.1:9/token"}};
  const auto path = dir_.write("sa.json", file.dump());
  GoogleCredentials credentials =
      find_application_default_credentials(settings({{"GOOGLE_APPLICATION_CREDENTIALS", path}}));
  EXPECT_EQ(credentials.project_id, "sa-project");

  // Two distinct tokens are queued so a cached answer (tok-1) can be told apart from a fresh one
  // (tok-2).
  transport_->push(200, R"({"access_token":"tok-1","expires_in":3600,"token_type":"Bearer"})");
  transport_->push(200, R"({"access_token":"tok-2","expires_in":3600,"token_type":"Bearer"})");
  ClientSettings s = settings({});
  EXPECT_EQ(google_access_token(credentials, s, *transport_), "tok-1");
  // At 3374 s into a 3600 s lifetime the token is still reused. At 3376 s it is renewed, so
  // renewal starts when between 224 and 226 seconds remain.
  clock_ += std::chrono::seconds(3600 - 226);
  EXPECT_EQ(google_access_token(credentials, s, *transport_), "tok-1");
  clock_ += std::chrono::seconds(2);
  EXPECT_EQ(google_access_token(credentials, s, *transport_), "tok-2");
  // Only two exchanges happened, which shows the middle call was answered from the cache.
  ASSERT_EQ(transport_->requests().size(), 2u);

  const HttpRequest& exchange = transport_->requests()[0];
  EXPECT_EQ(exchange.url, "http://127.0.0.1:9/token");
  auto form = parse_form(exchange.body);
  EXPECT_EQ(form["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");
  // The assertion has the form header.claims.signature. The first and last dots split it, and the
  // signature covers everything before the last dot.
  const std::string jwt = form["assertion"];
  const size_t dot1 = jwt.find('.');
  const size_t dot2 = jwt.rfind('.');
  Json header = Json::parse(base64url_decode(jwt.substr(0, dot1)));
  Json claims = Json::parse(base64url_decode(jwt.substr(dot1 + 1, dot2 - dot1 - 1)));
  EXPECT_EQ(header, Json({{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "kid-1"}}));
  EXPECT_EQ(claims["iss"], "agent@sa-project.iam.gserviceaccount.com");
  EXPECT_EQ(claims["aud"], "https://oauth2.googleapis.com/token");
  EXPECT_EQ(claims["scope"], "https://www.googleapis.com/auth/cloud-platform");
  EXPECT_EQ(claims["iat"], 1700000000);
  EXPECT_EQ(claims["exp"], 1700003600);
  EXPECT_TRUE(
      verify_rs256(key_.key.get(), jwt.substr(0, dot2), base64url_decode(jwt.substr(dot2 + 1))));
}

TEST_F(GoogleAuthTest, AuthorizedUserRefreshesAndAFailedRefreshKeepsTheSecretsOut) {
  // The file sits at the default gcloud path under the home, so no environment variable is needed.
  // An authorized_user file yields a quota project but no project id.
  dir_.write(".config/gcloud/application_default_credentials.json",
             Json({{"type", "authorized_user"},
                   {"client_id", "cid"},
                   {"client_secret", "c-secret"},
                   {"refresh_token", "r-token/+="},
                   {"quota_project_id", "quota-1"}})
                 .dump());
  GoogleCredentials credentials = find_application_default_credentials(settings({}));
  EXPECT_EQ(credentials.quota_project_id, "quota-1");
  EXPECT_EQ(credentials.project_id, std::nullopt);

  // A 400 from the refresh must surface the OAuth error code as the type, and the message must
  // contain neither the refresh token nor the client secret.
  transport_->push(
      400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})");
  try {
    google_access_token(credentials, settings({}), *transport_);
    FAIL() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.error_type(), "invalid_grant");
    EXPECT_THAT(e.what(), Not(HasSubstr("r-token")));
    EXPECT_THAT(e.what(), Not(HasSubstr("c-secret")));
  }
  const HttpRequest& refresh = transport_->requests().at(0);
  EXPECT_EQ(refresh.url, "https://oauth2.googleapis.com/token");
  // '/', '+' and '=' in the refresh token are percent-encoded, so the receiver cannot read the '+'
  // as a space.
  EXPECT_EQ(refresh.body,
            "grant_type=refresh_token&client_id=cid&client_secret=c-secret&"
            "refresh_token=r-token%2F%2B%3D");
}

TEST_F(GoogleAuthTest, RefusesMissingAndUnusableCredentialFiles) {
  struct Case {
    std::string name;
    std::string content;  // "" = no file at all
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing", "", "Could not find Application Default Credentials"},
      {"not json", "{nope", "is not a JSON object"},
      {"other type", R"({"type":"external_account"})", "unsupported type 'external_account'"},
      {"lacking a field", R"({"type":"authorized_user","client_id":"c","client_secret":"s"})",
       "lack \"refresh_token\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is always set, but the file is written only for non-empty content, so the missing
    // case points at a file that does not exist.
    std::string path = (dir_.path() / (c.name + ".json")).string();
    if (!c.content.empty()) dir_.write(c.name + ".json", c.content);
    try {
      find_application_default_credentials(settings({{"GOOGLE_APPLICATION_CREDENTIALS", path}}));
      FAIL() << "no error";
    } catch (const CredentialsError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace tavoxa::client
