/*
 * Computes AWS Signature Version 4 with OpenSSL's SHA-256 and HMAC. sign_v4 builds the canonical
 * request from the method, normalised path, sorted query, merged headers and body hash. It hashes
 * that into the string to sign under a date/region/service scope and derives the signing key by
 * chained HMACs. It returns every intermediate along with the Authorization value. amz_date
 * supplies the timestamp whose first eight characters date the scope.
 */
#include "tavoxa/client/signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <stdexcept>

#include "tavoxa/client/client_support.h"
#include "tavoxa/common/text.h"

namespace tavoxa::client {
namespace {

// Lower-case hex, high nibble first: byte 0xA7 becomes a7.
std::string hex(const unsigned char* data, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0xF]);
  }
  return out;
}

// Returns raw digest bytes, not hex, because each key-derivation step uses the previous result as
// its key.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
           &size) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<char*>(out), size);
}

// Splits on '/', drops empty and '.' segments, and lets '..' remove the previous segment (nothing
// at the root). A trailing slash is kept. /a/./b/../c/ becomes /a/c/, while / and an empty path
// become /. The result is encoded once more with slashes kept.
std::string canonical_uri(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  // The test is <= so the text after the last slash is still taken as a final segment.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string normalised = "/";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) normalised += '/';
    normalised += segments[i];
  }
  if (!segments.empty() && path.size() > 1 && path.back() == '/') normalised += '/';
  return detail::uri_encode(normalised, /*keep_slash=*/true);
}

// Each name and value is encoded, and a pair without '=' gets an empty value. Empty items are
// skipped and pairs sort by name, then value, so b=2&a=1&c becomes a=1&b=2&c=.
std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start < query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view item = query.substr(start, end - start);
    if (!item.empty()) {
      size_t eq = item.find('=');
      std::string_view name = item.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? "" : item.substr(eq + 1);
      pairs.emplace_back(detail::uri_encode(name, false), detail::uri_encode(value, false));
    }
    start = end + 1;
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

// Leading and trailing spaces and tabs vanish and each inner run becomes one space: "  a \t b "
// gives "a b".
std::string canonical_value(std::string_view value) {
  std::string out;
  bool space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex(digest, sizeof digest);
}

std::string amz_date(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &utc);
  return buffer;
}

SigV4Result sign_v4(const SigV4Request& request, const AwsCredentials& credentials,
                    std::string_view region, std::string_view service, std::string_view date_time) {
  // Repeated names are joined in their order of appearance; the map sorts the names.
  std::map<std::string, std::string> headers;
  // Names are lower-cased so X-Amz-Date and x-amz-date share a slot; X-Foo: 1 and X-Foo: 2 merge
  // into x-foo:1,2.
  for (const auto& [name, value] : request.headers) {
    std::string& slot = headers[lower_ascii(name)];
    if (!slot.empty()) slot += ',';
    slot += canonical_value(value);
  }
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }

  SigV4Result result;
  result.canonical_request = request.method + "\n" + canonical_uri(request.path) + "\n" +
                             canonical_query(request.query) + "\n" + canonical_headers + "\n" +
                             signed_headers + "\n" + sha256_hex(request.body);
  // The first eight characters of date_time (YYYYMMDD) date both the scope and the first key step.
  const std::string date(date_time.substr(0, 8));
  const std::string scope =
      date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  result.string_to_sign = "AWS4-HMAC-SHA256\n" + std::string(date_time) + "\n" + scope + "\n" +
                          sha256_hex(result.canonical_request);
  // Key chain: the secret prefixed with AWS4, then HMAC over date, region, service and the fixed
  // aws4_request, each output keying the next.
  std::string key = hmac("AWS4" + credentials.secret_access_key, date);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, "aws4_request");
  const std::string raw = hmac(key, result.string_to_sign);
  result.signature = hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  result.authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
                         ", SignedHeaders=" + signed_headers + ", Signature=" + result.signature;
  return result;
}

}  // namespace tavoxa::client
