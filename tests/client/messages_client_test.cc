/*
 * Tests the messages client: its retry decision and delays, the parsing of error answers in
 * direct, Bedrock, Google and OAuth shapes, the exact JSON body for each body shape, and whole
 * create calls through a fake transport. ClientTest's sleep records each delay and advances the
 * fixture clock, and now reads that same clock. Retries therefore run instantly, yet each attempt
 * sees a later time. The fake transport answers from a queue of pushed responses or throwing
 * failures and keeps every request it was given.
 */
#include "tavoxa/client/messages_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_transport.h"
#include "tavoxa/client/client_support.h"
#include "tavoxa/client/signing.h"
#include "tavoxa/common/stop.h"
#include "tavoxa/platform/errors.h"

namespace tavoxa::client {
namespace {

using std::chrono::milliseconds;
using testing::FakeTransport;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kMessage = R"({"id":"msg_1","type":"message","role":"assistant","content":[]})";

// Builds a response with only a status and headers; the body stays empty.
RawResponse with_headers(int status, std::vector<std::pair<std::string, std::string>> headers) {
  return RawResponse{.status = status, .headers = std::move(headers)};
}

TEST(RetryPolicy, DecidesFromStatusAndXShouldRetry) {
  struct Case {
    RawResponse response;
    bool retry;
  };
  // 408, 409, 429 and 5xx are retried, while other 4xx statuses are not. An X-Should-Retry header,
  // matched in any case, overrides the status either way.
  const std::vector<Case> cases = {
      {with_headers(408, {}), true},
      {with_headers(409, {}), true},
      {with_headers(429, {}), true},
      {with_headers(500, {}), true},
      {with_headers(529, {}), true},
      {with_headers(400, {}), false},
      {with_headers(401, {}), false},
      {with_headers(404, {}), false},
      {with_headers(413, {}), false},
      {with_headers(400, {{"X-Should-Retry", "true"}}), true},
      {with_headers(503, {{"x-should-retry", "false"}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response.status);
    EXPECT_EQ(detail::should_retry(c.response), c.retry);
  }
}

TEST(RetryPolicy, HonoursTheServersDelayWithinAMinuteElseBacksOff) {
  const auto now = std::chrono::system_clock::from_time_t(1700000000);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<milliseconds> delay;
  };
  // retry-after-ms wins over retry-after, and fractional milliseconds round up, so 250.5 gives
  // 251. retry-after takes whole seconds or an HTTP date, here one 30 s after now. 61 seconds,
  // zero or unparseable text give nullopt, which leaves the delay to backoff.
  const std::vector<Case> cases = {
      {{{"retry-after-ms", "250.5"}}, milliseconds(251)},
      {{{"retry-after-ms", "20"}, {"retry-after", "9"}}, milliseconds(20)},
      {{{"retry-after", "2"}}, milliseconds(2000)},
      {{{"retry-after", "Tue, 14 Nov 2023 22:13:50 GMT"}}, milliseconds(30000)},
      {{{"retry-after", "61"}}, std::nullopt},
      {{{"retry-after", "0"}}, std::nullopt},
      {{{"retry-after", "soon"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "none" : c.headers[0].second);
    EXPECT_EQ(detail::requested_delay(with_headers(429, c.headers), now), c.delay);
  }
  // Backoff starts at 500 ms, doubles per retry and is capped at 8000 ms. The second argument is a
  // jitter fraction that cuts up to a quarter off, so 0.999 turns 500 into 375.
  EXPECT_EQ(detail::backoff_delay(0, 0.0), milliseconds(500));
  EXPECT_EQ(detail::backoff_delay(0, 0.999), milliseconds(375));
  EXPECT_EQ(detail::backoff_delay(1, 0.0), milliseconds(1000));
  EXPECT_EQ(detail::backoff_delay(10, 0.0), milliseconds(8000));
}

TEST(ErrorFromResponse, ReadsEachServicesErrorShape) {
  struct Case {
    std::string name;
    RawResponse response;
    std::string type;
    std::string message;
  };
  // The type is taken from error.type for the direct API, from the part of x-amzn-ErrorType before
  // the colon for Bedrock, from error.status for Google, and from the error string for OAuth. A
  // non-JSON body becomes the message as it stands, and an empty body gets a message naming the
  // status.
  const std::vector<Case> cases = {
      {"anthropic",
       {529, {}, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
       "overloaded_error",
       "Overloaded"},
      {"bedrock",
       {400,
        {{"x-amzn-ErrorType",
          "ValidationException:http://internal.amazon.com/coral/com.amazon.bedrock/"}},
        R"({"message":"Malformed input request"})"},
       "ValidationException",
       "Malformed input request"},
      {"google",
       {404,
        {},
        R"({"error":{"code":404,"message":"Publisher Model not found","status":"NOT_FOUND"}})"},
       "NOT_FOUND",
       "Publisher Model not found"},
      {"oauth",
       {400, {}, R"({"error":"invalid_grant","error_description":"Bad Request"})"},
       "invalid_grant",
       "Bad Request"},
      {"not json",
       {413, {}, "<html>Request Entity Too Large</html>"},
       "api_error",
       "<html>Request Entity Too Large</html>"},
      {"empty", {502, {}, ""}, "api_error", "the service answered with status 502"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiError error = detail::error_from_response(c.response);
    EXPECT_EQ(error.status(), c.response.status);
    EXPECT_EQ(error.error_type(), c.type);
    EXPECT_EQ(error.message(), c.message);
    // what() joins the three parts in one fixed format, for example "Error code: 529 -
    // overloaded_error: Overloaded".
    EXPECT_EQ(std::string(error.what()), "Error code: " + std::to_string(c.response.status) +
                                             " - " + c.type + ": " + c.message);
  }
}

TEST(SerializeBody, WritesExactlyWhatTheJsonLibraryWouldWrite) {
  std::string controls;
  // The first content holds every control character below 0x20, quotes, a backslash and DEL. The
  // second holds valid multibyte UTF-8 followed by invalid bytes, so both escaping and the
  // replacement of bad bytes are exercised.
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  const std::string long_plain(1000, 'A');
  // The tool input mixes nesting, negative and fractional numbers, the largest unsigned 64-bit
  // integer, a key containing a newline and two 1000-character strings. Numbers and long strings
  // must come out exactly as the library writes them.
  Json messages = Json::array(
      {{{"role", "user"}, {"content", controls + "\"quoted\" back\\slash \x7f end"}},
       {{"role", "user"}, {"content", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac and broken \xff\xfe"}},
       {{"role", "assistant"},
        {"content", Json::array({{{"type", "tool_use"},
                                  {"id", "t\"1"},
                                  {"input",
                                   {{"coordinate", {12, -3}},
                                    {"ratio", 0.1},
                                    {"big", 18446744073709551615ULL},
                                    {"flag", true},
                                    {"none", nullptr},
                                    {"empty", Json::object()},
                                    {"list", Json::array()},
                                    {"k\ney", long_plain + "\n" + long_plain + "\\"}}}}})}}});
  const std::string model = "m\"odel";
  const std::string system = "line one\nline two\t\"x\"";
  const Json tools = Json::array({{{"name", "bash"}, {"type", "bash_20241022"}}});
  const MessageRequest request{.max_tokens = 4096,
                               .messages = messages,
                               .model = model,
                               .system = system,
                               .tools = tools,
                               .betas = {"computer-use-2024-10-22"}};
  // The reference is nlohmann's compact dump with the replace error handler, which writes U+FFFD
  // for invalid UTF-8 instead of throwing.
  const auto dump = [](const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  // The direct shape keeps the model in the body, omits the betas and keeps this exact key order.
  EXPECT_EQ(detail::serialize_body(request, detail::BodyShape::kDirect),
            dump({{"max_tokens", 4096},
                  {"messages", messages},
                  {"model", model},
                  {"system", system},
                  {"tools", tools}}));
  // The Bedrock shape drops the model, which goes into the URL, and appends anthropic_version and
  // then anthropic_beta at the end.
  EXPECT_EQ(detail::serialize_body(request, detail::BodyShape::kBedrock),
            dump({{"max_tokens", 4096},
                  {"messages", messages},
                  {"system", system},
                  {"tools", tools},
                  {"anthropic_version", "bedrock-2023-05-31"},
                  {"anthropic_beta", {"computer-use-2024-10-22"}}}));
}

class ClientTest : public ::testing::Test {
 protected:
  ClientSettings settings(std::map<std::string, std::string> env = {}) {
    ClientSettings s;
    s.transport = transport_;
    s.getenv = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.home = "/nonexistent-home";
    // Each sleep is recorded and advances clock_, so an attempt made after a sleep is signed at a
    // later time.
    s.sleep = [this](milliseconds delay) {
      sleeps_.push_back(delay);
      clock_ += delay;
    };
    s.now = [this] { return clock_; };
    return s;
  }

  MessageRequest request() {
    return {.max_tokens = 10,
            .messages = messages_,
            .model = model_,
            .system = system_,
            .tools = tools_,
            .betas = {"computer-use-2024-10-22"}};
  }

  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  std::vector<milliseconds> sleeps_;
  std::chrono::system_clock::time_point clock_ =
      std::chrono::system_clock::from_time_t(1440938160);  // 20150830T123600Z
  // The invalid byte in the content checks that the sent body replaces it rather than failing.
  Json messages_ = Json::array({{{"role", "user"}, {"content", "hi \xff"}}});
  // The colon in this model id must be percent-encoded in the Bedrock URL.
  std::string model_ = "anthropic.claude-3-5-sonnet-20241022-v2:0";
  std::string system_ = "sys";
  Json tools_ = Json::array({{{"name", "bash"}, {"type", "bash_20241022"}}});
};

TEST_F(ClientTest, DirectRetriesThenGivesUpWithTheLastError) {
  const std::string overloaded =
      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
  // There are three attempts: a timeout, a 529 asking for 3 s, and a 529 with no delay. The client
  // gives up after the third, so its error is the one that escapes.
  transport_->push_failure([]() -> RawResponse { throw TimeoutError("Request timed out."); });
  transport_->push(529, overloaded, {{"retry-after", "3"}});
  transport_->push(529, overloaded);
  auto client =
      make_anthropic_client("sk-secret", settings({{"ANTHROPIC_BASE_URL", "http://h:1/p/"}}));
  try {
    client->create(request());
    FAIL() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 529);
    EXPECT_EQ(e.error_type(), "overloaded_error");
    EXPECT_THAT(e.what(), Not(HasSubstr("sk-secret")));
  }
  ASSERT_EQ(transport_->requests().size(), 3u);
  // Two sleeps separate the three attempts. The first comes from backoff after the timeout, and
  // the second honours retry-after as 3000 ms.
  EXPECT_EQ(sleeps_.size(), 2u);
  EXPECT_EQ(sleeps_[1], milliseconds(3000));
  const HttpRequest& sent = transport_->requests()[0];
  // The base URL's trailing slash is used once before v1/messages?beta=true, and the timeout
  // defaults to ten minutes.
  EXPECT_EQ(sent.url, "http://h:1/p/v1/messages?beta=true");
  EXPECT_EQ(sent.timeout, std::chrono::minutes(10));
  // Invalid UTF-8 from a tool cannot make the body unsendable.
  EXPECT_EQ(sent.body,
            "{\"max_tokens\":10,\"messages\":[{\"role\":\"user\",\"content\":\"hi \xEF\xBF\xBD\"}],"
            "\"model\":\"anthropic.claude-3-5-sonnet-20241022-v2:0\",\"system\":\"sys\","
            "\"tools\":[{\"name\":\"bash\",\"type\":\"bash_20241022\"}]}");
}

TEST_F(ClientTest, NeitherAnOversizedAnswerNorAStopIsRetried) {
  transport_->push_failure([]() -> RawResponse {
    throw ApiError(0, "response_too_large", "The service's answer was larger than 64 MB");
  });
  auto client = make_anthropic_client("key", settings());
  // A response_too_large error is not retried: one request is made and the error escapes.
  EXPECT_THROW(client->create(request()), ApiError);
  EXPECT_EQ(transport_->requests().size(), 1u);

  // A stop that arrives while the first attempt fails ends the call before any retry.
  std::stop_source stop;
  transport_->push_failure([&stop]() -> RawResponse {
    stop.request_stop();
    throw TimeoutError("Request timed out.");
  });
  MessageRequest stopped = request();
  stopped.stop = stop.get_token();
  // The stop is raised inside the failing attempt, so the client reports StoppedError instead of
  // the timeout. The second assertion shows the token reached the transport.
  EXPECT_THROW(client->create(stopped), StoppedError);
  EXPECT_EQ(transport_->requests().size(), 2u);
  EXPECT_EQ(transport_->requests()[1].stop.stop_requested(), true);
}

TEST_F(ClientTest, DirectWithoutAKeyFailsBeforeAnyRequest) {
  // An empty key fails with CredentialsError during create, before the transport is called at all.
  EXPECT_THROW(make_anthropic_client("", settings())->create(request()), CredentialsError);
  EXPECT_TRUE(transport_->requests().empty());
}

TEST_F(ClientTest, BedrockSignsEveryAttemptAndSendsTheBedrockBody) {
  // A 500 with retry-after 2 forces a single retry, so the two attempts' signatures can be
  // compared.
  transport_->push(500, "{}", {{"retry-after", "2"}});
  transport_->push(200, kMessage);
  auto client = make_bedrock_client(settings({{"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                                              {"AWS_SECRET_ACCESS_KEY", "secret-key"},
                                              {"AWS_SESSION_TOKEN", "session-token"},
                                              {"AWS_DEFAULT_REGION", "eu-central-1"}}));
  EXPECT_EQ(client->create(request()).body, kMessage);
  ASSERT_EQ(transport_->requests().size(), 2u);
  const HttpRequest& first = transport_->requests()[0];
  const HttpRequest& second = transport_->requests()[1];
  EXPECT_EQ(first.url,
            "https://bedrock-runtime.eu-central-1.amazonaws.com/model/"
            "anthropic.claude-3-5-sonnet-20241022-v2%3A0/invoke");
  Json body = Json::parse(first.body);
  std::vector<std::string> keys;
  // The keys come back in their written order because Json keeps insertion order, and that order
  // fixes the signed body bytes.
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("max_tokens", "messages", "system", "tools",
                                           "anthropic_version", "anthropic_beta"));
  EXPECT_EQ(body["anthropic_version"], "bedrock-2023-05-31");
  EXPECT_EQ(body["anthropic_beta"], Json::array({"computer-use-2024-10-22"}));

  // Matches header names exactly and returns an empty string when a header is missing, so the
  // x-api-key check proves Bedrock sends no API key.
  auto header = [](const HttpRequest& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return std::string();
  };
  EXPECT_EQ(header(first, "x-amz-date"), "20150830T123600Z");
  EXPECT_EQ(header(first, "x-amz-security-token"), "session-token");
  EXPECT_EQ(header(first, "host"), "bedrock-runtime.eu-central-1.amazonaws.com");
  EXPECT_EQ(header(first, "x-api-key"), "");
  // The retry was signed again, at its own time.
  EXPECT_NE(header(second, "x-amz-date"), header(first, "x-amz-date"));
  EXPECT_NE(header(second, "authorization"), header(first, "authorization"));
  // The signature covers the escaped path as sent, the body and the four headers.
  SigV4Result expected =
      sign_v4({.method = "POST",
               .path = "/model/anthropic.claude-3-5-sonnet-20241022-v2%3A0/invoke",
               .headers = {{"content-type", "application/json"},
                           {"host", "bedrock-runtime.eu-central-1.amazonaws.com"},
                           {"x-amz-date", "20150830T123600Z"},
                           {"x-amz-security-token", "session-token"}},
               .body = first.body},
              {.access_key_id = "AKIDEXAMPLE", .secret_access_key = "secret-key"}, "eu-central-1",
              "bedrock", "20150830T123600Z");
  EXPECT_EQ(header(first, "authorization"), expected.authorization);
  // The canonical request escapes the already-escaped path a second time, so %3A appears as %253A.
  EXPECT_THAT(expected.canonical_request, HasSubstr("-v2%253A0/invoke\n"));
  // The credential scope lists key id, date, region, service and aws4_request, and all four
  // headers are signed in sorted order.
  EXPECT_THAT(expected.authorization,
              HasSubstr("Credential=AKIDEXAMPLE/20150830/eu-central-1/bedrock/aws4_request, "
                        "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token, "));
}

TEST_F(ClientTest, BedrockWithoutCredentialsNamesWhereItLooked) {
  try {
    // With an empty home and no AWS variables, the error names the credentials file path it
    // searched, and nothing is sent.
    make_bedrock_client(settings())->create(request());
    FAIL() << "no error";
  } catch (const CredentialsError& e) {
    EXPECT_THAT(e.what(), HasSubstr("/nonexistent-home/.aws/credentials"));
  }
  EXPECT_TRUE(transport_->requests().empty());
}

}  // namespace
}  // namespace tavoxa::client
