/*
 * Checks base64 against the RFC 4648 vectors in both directions. It also covers the URL-safe
 * alphabet without padding and rejects characters outside the alphabet.
 */
#include "tavoxa/common/base64.h"

#include <gtest/gtest.h>

namespace tavoxa {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), std::string(plain));
  }
}

TEST(Base64, UrlSafeHasNoPaddingAndDecodeRejectsJunk) {
  // The bits of 0xfb 0xff give the indices 62, 63 and 60, which the standard alphabet writes as
  // "+/8=". The URL-safe form writes them as "-_8".
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  // A single character outside the alphabet makes the whole decode fail.
  EXPECT_EQ(base64_decode("Zm9v!"), std::nullopt);
}

}  // namespace
}  // namespace tavoxa
