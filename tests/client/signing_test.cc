/*
 * Runs sign_v4 over a directory of signing vectors. Each .req file is parsed into a SigV4Request
 * and signed with fixed example credentials in us-east-1. The canonical request, string to sign
 * and Authorization header are then compared byte for byte with the .creq, .sts and .authz files
 * that share its stem. A second test pins amz_date formatting and the SHA-256 hex of an empty
 * body.
 */
#include "tavoxa/client/signing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavoxa::client {
namespace {

namespace fs = std::filesystem;

// The vectors sit in a sigv4 subdirectory of the fixtures directory that the build defines as
// TAVOXA_FIXTURES_DIR.
const fs::path kFixtures = fs::path(TAVOXA_FIXTURES_DIR) / "sigv4";

std::string read_file(const fs::path& path) {
  // Binary mode keeps line endings as stored, so the expected files compare exactly.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A .req file: request line, "Name:value" lines, then an empty line and the body, if any.
SigV4Request parse_req(const std::string& text, std::string& date) {
  SigV4Request request;
  std::istringstream in(text);
  std::string line;
  // For "GET /a?b=c HTTP/1.1" the method is "GET", the target is "/a?b=c", the path is "/a" and
  // the query is "b=c".
  std::getline(in, line);
  request.method = line.substr(0, line.find(' '));
  std::string target = line.substr(line.find(' ') + 1, line.rfind(" HTTP/") - line.find(' ') - 1);
  size_t question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  // Headers run up to the first empty line. Each is split at its first colon, and the value keeps
  // everything after the colon, including spaces. Repeated names stay as separate entries in
  // order, and the last X-Amz-Date wins as the signing date.
  while (std::getline(in, line) && !line.empty()) {
    size_t colon = line.find(':');
    request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    if (line.substr(0, colon) == "X-Amz-Date") date = line.substr(colon + 1);
  }
  return request;
}

TEST(SignV4, MatchesTheAwsTestSuiteAndTheBedrockVectors) {
  const AwsCredentials credentials{.access_key_id = "AKIDEXAMPLE",
                                   .secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
  if (!fs::exists(kFixtures)) GTEST_SKIP() << "no signing vectors at " << kFixtures;
  int cases = 0;
  // The walk order is unspecified, so each case is traced by its stem and the total is checked at
  // the end.
  for (const auto& entry : fs::recursive_directory_iterator(kFixtures)) {
    if (entry.path().extension() != ".req") continue;
    // The stem is the .req path without its extension, and the expected-output files are found by
    // appending their own extensions to it.
    const fs::path stem = entry.path().parent_path() / entry.path().stem();
    SCOPED_TRACE(stem.string());
    const std::string text = read_file(entry.path());
    std::string date;
    SigV4Request request = parse_req(text, date);
    // The body is what follows the first empty line.
    const size_t blank = text.find("\n\n");
    // A request with no blank line has an empty body.
    const std::string body = blank == std::string::npos ? "" : text.substr(blank + 2);
    request.body = body;
    // Vectors whose path contains "derived-bedrock" are signed for the service "bedrock", and all
    // others for "service".
    const bool bedrock = stem.string().find("derived-bedrock") != std::string::npos;
    SigV4Result result =
        sign_v4(request, credentials, "us-east-1", bedrock ? "bedrock" : "service", date);
    EXPECT_EQ(result.canonical_request, read_file(stem.string() + ".creq"));
    EXPECT_EQ(result.string_to_sign, read_file(stem.string() + ".sts"));
    EXPECT_EQ(result.authorization, read_file(stem.string() + ".authz"));
    ++cases;
  }
  // This keeps a missing or partly copied vector set from passing with few or no comparisons.
  EXPECT_GE(cases, 15);
}

TEST(SignV4, FormatsTheDateAndHashesTheBody) {
  // Seconds since the epoch become the basic ISO 8601 form, with no separators and a trailing Z.
  EXPECT_EQ(amz_date(std::chrono::system_clock::from_time_t(1440938160)), "20150830T123600Z");
  // This is the well-known SHA-256 of empty input, the hash used for an empty body.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace tavoxa::client
