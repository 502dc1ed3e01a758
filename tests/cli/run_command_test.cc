// `tavoxa run` as a process against the fake service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "client/fake_service.h"
#include "fakes/scoped_temp_dir.h"
#include "tavoxa/common/stop.h"
#include "tavoxa/platform/process.h"
#include "tavoxa/platform/process_tree.h"
#include "tavoxa/tools/base.h"

namespace tavoxa {
namespace {

using testing::FakeService;
using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs `tavoxa run ARGS` with exactly `env` as its environment (plus PATH). `watch`, when
// given, sees the process and its output so far after every read.
Outcome run_cli(const std::vector<std::string>& env, const std::vector<std::string>& args,
                const std::function<void(platform::Process&, const std::string& out)>& watch = {}) {
  std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(TAVOXA_CLI_PATH);
  argv.push_back("run");
  argv.insert(argv.end(), args.begin(), args.end());
  platform::Process child = platform::Process::spawn({.argv = argv,
                                                      .search_path = false,
                                                      .stdin_mode = platform::Stdio::kNull,
                                                      .stdout_mode = platform::Stdio::kPipe,
                                                      .stderr_mode = platform::Stdio::kPipe});
  Outcome outcome{};
  // Read in short rounds, so that `watch` sees the output while the run goes on.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    platform::Process::Output output =
        child.drain(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    outcome.out += output.standard_output;
    outcome.err += output.standard_error;
    if (watch && !output.standard_output.empty()) watch(child, outcome.out);
    if (output.complete) break;
  }
  outcome.status = child.wait();
  return outcome;
}

Json read_json(const std::filesystem::path& file) {
  return Json::parse(testing::ScopedTempDir::read(file));
}

class RunCommandTest : public ::testing::Test {
 protected:
  FakeService service_;
  testing::ScopedTempDir dir_;
};

TEST_F(RunCommandTest, HoldsAFullConversationWithEachProvider) {
  const std::string authorized_user =
      dir_.write("adc.json", Json({{"type", "authorized_user"},
                                   {"client_id", "cid"},
                                   {"client_secret", "csecret"},
                                   {"refresh_token", "rtoken"},
                                   {"token_uri", service_.url() + "/token"}})
                                 .dump())
          .string();
  struct Case {
    std::string provider;
    std::vector<std::string> env;
    std::string path;
    std::string auth_prefix;
    std::string model_in_body;  // "" when the model travels in the path
  };
  const std::string home = "HOME=" + dir_.path().string();
  const std::vector<Case> cases = {
      {"anthropic",
       {home, "ANTHROPIC_API_KEY=sk-secret-1", "ANTHROPIC_BASE_URL=" + service_.url()},
       "/v1/messages?beta=true",
       "",
       "claude-3-5-sonnet-20241022"},
      {"bedrock",
       {home, "ANTHROPIC_API_KEY=sk-secret-1", "AWS_ACCESS_KEY_ID=AKIDTEST",
        "AWS_SECRET_ACCESS_KEY=aws-secret-1", "AWS_REGION=eu-west-1",
        "AWS_ENDPOINT_URL_BEDROCK_RUNTIME=" + service_.url()},
       "/model/anthropic.claude-3-5-sonnet-20241022-v2%3A0/invoke",
       "AWS4-HMAC-SHA256 Credential=AKIDTEST/",
       ""},
      {"vertex",
       {home, "GOOGLE_APPLICATION_CREDENTIALS=" + authorized_user, "CLOUD_ML_REGION=us-east5",
        "ANTHROPIC_VERTEX_PROJECT_ID=proj-1",
        "ANTHROPIC_VERTEX_BASE_URL=" + service_.url() + "/v1"},
       "/v1/projects/proj-1/locations/us-east5/publishers/anthropic/models/"
       "claude-3-5-sonnet-v2@20241022:rawPredict",
       "Bearer fake-access-token-1",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    service_.reset();
    service_.script(
        {FakeService::message_step(Json::array({{{"type", "text"}, {"text", "Checking."}},
                                                {{"type", "tool_use"},
                                                 {"id", "toolu_1"},
                                                 {"name", "bash"},
                                                 {"input", {{"command", "echo hello"}}}}})),
         FakeService::message_step(Json::array({{{"type", "text"}, {"text", "All done."}}}))});
    const auto file = dir_.path() / (c.provider + ".json");
    Outcome run =
        run_cli(c.env, {"--provider", c.provider, "--conversation", file.string(), "Say", "hello"});

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("Checking.\n[tool call] bash {\"command\":\"echo hello\"}\n"));
    EXPECT_THAT(run.out, HasSubstr("[tool result] hello\n"));
    EXPECT_THAT(run.out, HasSubstr("All done.\n"));
    for (std::string_view secret : {"sk-secret-1", "aws-secret-1", "csecret", "rtoken"}) {
      EXPECT_THAT(run.out + run.err, Not(HasSubstr(std::string(secret))));
    }
    Json conversation = read_json(file);
    ASSERT_EQ(conversation.size(), 4u);
    EXPECT_EQ(conversation[0], Json({{"role", "user"}, {"content", "Say hello"}}));
    EXPECT_EQ(conversation[2]["content"][0]["content"][0]["text"], "hello");

    Json requests = service_.requests();
    std::vector<Json> model_requests;
    for (const Json& r : requests) {
      if (!r["path"].get<std::string>().ends_with("/token")) model_requests.push_back(r);
    }
    ASSERT_EQ(model_requests.size(), 2u);
    EXPECT_EQ(model_requests[0]["path"], c.path);
    EXPECT_THAT(testing::recorded_header(model_requests[1], "authorization"),
                ::testing::StartsWith(c.auth_prefix));
    Json body = Json::parse(model_requests[0]["body"].get<std::string>());
    EXPECT_EQ(body.value("model", ""), c.model_in_body);
    std::vector<std::string> tool_names;
    for (const Json& tool : body["tools"]) tool_names.push_back(tool["name"]);
    EXPECT_THAT(tool_names, ::testing::ElementsAre("computer", "bash", "str_replace_editor"));
  }
}

TEST_F(RunCommandTest, AFailedRunExitsOneAndStillWritesTheConversation) {
  const auto file = dir_.write("conv.json", R"([{"role": "user", "content": "earlier"},
      {"role": "assistant", "content": [{"type": "text", "text": "Yes?"}]}])");
  service_.script(
      {{{"status", 401},
        {"body",
         {{"type", "error"},
          {"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key"}}}}}}});
  Outcome run = run_cli({"ANTHROPIC_API_KEY=sk-secret-2", "ANTHROPIC_BASE_URL=" + service_.url()},
                        {"--conversation", file.string(), "--max-tokens", "99", "--model", "m-1",
                         "--system-prompt-suffix", "Hurry.", "Do it"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: Error code: 401 - authentication_error: invalid x-api-key\n");
  Json conversation = read_json(file);
  ASSERT_EQ(conversation.size(), 3u);
  EXPECT_EQ(conversation[2], Json({{"role", "user"}, {"content", "Do it"}}));
  Json body = Json::parse(service_.requests()[0]["body"].get<std::string>());
  EXPECT_EQ(body["max_tokens"], 99);
  EXPECT_EQ(body["model"], "m-1");
  EXPECT_THAT(body["system"].get<std::string>(), ::testing::EndsWith("</IMPORTANT> Hurry."));
}

TEST_F(RunCommandTest, FirstSignalStopsTheStepAndSavesSecondExitsAtOnce) {
  auto step = [](const std::string& command) {
    return FakeService::message_step(Json::array(
        {{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "bash"}, {"input", {{"command", command}}}},
         {{"type", "tool_use"}, {"id", "toolu_2"}, {"name", "bash"},
          {"input", {{"command", "echo never"}}}}}));
  };
  struct Case {
    std::string name;
    std::string command;
    std::vector<int> signals;
    int status;
  };
  // The last command keeps the shell busy for the second after the first signal (it does not
  // let the stop break its loop), so that the second signal arrives while the first is at work.
  const std::vector<Case> cases = {
      {"Ctrl-C", "echo started; sleep 60", {platform::sigint()}, 0},
      {"SIGTERM", "echo started; sleep 60", {platform::sigterm()}, 0},
      {"SIGHUP", "echo started; sleep 60", {platform::sighup()}, 0},
      {"Ctrl-C twice", "trap '' USR1; echo $$ > '" + (dir_.path() / "shell").string() +
                           "'; while :; do :; done",
       {platform::sigint(), platform::sigint()}, 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    service_.script({step(c.command)});
    const auto file = dir_.path() / "stopped.json";
    std::filesystem::remove(file);
    bool sent = false;
    const auto begin = std::chrono::steady_clock::now();
    Outcome run = run_cli(
        {"ANTHROPIC_API_KEY=sk-4", "ANTHROPIC_BASE_URL=" + service_.url()},
        {"--conversation", file.string(), "Wait"},
        [&](platform::Process& child, const std::string& out) {
          if (sent || out.find("[tool call] bash") == std::string::npos) return;
          sent = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          for (int sig : c.signals) {
            child.kill(sig);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          }
        });
    EXPECT_TRUE(sent);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status != 0) {
      // Gone at once, with its shell; whatever file there is holds valid JSON.
      if (std::filesystem::exists(file)) {
        EXPECT_NO_THROW(read_json(file));
      }
      const pid_t shell = std::stoi(testing::ScopedTempDir::read(dir_.path() / "shell"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_THAT(platform::list_command_processes({.group = shell}), ::testing::IsEmpty());
      continue;
    }
    EXPECT_THAT(run.err, HasSubstr("stopped by the user"));
    Json conversation = read_json(file);
    ASSERT_EQ(conversation.size(), 3u);
    const std::string results = conversation[2].dump();
    EXPECT_THAT(results, HasSubstr("started"));
    EXPECT_THAT(results, HasSubstr(kInterruptedByUser));
    EXPECT_THAT(results, HasSubstr("Stopped by the user before this tool ran."));
  }
}

TEST_F(RunCommandTest, RefusesBadUsageWithOneErrorLineAndLeavesTheFileAlone) {
  const std::string not_a_list = "{\"role\": \"user\"}";
  const auto file = dir_.write("bad.json", not_a_list);
  const std::string key = "ANTHROPIC_API_KEY=sk-3";
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no prompt", {key}, {}, "error: no PROMPT given (see tavoxa run --help)\n"},
      {"no key", {}, {"hi"}, "error: set ANTHROPIC_API_KEY to use the anthropic provider\n"},
      {"bad provider",
       {key},
       {"--provider", "azure", "hi"},
       "error: --provider must be anthropic, bedrock or vertex, not 'azure'\n"},
      {"bad number",
       {key},
       {"--max-tokens", "lots", "hi"},
       "error: --max-tokens takes a whole number, not 'lots'\n"},
      {"unknown option",
       {key},
       {"--api-key", "x", "hi"},
       "error: unknown option --api-key (see tavoxa run --help)\n"},
      {"conversation not a list",
       {key},
       {"--conversation", file.string(), "hi"},
       "error: " + file.string() + " does not hold a JSON list of messages\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = run_cli(c.env, c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.error);
  }
  EXPECT_EQ(testing::ScopedTempDir::read(file), not_a_list);
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace tavoxa
