#include "tavoxa/common/secrets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <mutex>

#include "tavoxa/common/base64.h"

namespace tavoxa {
namespace {

std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::deque<std::string>& registry() {
  static std::deque<std::string> secrets;
  return secrets;
}

void replace_all(std::string& text, std::string_view needle) {
  if (needle.empty()) return;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from);
    out += kRedacted;
    from = at + needle.size();
  }
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// The base64 characters that depend on `secret` alone when it starts `offset` bytes (0 to 2)
// into a longer encoded text.
std::string encoded_core(std::string_view secret, std::size_t offset) {
  std::string padded(offset, '\0');
  padded.append(secret);
  const std::string encoded = base64_encode(padded);
  // A leading pad byte shares the 2nd character with the secret, two share the 3rd.
  const std::size_t skip = offset == 0 ? 0 : offset + 1;
  // Only complete 3-byte groups: a partial one shares characters with what follows.
  const std::size_t end = padded.size() / 3 * 4;
  return end > skip ? encoded.substr(skip, end - skip) : std::string();
}

std::string url_safe(std::string text) {
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

bool ieq_prefix(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return true;
}

// Names whose values are secret wherever a service echoes them (lower case).
constexpr std::array<std::string_view, 8> kSecretNames = {
    "authorization",  "x-api-key", "x-amz-security-token", "x-amz-signature",
    "x-goog-api-key", "signature", "credential",           "x-amz-credential"};

// Cuts the value after "name:" or "name=" up to the end of the line (header) or the next
// ',', '&', ';', quote or blank (parameter).
std::string blank_named_values(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    const bool at_word_start =
        i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '-');
    if (at_word_start) {
      for (std::string_view name : kSecretNames) {
        if (!ieq_prefix(text, i, name)) continue;
        std::size_t j = i + name.size();
        while (j < text.size() && text[j] == ' ') ++j;
        if (j >= text.size() || (text[j] != ':' && text[j] != '=')) continue;
        const bool header = text[j] == ':';
        out.append(text.substr(i, j + 1 - i));
        ++j;
        std::size_t end = j;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r' &&
               (header || (text[end] != ',' && text[end] != '&' && text[end] != ';' &&
                           text[end] != ' ' && text[end] != '"' && text[end] != '\''))) {
          ++end;
        }
        if (end > j) out += kRedacted;
        i = end;
        matched = true;
        break;
      }
    }
    if (!matched) out += text[i++];
  }
  return out;
}

}  // namespace

void remember_secret(std::string_view secret) {
  if (secret.size() < kMinSecretLength) return;
  std::lock_guard lock(registry_mutex());
  auto& secrets = registry();
  if (std::find(secrets.begin(), secrets.end(), secret) != secrets.end()) return;
  if (secrets.size() >= kMaxSecrets) secrets.pop_front();
  secrets.emplace_back(secret);
}

std::vector<std::string> remembered_secrets() {
  std::lock_guard lock(registry_mutex());
  return {registry().begin(), registry().end()};
}

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string> all = remembered_secrets();
  for (const std::string& s : secrets) {
    if (s.size() >= kMinSecretLength) all.push_back(s);
  }
  std::string out(text);
  if (all.empty()) return out;
  // Longest first, so a secret that contains another is replaced whole.
  std::sort(all.begin(), all.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : all) replace_all(out, secret);
  for (const std::string& secret : all) {
    for (std::size_t offset = 0; offset < 3; ++offset) {
      const std::string core = encoded_core(secret, offset);
      // Too short a core would match ordinary base64 by chance.
      if (core.size() < kMinSecretLength) continue;
      replace_all(out, core);
      replace_all(out, url_safe(core));
    }
  }
  return out;
}

std::string scrub_service_text(std::string_view text) {
  std::string cut(text);
  // AWS answers a signature mismatch with the canonical request it expected, headers and
  // session token included, and the string to sign.
  for (std::string_view marker : {"The Canonical String for this request should have been",
                                  "The String-to-Sign should have been", "The canonical request",
                                  "Canonical request", "String to sign", "StringToSign"}) {
    const std::size_t at = cut.find(marker);
    if (at != std::string::npos) {
      cut.erase(at);
      while (!cut.empty() && (cut.back() == ' ' || cut.back() == '\n' || cut.back() == '\r')) {
        cut.pop_back();
      }
      cut += " [request details removed]";
    }
  }
  return redact_secrets(blank_named_values(cut));
}

}  // namespace tavoxa
