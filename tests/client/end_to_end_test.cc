// Bedrock and Vertex requests end to end against the fake service, token endpoint included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/fake_service.h"
#include "client/test_key.h"
#include "fakes/scoped_temp_dir.h"
#include "tavoxa/client/google_auth.h"
#include "tavoxa/client/messages_client.h"
#include "tavoxa/client/signing.h"

namespace tavoxa::client {
namespace {

TEST(VertexEndToEnd, FetchesATokenOnceAndPostsRawPredict) {
  // The token cache outlives a single test, so it is cleared first. Otherwise a leftover token
  // could answer the request and the exchange would not be recorded.
  clear_google_token_cache();
  testing::FakeService service;
  testing::ScopedTempDir dir;
  TestKey key = make_key();
  // The key file's token_uri points at the fake service, so the JWT exchange is recorded there as
  // well.
  const auto path = dir.write("sa.json", Json({{"type", "service_account"},
                                               {"project_id", "from-file"},
                                               {"private_key", key.pem},
                                               {"client_email", "a@b.iam.gserviceaccount.com"},
                                               {"token_uri", service.url() + "/token"}})
                                             .dump());
  // Two message answers are queued for the two create calls. The token request is answered outside
  // this script, yet it still counts as a recorded request.
  service.script({testing::FakeService::message_step(Json::array()),
                  testing::FakeService::message_step(Json::array())});
  ClientSettings s;
  // getenv captures path and service by reference, which holds because both outlive every create
  // call below.
  s.getenv = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "GOOGLE_APPLICATION_CREDENTIALS") return path.string();
    if (name == "CLOUD_ML_REGION") return "europe-west1";
    if (name == "ANTHROPIC_VERTEX_BASE_URL") return service.url() + "/v1/";
    return std::nullopt;
  };
  const Json messages = Json::array({{{"role", "user"}, {"content", "hi"}}});
  const Json tools = Json::array();
  const std::string model = "claude-3-5-sonnet-v2@20241022";
  const std::string system = "sys";
  // A new client is made for each call, so a single token exchange shows that the cached token
  // outlives the client.
  for (int i = 0; i < 2; ++i) {
    make_vertex_client(s)->create({.max_tokens = 5,
                                   .messages = messages,
                                   .model = model,
                                   .system = system,
                                   .tools = tools,
                                   .betas = {"computer-use-2024-10-22"}});
  }
  Json requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);  // one token exchange, two predictions
  EXPECT_EQ(requests[0]["path"], "/token");
  for (int i : {1, 2}) {
    const Json& r = requests[i];
    // The project comes from the key file and the location from CLOUD_ML_REGION. The base URL's
    // trailing slash does not double up in the path.
    EXPECT_EQ(r["path"],
              "/v1/projects/from-file/locations/europe-west1/publishers/anthropic/models/"
              "claude-3-5-sonnet-v2@20241022:rawPredict");
    EXPECT_EQ(testing::recorded_header(r, "authorization"), "Bearer fake-access-token-1");
    EXPECT_EQ(testing::recorded_header(r, "anthropic-beta"), "computer-use-2024-10-22");
    // Vertex carries the API version in the body rather than as a header, and names the model only
    // in the URL.
    EXPECT_EQ(testing::recorded_header(r, "anthropic-version"), "");
    Json body = Json::parse(r["body"].get<std::string>());
    EXPECT_EQ(body["anthropic_version"], "vertex-2023-10-16");
    EXPECT_FALSE(body.contains("model"));
  }
}

TEST(BedrockEndToEnd, SignsForTheOverriddenEndpointAndTheFakeServiceSeesTheSameBytes) {
  testing::FakeService service;
  // The first answer is a 429 with a 1 ms retry-after-ms, so the client retries once. Both
  // attempts must carry a valid signature.
  service.script(
      {{{"status", 429}, {"headers", {{"retry-after-ms", "1"}}}, {"body", Json::object()}},
       testing::FakeService::message_step(Json::array())});
  ClientSettings s;
  // The home has no files, so the keys come only from the environment, and the endpoint override
  // points at the fake service.
  s.home = "/nonexistent";
  s.getenv = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "AWS_ACCESS_KEY_ID") return "AKIDEXAMPLE";
    if (name == "AWS_SECRET_ACCESS_KEY") return "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    if (name == "AWS_ENDPOINT_URL_BEDROCK_RUNTIME") return service.url();
    return std::nullopt;
  };
  const Json messages = Json::array({{{"role", "user"}, {"content", "hi"}}});
  const Json tools = Json::array();
  const std::string model = "anthropic.claude-3-5-sonnet-20241022-v2:0";
  const std::string system = "sys";
  make_bedrock_client(s)->create({.max_tokens = 5,
                                  .messages = messages,
                                  .model = model,
                                  .system = system,
                                  .tools = tools,
                                  .betas = {"computer-use-2024-10-22"}});
  Json requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const Json& r : requests) {
    const std::string path = r["path"];
    // The colon in the model id arrives percent-encoded in the path.
    EXPECT_EQ(path, "/model/anthropic.claude-3-5-sonnet-20241022-v2%3A0/invoke");
    const std::string host = testing::recorded_header(r, "host");
    // Host keeps the overridden endpoint's port, and it is one of the signed headers.
    EXPECT_EQ(host, "127.0.0.1:" + std::to_string(service.port()));
    const std::string date = testing::recorded_header(r, "x-amz-date");
    // Recompute the signature from what arrived: it only matches if the bytes are the same.
    SigV4Result expected =
        sign_v4({.method = "POST",
                 .path = path,
                 .headers = {{"content-type", testing::recorded_header(r, "content-type")},
                             {"host", host},
                             {"x-amz-date", date}},
                 .body = r["body"].get<std::string>()},
                {.access_key_id = "AKIDEXAMPLE",
                 .secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                "us-east-1", "bedrock", date);
    EXPECT_EQ(testing::recorded_header(r, "authorization"), expected.authorization);
    // recorded_header returns an empty string when a header is missing, so this proves no
    // user-agent was sent.
    EXPECT_EQ(testing::recorded_header(r, "user-agent"), "");
  }
}

}  // namespace
}  // namespace tavoxa::client
