// AWS Signature Version 4 canonicalisation on any method, path, query and headers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "tavoxa/client/signing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  tavoxa::client::SigV4Request request;
  request.method = input.ConsumeRandomLengthString(16);
  request.path = input.ConsumeRandomLengthString(256);
  request.query = input.ConsumeRandomLengthString(256);
  // Zero to eight headers with fuzzed names and values, so empty and repeated names can reach the
  // canonicalisation.
  const int headers = input.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < headers; ++i) {
    std::string name = input.ConsumeRandomLengthString(32);
    std::string value = input.ConsumeRandomLengthString(64);
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  // The body is kept in its own string so that the final check hashes the same bytes independently
  // of the request.
  const std::string body = input.ConsumeRandomLengthString(512);
  request.body = body;
  // The credentials are fixed; only the presence of a session token varies, so requests are signed
  // both with and without one.
  const tavoxa::client::AwsCredentials credentials{
      .access_key_id = "AKIDEXAMPLE",
      .secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
      .session_token = input.ConsumeBool() ? "token" : ""};
  const std::string region = input.ConsumeRandomLengthString(24);
  // The date takes whatever input remains, so empty and malformed dates are signed too.
  const std::string amz_date = input.ConsumeRemainingBytesAsString();

  const tavoxa::client::SigV4Result signed_request =
      tavoxa::client::sign_v4(request, credentials, region, "bedrock", amz_date);
  // A SigV4 signature is a hex-encoded HMAC-SHA256, 64 characters for any input, and the
  // Authorization value must carry it.
  if (signed_request.signature.size() != 64) std::abort();
  if (signed_request.authorization.find(signed_request.signature) == std::string::npos) {
    std::abort();
  }
  // The canonical request ends with the hash of the body.
  if (!signed_request.canonical_request.ends_with(tavoxa::client::sha256_hex(body))) std::abort();
  return 0;
}
