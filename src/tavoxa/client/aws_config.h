// Finding AWS credentials, region and the Bedrock runtime endpoint the way AWS tools do.
#ifndef TAVOXA_CLIENT_AWS_CONFIG_H_
#define TAVOXA_CLIENT_AWS_CONFIG_H_

#include <map>
#include <string>

#include "tavoxa/client/messages_client.h"
#include "tavoxa/client/signing.h"

namespace tavoxa::client {

// Sections of an INI file: name -> (key -> value). Keys and section names are trimmed;
// lines starting with '#' or ';' are comments; indented lines (nested values) are skipped.
using IniFile = std::map<std::string, std::map<std::string, std::string>>;
IniFile parse_ini(const std::string& text);

// The profile: AWS_DEFAULT_PROFILE, else AWS_PROFILE, else "default".
std::string aws_profile(const ClientSettings& settings);

// First hit wins: AWS_ACCESS_KEY_ID with AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN, or the
// older AWS_SECURITY_TOKEN); then the profile's section of the shared credentials file
// (AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials); then its section of the config file
// (AWS_CONFIG_FILE or ~/.aws/config, "[profile NAME]" or "[default]").
// Throws CredentialsError naming the places looked at when none holds a key pair.
AwsCredentials find_aws_credentials(const ClientSettings& settings);

// AWS_REGION, else AWS_DEFAULT_REGION, else the profile's "region" in the config file, else
// "us-east-1".
std::string find_aws_region(const ClientSettings& settings);

// ANTHROPIC_BEDROCK_BASE_URL, else AWS_ENDPOINT_URL_BEDROCK_RUNTIME, else AWS_ENDPOINT_URL
// (these two unless AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is "true"), else
// https://bedrock-runtime.{region}.amazonaws.com. No trailing slash.
std::string bedrock_endpoint(const ClientSettings& settings, const std::string& region);

}  // namespace tavoxa::client

#endif  // TAVOXA_CLIENT_AWS_CONFIG_H_
