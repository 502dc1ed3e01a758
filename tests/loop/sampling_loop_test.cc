#include "tavoxa/loop/sampling_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "client/fake_service.h"
#include "fakes/fake_speech.h"
#include "fakes/fake_system_info.h"
#include "loop/fake_tool.h"
#include "tavoxa/common/base64.h"
#include "tavoxa/common/secrets.h"
#include "tavoxa/common/stop.h"
#include "tavoxa/tools/bash.h"

namespace tavoxa {
namespace {

using ::testing::ElementsAre;
using testing::FakeService;
using testing::FakeSpeech;
using testing::FakeTool;
using ::testing::HasSubstr;
using ::testing::Not;

Json tool_use(const std::string& id, const std::string& name, Json input) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

Json text_block(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

Json image_result(int n) {
  return {{"type", "tool_result"},
          {"content", Json::array({text_block("shot " + std::to_string(n)),
                                   {{"type", "image"},
                                    {"source",
                                     {{"type", "base64"},
                                      {"media_type", "image/png"},
                                      {"data", "img" + std::to_string(n)}}}}})},
          {"tool_use_id", "t" + std::to_string(n)},
          {"is_error", false}};
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class SamplingLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new FakeService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { service_->reset(); }

  // Options wired to the fake service, fake tools "computer" and "bash", and fake speech;
  // every callback logs into events_.
  SamplingLoopOptions options(Json& messages) {
    SamplingLoopOptions o{.model = "claude-test",
                          .provider = APIProvider::ANTHROPIC,
                          .system_prompt_suffix = "",
                          .messages = messages};
    o.api_key = "sk-test-key";
    o.output_callback = [this](const Json& block) {
      events_.push_back("output:" + block.value("id", block.value("text", std::string())));
    };
    o.tool_output_callback = [this](const ToolResult& result, const std::string& id) {
      results_.push_back(result);
      events_.push_back("tool_output:" + id);
    };
    o.api_response_callback = [this](const RawResponse& raw) {
      events_.push_back("api_response:" + std::to_string(raw.status));
    };
    o.make_tools = [this] {
      return ToolCollection::of(
          std::make_unique<FakeTool>(
              "computer",
              [](const Json&) {
                return ToolResult({.output = "Left click performed.", .base64_image = "iVBOR"});
              },
              &events_),
          std::make_unique<FakeTool>(
              "bash", [](const Json& in) { return tool_behaviour_(in); }, &events_));
    };
    o.make_client = [this](APIProvider provider, const std::string& key) {
      keys_seen_.push_back(std::string(to_string(provider)) + ":" + key);
      return client::make_anthropic_client(key, settings());
    };
    o.speech = speech_;
    o.system_info = system_;
    return o;
  }

  client::ClientSettings settings() {
    client::ClientSettings s;
    std::string base = service_->url();
    s.getenv = [base](const std::string& name) -> std::optional<std::string> {
      if (name == "ANTHROPIC_BASE_URL") return base;
      return std::nullopt;
    };
    s.sleep = [this](std::chrono::milliseconds delay) { sleeps_.push_back(delay); };
    return s;
  }

  static Json request_body(const Json& request) {
    return Json::parse(request["body"].get<std::string>());
  }

  static inline FakeService* service_ = nullptr;
  static inline std::function<ToolResult(const Json&)> tool_behaviour_ = [](const Json&) {
    return ToolResult({.output = "ok"});
  };
  std::vector<std::string> events_;
  std::vector<ToolResult> results_;
  std::vector<std::string> keys_seen_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::shared_ptr<FakeSpeech> speech_ = std::make_shared<FakeSpeech>(&events_);
  std::shared_ptr<testing::FakeSystemInfo> system_ = std::make_shared<testing::FakeSystemInfo>();
};

TEST_F(SamplingLoopTest, TwoToolCallsRunInOrderAndTheirResultsGoBackInOneMessage) {
  tool_behaviour_ = [](const Json& in) {
    return CLIResult({.output = "ran " + in.value("command", std::string())});
  };
  const Json first = Json::array({text_block("Let me look."),
                                  tool_use("toolu_1", "computer", {{"action", "left_click"}}),
                                  tool_use("toolu_2", "bash", {{"command", "ls"}})});
  service_->script({FakeService::message_step(first),
                    FakeService::message_step(Json::array({text_block("Done.")}))});
  Json messages = Json::array({{{"role", "user"}, {"content", "Open the terminal"}}});

  Json& returned = sampling_loop(options(messages));

  EXPECT_EQ(&returned, &messages);
  EXPECT_THAT(
      events_,
      ElementsAre("api_response:200", "output:Let me look.", "output:toolu_1",
                  "run:computer:{\"action\":\"left_click\"}", "speak:Left click performed.",
                  "tool_output:toolu_1", "output:toolu_2", "run:bash:{\"command\":\"ls\"}",
                  "speak:ran ls", "tool_output:toolu_2", "api_response:200", "output:Done."));
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(keys_of(messages[1]), (std::vector<std::string>{"role", "content"}));
  EXPECT_EQ(messages[1]["content"], first);
  EXPECT_EQ(keys_of(messages[2]), (std::vector<std::string>{"content", "role"}));
  EXPECT_EQ(messages[2]["role"], "user");
  const Json expected_results = Json::array(
      {{{"type", "tool_result"},
        {"content",
         Json::array(
             {text_block("Left click performed."),
              {{"type", "image"},
               {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBOR"}}}}})},
        {"tool_use_id", "toolu_1"},
        {"is_error", false}},
       {{"type", "tool_result"},
        {"content", Json::array({text_block("ran ls")})},
        {"tool_use_id", "toolu_2"},
        {"is_error", false}}});
  EXPECT_EQ(messages[2]["content"].dump(), expected_results.dump());
  EXPECT_EQ(messages[3]["content"], Json::array({text_block("Done.")}));
  ASSERT_EQ(results_.size(), 2u);
  EXPECT_EQ(results_[1].kind(), ResultKind::kCLIResult);

  // The second request carries the whole conversation so far, assistant blocks unchanged.
  Json requests = service_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(request_body(requests[1])["messages"].dump(),
            Json(Json::array({messages[0], messages[1], messages[2]})).dump());
  // A new client for every request.
  EXPECT_THAT(keys_seen_, ElementsAre("anthropic:sk-test-key", "anthropic:sk-test-key"));
}

TEST_F(SamplingLoopTest, RequestCarriesTheFieldsInOrderWithTheBetaFlagInTheHeader) {
  service_->script({FakeService::message_step(Json::array({text_block("Hi")}))});
  Json messages = Json::array({{{"role", "user"}, {"content", "Hello"}}});
  SamplingLoopOptions o = options(messages);
  o.system_prompt_suffix = "Be brief.";
  sampling_loop(o);

  Json requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json& request = requests[0];
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"], "/v1/messages?beta=true");
  EXPECT_EQ(testing::recorded_header(request, "x-api-key"), "sk-test-key");
  EXPECT_EQ(testing::recorded_header(request, "anthropic-version"), "2023-06-01");
  EXPECT_EQ(testing::recorded_header(request, "anthropic-beta"), "computer-use-2024-10-22");
  EXPECT_EQ(testing::recorded_header(request, "content-type"), "application/json");
  Json body = request_body(request);
  EXPECT_EQ(keys_of(body),
            (std::vector<std::string>{"max_tokens", "messages", "model", "system", "tools"}));
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["model"], "claude-test");
  EXPECT_EQ(body["system"], build_system_prompt(*system_) + " Be brief.");
  EXPECT_EQ(body["tools"], Json::array({{{"type", "computer_fake"}, {"name", "computer"}},
                                        {{"type", "bash_fake"}, {"name", "bash"}}}));
  // Only one assistant message; nothing else is appended for a response without tool calls.
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_THAT(events_, ElementsAre("api_response:200", "output:Hi"));
}

TEST_F(SamplingLoopTest, UnknownToolsEmptyContentAndUnusualBlocksKeepTheLoopGoing) {
  const Json odd_block = {{"type", "thinking_future"}, {"payload", {1, 2}}, {"citations", nullptr}};
  service_->script({FakeService::message_step(
                        Json::array({odd_block, tool_use("toolu_9", "browser", Json::object())})),
                    FakeService::message_step(Json::array())});
  Json messages = Json::array({{{"role", "user"}, {"content", "Go"}}});
  SamplingLoopOptions o = options(messages);
  o.max_tokens = 77;
  sampling_loop(o);

  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1]["content"][0], odd_block);
  EXPECT_EQ(messages[2]["content"][0].dump(), Json({{"type", "tool_result"},
                                                    {"content", "Tool browser is invalid"},
                                                    {"tool_use_id", "toolu_9"},
                                                    {"is_error", true}})
                                                  .dump());
  EXPECT_EQ(messages[3].dump(), R"({"role":"assistant","content":[]})");
  EXPECT_EQ(results_.at(0).kind(), ResultKind::kToolFailure);
  EXPECT_THAT(speech_->spoken(), ElementsAre("Tool browser is invalid"));
  Json requests = service_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(request_body(requests[1])["max_tokens"], 77);
  // An empty suffix adds nothing.
  EXPECT_EQ(request_body(requests[0])["system"], build_system_prompt(*system_));
  EXPECT_EQ(request_body(requests[1])["messages"][1]["content"][0], odd_block);
}

TEST_F(SamplingLoopTest, EachCallSendsTheDateOfThatCall) {
  // A front end that stays up past midnight must not send yesterday's date.
  service_->script(
      {FakeService::message_step(Json::array()), FakeService::message_step(Json::array())});
  Json messages = Json::array({{{"role", "user"}, {"content", "Hello"}}});
  sampling_loop(options(messages));
  system_->set_local_date("Tuesday, December 15, 2026");
  messages.push_back({{"role", "user"}, {"content", "And now?"}});
  sampling_loop(options(messages));

  Json requests = service_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto system_text = [&](int i) {
    return request_body(requests[i])["system"].get<std::string>();
  };
  EXPECT_NE(system_text(0).find("* The current date is Monday, December 14, 2026.\n"),
            std::string::npos);
  EXPECT_NE(system_text(1).find("* The current date is Tuesday, December 15, 2026.\n"),
            std::string::npos);
}

TEST_F(SamplingLoopTest, ToolCallsWithAnUntypedNameGetTheInvalidToolAnswer) {
  service_->script(
      {FakeService::message_step(Json::array(
           {{{"type", "text"}, {"text", 7}},
            {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", 5}, {"input", Json::object()}},
            {{"type", "tool_use"}, {"id", "toolu_2"}, {"name", {{"a", 1}}}, {"input", Json::object()}}})),
       FakeService::message_step(Json::array())});
  Json messages = Json::array({{{"role", "user"}, {"content", "Go"}}});
  SamplingLoopOptions o = options(messages);
  o.output_callback = [](const Json&) {};
  sampling_loop(o);

  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2]["content"][0]["content"], "Tool 5 is invalid");
  EXPECT_EQ(messages[2]["content"][1]["content"], R"(Tool {"a":1} is invalid)");
}

TEST_F(SamplingLoopTest, ErrorAnswersAndRetries) {
  const Json overloaded = {{"type", "error"},
                           {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}};
  const Json bad = {{"type", "error"},
                    {"error", {{"type", "invalid_request_error"}, {"message", "messages: bad"}}}};
  const Json ok = FakeService::message_step(Json::array({text_block("fine")}));
  struct Case {
    std::string name;
    Json steps;
    size_t attempts;
    int error_status;  // 0: the call succeeds
    std::string error_type;
  };
  const std::vector<Case> cases = {
      {"529 then success",
       {{{"status", 529}, {"headers", {{"retry-after-ms", "1"}}}, {"body", overloaded}}, ok},
       2,
       0,
       ""},
      {"dropped connection then success", {{{"drop", true}}, ok}, 2, 0, ""},
      {"x-should-retry on a 400",
       {{{"status", 400}, {"headers", {{"x-should-retry", "true"}}}, {"body", bad}}, ok},
       2,
       0,
       ""},
      {"400 is not retried",
       {{{"status", 400}, {"body", bad}}, ok},
       1,
       400,
       "invalid_request_error"},
      {"x-should-retry false wins over 503",
       {{{"status", 503}, {"headers", {{"x-should-retry", "false"}}}, {"body", overloaded}}},
       1,
       503,
       "overloaded_error"},
      {"a 200 whose body is no message",
       {{{"body", "<html>maintenance</html>"}}},
       1,
       200,
       "invalid_response"},
      {"three 500s exhaust the retries",
       {{{"status", 500}, {"body", overloaded}},
        {{"status", 500}, {"body", overloaded}},
        {{"status", 500}, {"body", overloaded}},
        ok},
       3,
       500,
       "overloaded_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->reset();
    service_->script(c.steps);
    const Json start = Json::array({{{"role", "user"}, {"content", "Hi"}}});
    Json messages = start;
    if (c.error_status == 0) {
      sampling_loop(options(messages));
      EXPECT_EQ(messages.size(), 2u);
    } else {
      try {
        sampling_loop(options(messages));
        ADD_FAILURE() << "no error";
      } catch (const ApiError& e) {
        EXPECT_EQ(e.status(), c.error_status);
        EXPECT_EQ(e.error_type(), c.error_type);
        EXPECT_THAT(std::string(e.what()), ::testing::Not(::testing::HasSubstr("sk-test-key")));
      }
      EXPECT_EQ(messages, start);
    }
    EXPECT_EQ(service_->requests().size(), c.attempts);
  }
  // The 529 asked for 1 ms; the dropped connection waited the first backoff step.
  ASSERT_GE(sleeps_.size(), 2u);
  EXPECT_EQ(sleeps_[0], std::chrono::milliseconds(1));
  EXPECT_GE(sleeps_[1], std::chrono::milliseconds(375));
  EXPECT_LE(sleeps_[1], std::chrono::milliseconds(500));
}

TEST_F(SamplingLoopTest, AFailedRequestKeepsWhatWasAppendedBefore) {
  service_->script(
      {FakeService::message_step(Json::array({tool_use("toolu_1", "bash", {{"command", "pwd"}})})),
       {{"status", 401},
        {"body",
         {{"type", "error"},
          {"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key"}}}}}}});
  Json messages = Json::array({{{"role", "user"}, {"content", "Hi"}}});
  EXPECT_THROW(sampling_loop(options(messages)), ApiError);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[2]["content"][0]["tool_use_id"], "toolu_1");
}

TEST_F(SamplingLoopTest, AFailingToolEndsTheCallButEveryToolUseKeepsAnAnswer) {
  tool_behaviour_ = [](const Json& in) -> ToolResult {
    if (in.value("command", "") == "boom") throw std::runtime_error("disk on fire");
    return ToolResult({.output = "fine"});
  };
  service_->script({FakeService::message_step(
      Json::array({tool_use("toolu_1", "bash", {{"command", "ls"}}),
                   tool_use("toolu_2", "bash", {{"command", "boom"}}),
                   tool_use("toolu_3", "computer", {{"action", "screenshot"}})}))});
  Json messages = Json::array({{{"role", "user"}, {"content", "Hi"}}});
  EXPECT_THROW(sampling_loop(options(messages)), std::runtime_error);
  ASSERT_EQ(messages.size(), 3u);
  const Json& results = messages[2]["content"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["content"][0]["text"], "fine");
  for (int i : {1, 2}) {
    EXPECT_EQ(results[i]["tool_use_id"], "toolu_" + std::to_string(i + 1));
    EXPECT_EQ(results[i]["is_error"], true);
    EXPECT_THAT(results[i]["content"].get<std::string>(), ::testing::HasSubstr("disk on fire"));
  }
  // The third tool never ran.
  EXPECT_EQ(std::count_if(events_.begin(), events_.end(),
                          [](const std::string& e) { return e.starts_with("run:computer"); }),
            0);
}

TEST_F(SamplingLoopTest, StopBeforeAToolAnswersTheRestAsStoppedAndReturns) {
  tool_behaviour_ = [](const Json&) { return ToolResult({.output = "ran"}); };
  service_->script(
      {FakeService::message_step(Json::array({tool_use("toolu_1", "bash", {{"command", "a"}}),
                                              tool_use("toolu_2", "bash", {{"command", "b"}})})),
       FakeService::message_step(Json::array({text_block("never asked")}))});
  Json messages = Json::array({{{"role", "user"}, {"content", "Hi"}}});
  SamplingLoopOptions o = options(messages);
  int asked = 0;
  // Asked before the request, before tool 1 and before tool 2: stop at the third question.
  o.should_stop = [&asked] { return ++asked >= 3; };
  sampling_loop(o);

  ASSERT_EQ(messages.size(), 3u);
  const Json& results = messages[2]["content"];
  EXPECT_EQ(results[0]["content"][0]["text"], "ran");
  EXPECT_EQ(results[1].dump(), Json({{"type", "tool_result"},
                                     {"content", "Stopped by the user before this tool ran."},
                                     {"tool_use_id", "toolu_2"},
                                     {"is_error", true}})
                                   .dump());
  EXPECT_THAT(speech_->spoken(), ElementsAre("ran"));
  EXPECT_EQ(service_->requests().size(), 1u);
  EXPECT_EQ(results_.at(1).error(), std::optional<std::string>(kStoppedByUser));

  // A stop asked before any request sends nothing.
  service_->reset();
  o.should_stop = [] { return true; };
  sampling_loop(o);
  EXPECT_EQ(service_->requests().size(), 0u);
  EXPECT_EQ(messages.size(), 3u);
}

// Every tool_use block of an assistant message has its tool_result in the next message.
void expect_every_tool_use_answered(const Json& messages) {
  for (size_t i = 0; i < messages.size(); ++i) {
    const Json& content = messages[i]["content"];
    if (messages[i]["role"] != "assistant" || !content.is_array()) continue;
    for (const Json& block : content) {
      if (block.value("type", "") != "tool_use") continue;
      SCOPED_TRACE(block.dump());
      ASSERT_LT(i + 1, messages.size());
      bool answered = false;
      for (const Json& reply : messages[i + 1]["content"]) {
        answered |= reply.value("type", "") == "tool_result" && reply["tool_use_id"] == block["id"];
      }
      EXPECT_TRUE(answered);
    }
  }
}

TEST_F(SamplingLoopTest, StopDuringAToolOrARequestEndsTheStepAndLeavesAValidConversation) {
  service_->script(
      {FakeService::message_step(
           Json::array({tool_use("toolu_1", "bash", {{"command", "echo started; sleep 60"}}),
                        tool_use("toolu_2", "bash", {{"command", "echo never"}})})),
       FakeService::message_step(Json::array({text_block("Fine.")})),
       {{"delay", 30}, {"body", {{"content", Json::array()}}}}});
  Json messages = Json::array({{{"role", "user"}, {"content", "Wait a minute"}}});
  SamplingLoopOptions o = options(messages);
  std::ostringstream console;
  o.make_tools = [&console] {
    auto bash = std::make_unique<BashTool>(detail::BashOptions{.output_delay = detail::Seconds(0.02)});
    bash->set_console(&console);
    return ToolCollection::of(std::move(bash));
  };
  auto stop_after = [](std::stop_source& stop, std::chrono::milliseconds lead) {
    return std::thread([&stop, lead] {
      std::this_thread::sleep_for(lead);
      stop.request_stop();
    });
  };

  std::stop_source stop;
  o.stop_token = stop.get_token();
  std::thread stopper = stop_after(stop, std::chrono::milliseconds(800));
  auto begin = std::chrono::steady_clock::now();
  sampling_loop(o);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  ASSERT_EQ(messages.size(), 3u);
  const Json& results = messages[2]["content"];
  ASSERT_EQ(results.size(), 2u);
  const std::string first = results[0].dump();
  EXPECT_THAT(first, ::testing::HasSubstr("started"));
  EXPECT_THAT(first, ::testing::HasSubstr(kInterruptedByUser));
  EXPECT_EQ(results[1]["content"], kStoppedByUser);
  EXPECT_EQ(service_->requests().size(), 1u);

  // The person writes again: the next request carries an answer for every tool call.
  messages.push_back({{"role", "user"}, {"content", "Never mind, say fine."}});
  o.stop_token = {};
  sampling_loop(o);
  ASSERT_EQ(service_->requests().size(), 2u);
  expect_every_tool_use_answered(request_body(service_->requests()[1])["messages"]);
  ASSERT_EQ(messages.size(), 5u);

  // A stop during the request aborts it: nothing is appended, and no retry is sent.
  messages.push_back({{"role", "user"}, {"content", "And now?"}});
  std::stop_source second;
  o.stop_token = second.get_token();
  stopper = stop_after(second, std::chrono::milliseconds(300));
  begin = std::chrono::steady_clock::now();
  sampling_loop(o);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  EXPECT_EQ(messages.size(), 6u);
  EXPECT_EQ(service_->requests().size(), 3u);
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(SamplingLoopTest, PrunesBeforeEveryRequestAndRejectsAnUnknownProviderAfterPruning) {
  Json messages = Json::array();
  for (int i = 0; i < 13; ++i) {
    messages.push_back({{"role", "user"}, {"content", Json::array({image_result(i)})}});
    messages.push_back({{"role", "assistant"}, {"content", Json::array({text_block("ok")})}});
  }
  messages.push_back({{"role", "user"}, {"content", "next"}});
  auto count_images = [](const Json& conversation) {
    long n = 0;
    for (const Json& message : conversation) {
      if (!message["content"].is_array()) continue;
      for (const Json& block : message["content"]) {
        if (!block.contains("content") || !block["content"].is_array()) continue;
        for (const Json& part : block["content"]) n += part["type"] == "image";
      }
    }
    return n;
  };

  Json rejected = messages;
  SamplingLoopOptions bad = options(rejected);
  bad.provider = "azure";
  bad.only_n_most_recent_images = 3;
  EXPECT_THROW(sampling_loop(bad), std::invalid_argument);
  EXPECT_EQ(count_images(rejected), 3);
  EXPECT_TRUE(service_->requests().empty());

  service_->script({FakeService::message_step(Json::array({text_block("ok")}))});
  SamplingLoopOptions o = options(messages);
  o.only_n_most_recent_images = 3;
  sampling_loop(o);
  EXPECT_EQ(count_images(request_body(service_->requests()[0])["messages"]), 3);
  EXPECT_EQ(messages[0]["content"][0]["content"].size(), 1u);  // the text block stays
}

TEST_F(SamplingLoopTest, BedrockAndVertexNeverReceiveTheApiKey) {
  for (APIProvider provider : {APIProvider::BEDROCK, APIProvider::VERTEX}) {
    SCOPED_TRACE(to_string(provider));
    service_->reset();
    service_->script({FakeService::message_step(Json::array({text_block("ok")}))});
    keys_seen_.clear();
    Json messages = Json::array({{{"role", "user"}, {"content", "Hi"}}});
    SamplingLoopOptions o = options(messages);
    o.provider = std::string(to_string(provider));
    o.make_client = [this](APIProvider p, const std::string& key) {
      keys_seen_.push_back(std::string(to_string(p)) + ":" + key);
      return client::make_anthropic_client("unused", settings());
    };
    sampling_loop(o);
    EXPECT_THAT(keys_seen_, ElementsAre(std::string(to_string(provider)) + ":"));
  }
}

TEST(APIProvider, ComparesWithItsTextAndNamesItsDefaultModel) {
  EXPECT_TRUE(APIProvider::BEDROCK == "bedrock");
  EXPECT_FALSE(APIProvider::BEDROCK == "Bedrock");
  EXPECT_EQ(parse_api_provider("vertex"), APIProvider::VERTEX);
  EXPECT_EQ(parse_api_provider("azure"), std::nullopt);
  EXPECT_EQ(PROVIDER_TO_DEFAULT_MODEL_NAME[APIProvider::ANTHROPIC], "claude-3-5-sonnet-20241022");
  EXPECT_EQ(PROVIDER_TO_DEFAULT_MODEL_NAME.at("bedrock"),
            "anthropic.claude-3-5-sonnet-20241022-v2:0");
  EXPECT_EQ(PROVIDER_TO_DEFAULT_MODEL_NAME.at("vertex"), "claude-3-5-sonnet-v2@20241022");
  EXPECT_THROW(PROVIDER_TO_DEFAULT_MODEL_NAME.at("azure"), std::out_of_range);
  EXPECT_EQ(BETA_FLAG, "computer-use-2024-10-22");
}

TEST_F(SamplingLoopTest, SecretsInToolOutputAreRedactedAndEveryAppendedMessageIsSeen) {
  // As the Bedrock client does when it finds its credentials.
  remember_secret("aws-session-token-for-loop-test");
  tool_behaviour_ = [](const Json&) {
    return CLIResult({.output = "token aws-session-token-for-loop-test, encoded " +
                                base64_encode("x=aws-session-token-for-loop-test\n") +
                                "\nAWS_SESSION_TOKEN=aws-session-token-for-loop-test"});
  };
  service_->script(
      {FakeService::message_step(Json::array({tool_use("toolu_1", "bash", {{"command", "env"}})})),
       FakeService::message_step(Json::array({text_block("Done.")}))});
  Json messages = Json::array({{{"role", "user"}, {"content", "Show the environment"}}});
  SamplingLoopOptions o = options(messages);
  std::vector<size_t> sizes;
  o.message_callback = [&](const Json& seen) { sizes.push_back(seen.size()); };

  sampling_loop(o);

  EXPECT_THAT(sizes, ElementsAre(2u, 3u, 4u));
  const std::string sent = service_->requests()[1]["body"].get<std::string>();
  EXPECT_THAT(sent, Not(HasSubstr("aws-session-token-for-loop-test")));
  EXPECT_THAT(sent, Not(HasSubstr(base64_encode("aws-session-token-for-loop-test").substr(4, 20))));
  EXPECT_THAT(messages[2].dump(), HasSubstr("token [redacted], encoded "));
  EXPECT_THAT(messages[2].dump(), HasSubstr("AWS_SESSION_TOKEN=[redacted]"));
  ASSERT_EQ(results_.size(), 1u);  // the page and the console see the cleaned result too
  EXPECT_THAT(*results_[0].output(), Not(HasSubstr("aws-session-token-for-loop-test")));
}

TEST_F(SamplingLoopTest, TheCallersKeyIsRedactedInToolOutput) {
  tool_behaviour_ = [](const Json&) {
    return ToolResult({.output = "ANTHROPIC_API_KEY=sk-ant-caller-key-123"});
  };
  service_->script(
      {FakeService::message_step(Json::array({tool_use("toolu_1", "bash", {{"command", "env"}})})),
       FakeService::message_step(Json::array({text_block("Done.")}))});
  Json messages = Json::array({{{"role", "user"}, {"content", "env"}}});
  SamplingLoopOptions o = options(messages);
  o.api_key = "sk-ant-caller-key-123";
  sampling_loop(o);
  EXPECT_EQ(messages[2]["content"][0]["content"][0]["text"], "ANTHROPIC_API_KEY=[redacted]");
}

}  // namespace
}  // namespace tavoxa
