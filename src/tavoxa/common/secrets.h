// Credentials this process holds, remembered so that no text that leaves for the model or a
// log carries them: the API key, AWS secret keys and session tokens, Google tokens.
#ifndef TAVOXA_COMMON_SECRETS_H_
#define TAVOXA_COMMON_SECRETS_H_

#include <string>
#include <string_view>
#include <vector>

namespace tavoxa {

// What a secret is replaced with.
inline constexpr std::string_view kRedacted = "[redacted]";

// Secrets shorter than this are not remembered: too likely to match ordinary text.
inline constexpr std::size_t kMinSecretLength = 8;

// At most this many secrets are held; remembering one more forgets the oldest.
inline constexpr std::size_t kMaxSecrets = 64;

// Remembers `secret` for the rest of the process (thread-safe). Short ones are ignored.
void remember_secret(std::string_view secret);

// Every secret remembered so far, oldest first.
std::vector<std::string> remembered_secrets();

// `text` with every occurrence of each secret in `secrets` and of the remembered ones
// replaced by kRedacted, also where a secret appears base64-encoded (standard or URL-safe
// alphabet, at any of the three alignments inside a longer base64 text).
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets = {});

// A service's error text without the request material some services echo: AWS's canonical
// request and string to sign are cut off, header lines and key=value pairs that carry keys,
// tokens, credentials or signatures lose their values, and known secrets are redacted.
std::string scrub_service_text(std::string_view text);

}  // namespace tavoxa

#endif  // TAVOXA_COMMON_SECRETS_H_
