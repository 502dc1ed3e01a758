/*
 * Checks how AWS credentials, region and the Bedrock endpoint are resolved from environment
 * variables and from the credentials and config files under a temporary home. SetUp writes both
 * files before every test. Each test builds ClientSettings whose getenv reads only a fixed map, so
 * the real environment never takes part. Table-driven cases run under SCOPED_TRACE, so a failure
 * names its case.
 */
#include "tavoxa/client/aws_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/scoped_temp_dir.h"

namespace tavoxa::client {
namespace {

using Env = std::map<std::string, std::string>;

// The lambda captures env by value, so the settings stay usable after the caller's map is gone. A
// name missing from the map reads as unset (nullopt), not as an empty value.
ClientSettings settings_for(const std::string& home, Env env) {
  ClientSettings s;
  s.home = home;
  s.getenv = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

class AwsConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The credentials file mixes spaced and unspaced '=' and includes a comment line. The config
    // file uses '[profile name]' headers and gives profile cfg both a region and keys. Profile alt
    // gets only an indented services block and no keys.
    home_.write(".aws/credentials",
                "[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = s-default\n"
                "# a comment\n[work]\naws_access_key_id=AKIDWORK\naws_secret_access_key=s-work\n"
                "aws_session_token=t-work\n");
    home_.write(".aws/config",
                "[default]\nregion = us-west-2\n"
                "[profile cfg]\nregion=ap-south-1\naws_access_key_id = AKIDCFG\n"
                "aws_secret_access_key = s-cfg\n"
                "[profile alt]\nservices = mine\n  bedrock_runtime =\n    endpoint_url = x\n");
  }
  ClientSettings settings(Env env) { return settings_for(home_.path().string(), std::move(env)); }

  testing::ScopedTempDir home_;
};

TEST_F(AwsConfigTest, FindsCredentialsInTheOrderAwsToolsUse) {
  struct Case {
    std::string name;
    Env env;
    std::string key;
    std::string token;
  };
  // A full key pair in the environment beats AWS_PROFILE, and a lone access key falls through to
  // the default profile. AWS_DEFAULT_PROFILE is taken over AWS_PROFILE, and keys inside a
  // config-file profile are found as well.
  const std::vector<Case> cases = {
      {"environment first",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"},
        {"AWS_SECRET_ACCESS_KEY", "s-env"},
        {"AWS_PROFILE", "work"}},
       "AKIDENV",
       ""},
      {"older token variable",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"},
        {"AWS_SECRET_ACCESS_KEY", "s"},
        {"AWS_SECURITY_TOKEN", "old"}},
       "AKIDENV",
       "old"},
      {"a key without a secret falls through",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}},
       "AKIDDEFAULT",
       ""},
      {"default profile", {}, "AKIDDEFAULT", ""},
      {"named profile", {{"AWS_PROFILE", "work"}}, "AKIDWORK", "t-work"},
      {"legacy profile variable wins",
       {{"AWS_PROFILE", "work"}, {"AWS_DEFAULT_PROFILE", "default"}},
       "AKIDDEFAULT",
       ""},
      {"profile keys in the config file", {{"AWS_PROFILE", "cfg"}}, "AKIDCFG", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AwsCredentials credentials = find_aws_credentials(settings(c.env));
    EXPECT_EQ(credentials.access_key_id, c.key);
    EXPECT_EQ(credentials.session_token, c.token);
  }
  // Profile alt exists but holds no keys, so resolution must end in CredentialsError rather than
  // an empty key.
  EXPECT_THROW(find_aws_credentials(settings({{"AWS_PROFILE", "alt"}})), CredentialsError);
}

TEST_F(AwsConfigTest, FindsTheRegionAndTheEndpoint) {
  // The region comes from AWS_REGION, then AWS_DEFAULT_REGION, then the chosen profile's region in
  // the config file. With no home files at all it falls back to us-east-1.
  EXPECT_EQ(find_aws_region(settings({{"AWS_REGION", "r1"}, {"AWS_DEFAULT_REGION", "r2"}})), "r1");
  EXPECT_EQ(find_aws_region(settings({{"AWS_DEFAULT_REGION", "r2"}})), "r2");
  EXPECT_EQ(find_aws_region(settings({})), "us-west-2");
  EXPECT_EQ(find_aws_region(settings({{"AWS_PROFILE", "cfg"}})), "ap-south-1");
  EXPECT_EQ(find_aws_region(settings_for("/nonexistent", {})), "us-east-1");

  // The service-specific variable beats AWS_ENDPOINT_URL, and a trailing slash is dropped. When
  // AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is true, the regional default comes back.
  EXPECT_EQ(bedrock_endpoint(settings({}), "eu-west-3"),
            "https://bedrock-runtime.eu-west-3.amazonaws.com");
  EXPECT_EQ(bedrock_endpoint(settings({{"AWS_ENDPOINT_URL", "http://all:1/"},
                                       {"AWS_ENDPOINT_URL_BEDROCK_RUNTIME", "http://br:2"}}),
                             "r"),
            "http://br:2");
  EXPECT_EQ(bedrock_endpoint(settings({{"AWS_ENDPOINT_URL", "http://all:1/"}}), "r"),
            "http://all:1");
  EXPECT_EQ(bedrock_endpoint(settings({{"AWS_ENDPOINT_URL", "http://all:1"},
                                       {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}}),
                             "r"),
            "https://bedrock-runtime.r.amazonaws.com");
}

TEST_F(AwsConfigTest, TheMissingCredentialsErrorHoldsNoSecret) {
  testing::ScopedTempDir empty;
  try {
    // An empty home leaves only a lone secret in the environment, so the error must name the
    // profile it tried without repeating that secret.
    find_aws_credentials(
        settings_for(empty.path().string(), {{"AWS_SECRET_ACCESS_KEY", "s-lonely"}}));
    FAIL() << "no error";
  } catch (const CredentialsError& e) {
    EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("s-lonely")));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("profile 'default'"));
  }
}

}  // namespace
}  // namespace tavoxa::client
