#include "tavoxa/common/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavoxa/common/base64.h"

namespace tavoxa {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "IQoJb3JpZ2luX2VjEJr//////////wEaCXVzLWVhc3QtMSJHMEUCIQD";

TEST(RedactSecrets, ReplacesASecretPlainAndBase64EncodedAtEveryAlignment) {
  const std::string secret = "sk-ant-api03-redaction-test-key";
  for (const std::string prefix : {"", "a", "ab", "abc"}) {
    SCOPED_TRACE(prefix);
    const std::string encoded = base64_encode(prefix + secret + "\n");
    const std::string text =
        "key " + secret + " in " + encoded + " and " + base64url_encode("zz" + prefix + secret);
    const std::string redacted = redact_secrets(text, {secret});
    EXPECT_THAT(redacted, Not(HasSubstr(secret)));
    EXPECT_THAT(redacted, Not(HasSubstr(base64_encode(secret).substr(0, 12))));
    EXPECT_THAT(redacted, HasSubstr("key [redacted] in "));
    EXPECT_THAT(redacted, Not(HasSubstr(encoded)));
  }
  EXPECT_EQ(redact_secrets("short abc and nothing else", {"abc"}), "short abc and nothing else");
}

TEST(RedactSecrets, RemembersSecretsUpToABound) {
  remember_secret("remembered-secret-number-one");
  EXPECT_EQ(redact_secrets("x remembered-secret-number-one y"), "x [redacted] y");
  for (std::size_t i = 0; i < kMaxSecrets; ++i)
    remember_secret("filler-secret-" + std::to_string(i));
  EXPECT_EQ(remembered_secrets().size(), kMaxSecrets);
  EXPECT_EQ(redact_secrets("x remembered-secret-number-one y"), "x remembered-secret-number-one y");
}

TEST(ScrubServiceText, DropsTheEchoedCanonicalRequestHeadersAndSignatures) {
  // What AWS answers when a signature does not match: the canonical request, with the
  // session token header, and the string to sign.
  const std::string message =
      std::string(
          "The request signature we calculated does not match the signature you provided. "
          "Check your AWS Secret Access Key and signing method.\n\n"
          "The Canonical String for this request should have been\n'POST\n/model/m/invoke\n\n"
          "host:bedrock-runtime.us-east-1.amazonaws.com\nx-amz-date:20250101T000000Z\n"
          "x-amz-security-token:") +
      kToken +
      "\n\nhost;x-amz-date;x-amz-security-token\ne3b0c442'\n\n"
      "The String-to-Sign should have been\n'AWS4-HMAC-SHA256\n20250101T000000Z\n'";
  const std::string scrubbed = scrub_service_text(message);
  EXPECT_THAT(scrubbed, Not(HasSubstr(kToken)));
  EXPECT_THAT(scrubbed, Not(HasSubstr("x-amz-date")));
  EXPECT_THAT(scrubbed, HasSubstr("The request signature we calculated does not match"));
  EXPECT_THAT(scrubbed, HasSubstr("[request details removed]"));

  struct Case {
    std::string text;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"Authorization: AWS4-HMAC-SHA256 Credential=AKID/x, Signature=abc\nnext",
            "Authorization:[redacted]\nnext"},
           {"bad Credential=AKIDEXAMPLE/20250101/us-east-1, Signature=0a1b2c",
            "bad Credential=[redacted], Signature=[redacted]"},
           {"x-api-key: sk-ant-xyz", "x-api-key:[redacted]"},
           {"?X-Amz-Security-Token=tok&X-Amz-Signature=sig&a=1",
            "?X-Amz-Security-Token=[redacted]&X-Amz-Signature=[redacted]&a=1"},
           {"the signature you provided is invalid", "the signature you provided is invalid"},
       }) {
    EXPECT_EQ(scrub_service_text(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace tavoxa
