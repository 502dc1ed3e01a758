/*
 * Generates an RSA key with OpenSSL and exports the private half as unencrypted PKCS#8 PEM through
 * a memory BIO. It returns that text together with a shared owner of the key.
 */
#include "client/test_key.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace tavoxa::client {

TestKey make_key() {
  EVP_PKEY* raw = EVP_RSA_gen(2048);
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PKCS8PrivateKey(bio.get(), raw, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's buffer, so it is copied into a string before the BIO is freed.
  return {std::string(data, static_cast<std::size_t>(size)), key};
}

}  // namespace tavoxa::client
