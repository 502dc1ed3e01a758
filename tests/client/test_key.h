// A fresh RSA key for the tests of service-account tokens.
#ifndef TESTS_CLIENT_TEST_KEY_H_
#define TESTS_CLIENT_TEST_KEY_H_

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace tavoxa::client {

// The PKCS#8 PEM of the private half, and the key itself for verifying signatures.
struct TestKey {
  std::string pem;
  std::shared_ptr<EVP_PKEY> key;
};

// Generates a 2048-bit key (takes a few tens of milliseconds).
TestKey make_key();

}  // namespace tavoxa::client

#endif  // TESTS_CLIENT_TEST_KEY_H_
