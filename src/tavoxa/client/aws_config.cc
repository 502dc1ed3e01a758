/*
 * Finds AWS credentials, region and the Bedrock endpoint from environment values read through the
 * settings and from the shared credentials and config INI files. parse_ini turns file text into
 * section maps; read_ini wraps it and reports a file that cannot be opened as absent. Credentials
 * come first from the environment key pair, then the profile's section in the credentials file,
 * then its section in the config file; if all fail, an error names the places tried. The region
 * follows a similar chain with a fixed fallback, and any credentials found are passed to
 * remember_secret before being returned.
 */
#include "tavoxa/client/aws_config.h"

#include <fstream>
#include <optional>
#include <sstream>

#include "tavoxa/client/client_support.h"
#include "tavoxa/common/secrets.h"

namespace tavoxa::client {
namespace {

// Only spaces, tabs and carriage returns count as blank; an all-blank line becomes empty.
std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// A missing or unopenable file yields nullopt, so callers skip that source instead of failing.
std::optional<IniFile> read_ini(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return parse_ini(text.str());
}

std::string expand_home(const ClientSettings& settings, const std::string& path) {
  // Only a bare "~" or a "~/" prefix is expanded, so "~/x" becomes home plus "/x" while "~user/x"
  // is left unchanged.
  if (path == "~" || path.starts_with("~/")) return detail::home_folder(settings) + path.substr(1);
  return path;
}

std::string credentials_path(const ClientSettings& settings) {
  // An override path from the environment also gets "~" expansion.
  return expand_home(settings, detail::env(settings, "AWS_SHARED_CREDENTIALS_FILE")
                                   .value_or(detail::home_folder(settings) + "/.aws/credentials"));
}

std::string config_path(const ClientSettings& settings) {
  return expand_home(settings, detail::env(settings, "AWS_CONFIG_FILE")
                                   .value_or(detail::home_folder(settings) + "/.aws/config"));
}

// The profile's section of the config file: "[profile NAME]", or "[default]" for default.
const std::map<std::string, std::string>* config_section(const IniFile& config,
                                                         const std::string& profile) {
  auto it = config.find("profile " + profile);
  // A bare "[default]" section is used only for the default profile, and only when "[profile
  // default]" is absent.
  if (it == config.end() && profile == "default") it = config.find("default");
  return it == config.end() ? nullptr : &it->second;
}

std::optional<AwsCredentials> from_section(const std::map<std::string, std::string>& section) {
  auto key = section.find("aws_access_key_id");
  auto secret = section.find("aws_secret_access_key");
  // Both keys must be present and the key id non-empty; the session token stays optional.
  if (key == section.end() || secret == section.end() || key->second.empty()) return std::nullopt;
  AwsCredentials credentials{.access_key_id = key->second, .secret_access_key = secret->second};
  if (auto token = section.find("aws_session_token"); token != section.end()) {
    credentials.session_token = token->second;
  }
  return credentials;
}

}  // namespace

IniFile parse_ini(const std::string& text) {
  IniFile ini;
  // Points into the map entry of the latest section header; null until the first header, so any
  // earlier pairs are dropped.
  std::map<std::string, std::string>* section = nullptr;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string stripped = trim(line);
    if (stripped.empty() || stripped[0] == '#' || stripped[0] == ';') continue;
    if (stripped.front() == '[' && stripped.back() == ']') {
      // Header names are trimmed, so "[ profile dev ]" is stored as "profile dev"; a repeated
      // header reopens the same map, and later duplicate keys overwrite earlier ones.
      section = &ini[trim(stripped.substr(1, stripped.size() - 2))];
      continue;
    }
    // Lines that are indented in the raw text are skipped, so indented sub-settings never reach
    // the section map.
    if (section == nullptr || line[0] == ' ' || line[0] == '\t') continue;
    size_t eq = stripped.find('=');
    // Text is split at the first '=', so "a = b=c" gives key "a" and value "b=c"; lines without
    // '=' are ignored.
    if (eq == std::string::npos) continue;
    (*section)[trim(stripped.substr(0, eq))] = trim(stripped.substr(eq + 1));
  }
  return ini;
}

std::string aws_profile(const ClientSettings& settings) {
  // AWS_DEFAULT_PROFILE wins over AWS_PROFILE when both are set.
  if (auto p = detail::env(settings, "AWS_DEFAULT_PROFILE")) return *p;
  return detail::env(settings, "AWS_PROFILE").value_or("default");
}

namespace {

AwsCredentials find_aws_credentials_in(const ClientSettings& settings) {
  if (auto key = detail::env(settings, "AWS_ACCESS_KEY_ID")) {
    // The environment pair is used only when both values are present; a lone key id falls through
    // to the files.
    if (auto secret = detail::env(settings, "AWS_SECRET_ACCESS_KEY")) {
      // The token falls back from AWS_SESSION_TOKEN to AWS_SECURITY_TOKEN, and then to an empty
      // string.
      std::string token = detail::env(settings, "AWS_SESSION_TOKEN")
                              .value_or(detail::env(settings, "AWS_SECURITY_TOKEN").value_or(""));
      return {.access_key_id = *key, .secret_access_key = *secret, .session_token = token};
    }
  }
  const std::string profile = aws_profile(settings);
  const std::string shared = credentials_path(settings);
  if (auto file = read_ini(shared)) {
    // The credentials file names its sections by the bare profile name, unlike the config file.
    if (auto it = file->find(profile); it != file->end()) {
      // A profile section without usable keys falls through to the config file rather than failing
      // here.
      if (auto found = from_section(it->second)) return *found;
    }
  }
  const std::string config = config_path(settings);
  if (auto file = read_ini(config)) {
    if (const auto* section = config_section(*file, profile)) {
      if (auto found = from_section(*section)) return *found;
    }
  }
  throw CredentialsError("Unable to locate AWS credentials for profile '" + profile +
                         "': looked at AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY, " + shared +
                         " and " + config);
}

}  // namespace

AwsCredentials find_aws_credentials(const ClientSettings& settings) {
  AwsCredentials found = find_aws_credentials_in(settings);
  // Kept out of tool output and error texts from here on.
  remember_secret(found.secret_access_key);
  remember_secret(found.session_token);
  return found;
}

std::string find_aws_region(const ClientSettings& settings) {
  // Order: AWS_REGION, then AWS_DEFAULT_REGION, then a non-empty region in the profile's config
  // section, then the fixed default.
  if (auto region = detail::env(settings, "AWS_REGION")) return *region;
  if (auto region = detail::env(settings, "AWS_DEFAULT_REGION")) return *region;
  if (auto file = read_ini(config_path(settings))) {
    if (const auto* section = config_section(*file, aws_profile(settings))) {
      if (auto it = section->find("region"); it != section->end() && !it->second.empty()) {
        return it->second;
      }
    }
  }
  return "us-east-1";
}

std::string bedrock_endpoint(const ClientSettings& settings, const std::string& region) {
  std::optional<std::string> url = detail::env(settings, "ANTHROPIC_BEDROCK_BASE_URL");
  // The Bedrock base URL override always wins; the generic AWS endpoint variables are skipped only
  // when the ignore flag is exactly "true".
  if (!url && detail::env(settings, "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS").value_or("") != "true") {
    url = detail::env(settings, "AWS_ENDPOINT_URL_BEDROCK_RUNTIME");
    if (!url) url = detail::env(settings, "AWS_ENDPOINT_URL");
  }
  // The region is spliced into the default runtime host, and trailing slashes are removed whatever
  // the source.
  std::string endpoint = url.value_or("https://bedrock-runtime." + region + ".amazonaws.com");
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

}  // namespace tavoxa::client
