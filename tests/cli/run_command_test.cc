// `tavoxa run` as a process against the fake service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "cli/cli_process.h"
#include "client/fake_service.h"
#include "fakes/scoped_temp_dir.h"
#include "tavoxa/common/base64.h"
#include "tavoxa/common/stop.h"
#include "tavoxa/platform/file.h"
#include "tavoxa/platform/process.h"
#include "tavoxa/platform/process_tree.h"
#include "tavoxa/tools/base.h"
#include "tavoxa/tools/run.h"

namespace tavoxa {
namespace {

using testing::FakeService;
using ::testing::HasSubstr;
using ::testing::Not;

using Outcome = testing::CliOutcome;

// Runs `tavoxa run ARGS` with exactly `env` as its environment (plus PATH). `watch`, when
// given, sees the process and its output so far whenever new output arrived.
Outcome run_cli(const std::vector<std::string>& env, const std::vector<std::string>& args,
                const std::function<void(platform::Process&, const std::string& out)>& watch = {}) {
  std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(TAVOXA_CLI_PATH);
  argv.push_back("run");
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run_process(argv, std::nullopt, watch);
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
    return FakeService::message_step(Json::array({{{"type", "tool_use"},
                                                   {"id", "toolu_1"},
                                                   {"name", "bash"},
                                                   {"input", {{"command", command}}}},
                                                  {{"type", "tool_use"},
                                                   {"id", "toolu_2"},
                                                   {"name", "bash"},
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
      {"Ctrl-C twice",
       "trap '' USR1; echo $$ > '" + (dir_.path() / "shell").string() + "'; while :; do :; done",
       {platform::sigint(), platform::sigint()},
       130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    service_.script({step(c.command)});
    const auto file = dir_.path() / "stopped.json";
    std::filesystem::remove(file);
    bool sent = false;
    const auto begin = std::chrono::steady_clock::now();
    Outcome run = run_cli({"ANTHROPIC_API_KEY=sk-4", "ANTHROPIC_BASE_URL=" + service_.url()},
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

TEST_F(RunCommandTest, StopsWithStatusOneWhenNobodyReadsItsOutput) {
  const std::string marks = (dir_.path() / "marks").string();
  std::vector<Json> steps;
  for (int i = 0; i < 5; ++i) {
    steps.push_back(FakeService::message_step(
        Json::array({{{"type", "text"}, {"text", "Again."}},
                     {{"type", "tool_use"},
                      {"id", "toolu_" + std::to_string(i)},
                      {"name", "bash"},
                      {"input", {{"command", "echo ran >> " + marks}}}}})));
  }
  service_.script(steps);
  const std::string script =
      "env -i PATH=/usr/bin:/bin ANTHROPIC_API_KEY=sk-4 ANTHROPIC_BASE_URL=\"$1\" \"$0\" run "
      "--conversation \"$2\" Go | true; exit ${PIPESTATUS[0]}";
  const auto file = dir_.path() / "conv.json";
  const RunResult run =
      tavoxa::run({"bash", "-c", script, TAVOXA_CLI_PATH, service_.url(), file.string()});
  EXPECT_EQ(run.returncode, 1);
  EXPECT_THAT(run.error, HasSubstr("error: standard output was closed; the run stopped"));
  EXPECT_LT(service_.requests().size(), 5u);
  // What happened is kept, and every tool call has its answer.
  const Json conversation = read_json(file);
  ASSERT_GE(conversation.size(), 3u);
  EXPECT_EQ(conversation.back()["role"], "user");
}

TEST_F(RunCommandTest, ADeeplyNestedAnswerOrFileEndsWithAClearError) {
  std::string deep;
  for (int i = 0; i < 50000; ++i) deep += R"({"a":)";
  service_.script({{{"status", 200}, {"body", deep}}});
  Outcome run = run_cli({"ANTHROPIC_API_KEY=sk-5", "ANTHROPIC_BASE_URL=" + service_.url()}, {"Go"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "error: Error code: 200 - invalid_response: the response body is JSON nested more "
            "than 256 levels deep\n");

  const auto file = dir_.write("deep.json", "[" + deep);
  run = run_cli({"ANTHROPIC_API_KEY=sk-5"}, {"--conversation", file.string(), "Go"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: " + file.string() + " holds JSON nested more than 256 levels deep\n");
}

TEST_F(RunCommandTest, BlocksWithUntypedTextOrNameAreShownAndAnsweredNotFatal) {
  service_.script(
      {FakeService::message_step(Json::array(
           {{{"type", "text"}, {"text", 7}},
            {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", 5}, {"input", Json::object()}}})),
       FakeService::message_step(Json::array({{{"type", "text"}, {"text", "Done."}}}))});
  const auto file = dir_.path() / "conv.json";
  Outcome run = run_cli({"ANTHROPIC_API_KEY=sk-6", "ANTHROPIC_BASE_URL=" + service_.url()},
                        {"--conversation", file.string(), "Go"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("7\n[tool call] 5 {}\n[tool error] Tool 5 is invalid\n"));
  EXPECT_EQ(read_json(file)[2]["content"][0]["content"], "Tool 5 is invalid");
}

TEST_F(RunCommandTest, RefusesBadUsageWithOneErrorLineAndLeavesTheFileAlone) {
  const std::string not_a_list = "{\"role\": \"user\"}";
  const auto file = dir_.write("bad.json", not_a_list);
  const auto fifo = dir_.path() / "conversation.fifo";
  platform::make_fifo(fifo, 0600);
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
      // Opening a FIFO would wait for a writer forever.
      {"conversation a FIFO",
       {key},
       {"--conversation", fifo.string(), "hi"},
       "error: " + fifo.string() + " is not a regular file\n"},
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

TEST_F(RunCommandTest, CredentialsReachNeitherTheEnvironmentOfTheRunNorTheShellNorTheModel) {
  if (!std::filesystem::exists("/proc/self/environ")) GTEST_SKIP() << "needs /proc (Linux)";
  const std::string key = "sk-ant-run-secret-0042";
  const std::string dir = dir_.path().string();
  dir_.write("secret.txt", key + " " + base64_encode("key=" + key));
  // Finds the run among the shell's ancestors and copies what other programs can read of it.
  const std::string command =
      "p=$$; while [ \"$p\" -gt 1 ] && [ \"$(cat /proc/$p/comm)\" != tavoxa ]; do "
      "p=$(cut -d' ' -f4 /proc/$p/stat); done; "
      "tr '\\0' '\\n' < /proc/$p/environ > " +
      dir + "/run-environ.txt; env > " + dir + "/shell-environ.txt; cat " + dir + "/secret.txt";
  service_.script({FakeService::message_step(Json::array({{{"type", "tool_use"},
                                                           {"id", "toolu_1"},
                                                           {"name", "bash"},
                                                           {"input", {{"command", command}}}}})),
                   FakeService::message_step(Json::array({{{"type", "text"}, {"text", "Ok."}}}))});
  Outcome run =
      run_cli({"ANTHROPIC_API_KEY=" + key, "AWS_ACCESS_KEY_ID=AKIDRUNTEST",
               "AWS_SECRET_ACCESS_KEY=aws-run-secret-0042", "AWS_SESSION_TOKEN=aws-run-token-0042",
               "ANTHROPIC_BASE_URL=" + service_.url()},
              {"Look", "around"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string run_environ = testing::ScopedTempDir::read(dir_.path() / "run-environ.txt");
  const std::string shell_environ = testing::ScopedTempDir::read(dir_.path() / "shell-environ.txt");
  EXPECT_THAT(run_environ, HasSubstr("ANTHROPIC_BASE_URL="));
  EXPECT_THAT(shell_environ, HasSubstr("ANTHROPIC_BASE_URL="));
  for (const std::string& secret :
       std::vector<std::string>{key, "AKIDRUNTEST", "aws-run-secret-0042", "aws-run-token-0042"}) {
    EXPECT_THAT(run_environ, Not(HasSubstr(secret)));
    EXPECT_THAT(shell_environ, Not(HasSubstr(secret)));
  }
  // The file the model had read: the key and its base64 form are gone from the result.
  const std::string sent = service_.requests()[1]["body"].get<std::string>();
  EXPECT_THAT(sent, Not(HasSubstr(key)));
  EXPECT_THAT(sent, Not(HasSubstr(base64_encode("key=" + key).substr(8, 16))));
  EXPECT_THAT(run.out, HasSubstr("[tool result] [redacted] "));
  // The key still reached the service.
  EXPECT_EQ(testing::recorded_header(service_.requests()[0], "x-api-key"), key);
}

TEST_F(RunCommandTest, AServiceErrorQuotesNoSignatureMaterial) {
  const std::string token = "IQoJb3JpZ2luX2VjEJr-run-test-session-token";
  const std::string echoed =
      "The request signature we calculated does not match the signature you provided. Check your "
      "AWS Secret Access Key and signing method.\n\nThe Canonical String for this request should "
      "have been\n'POST\n/model/m/invoke\n\nhost:127.0.0.1\nx-amz-date:20250101T000000Z\n"
      "x-amz-security-token:" +
      token +
      "\n\nhost;x-amz-date;x-amz-security-token\nabc'\n\n"
      "The String-to-Sign should have been\n'AWS4-HMAC-SHA256\n20250101T000000Z\n'";
  service_.script({{{"status", 403},
                    {"headers", {{"x-amzn-ErrorType", "InvalidSignatureException:http://x/"}}},
                    {"body", {{"message", echoed}}}}});
  Outcome run = run_cli({"AWS_ACCESS_KEY_ID=AKIDTEST", "AWS_SECRET_ACCESS_KEY=aws-secret-err-1",
                         "AWS_SESSION_TOKEN=" + token, "AWS_REGION=eu-west-1",
                         "AWS_ENDPOINT_URL_BEDROCK_RUNTIME=" + service_.url()},
                        {"--provider", "bedrock", "hi"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("Error code: 403 - InvalidSignatureException: The request "
                                 "signature we calculated does not match"));
  EXPECT_THAT(run.err, Not(HasSubstr(token)));
  EXPECT_THAT(run.err, Not(HasSubstr("x-amz-date")));
}

TEST_F(RunCommandTest, TheConversationFileKeepsItsModeAndNoLinkIsFollowedWhileSaving) {
  const auto file = dir_.write("conv.json", R"([{"role": "user", "content": "earlier"},
      {"role": "assistant", "content": [{"type": "text", "text": "Yes?"}]}])");
  std::filesystem::permissions(file, std::filesystem::perms(0600));
  // A name the old save wrote through: whatever a link there names must stay as it is.
  const auto victim = dir_.write("victim.txt", "keep me");
  std::filesystem::create_symlink(victim, file.string() + ".tmp");
  service_.script(
      {FakeService::message_step(Json::array({{{"type", "text"}, {"text", "Done."}}}))});
  Outcome run = run_cli({"ANTHROPIC_API_KEY=sk-4", "ANTHROPIC_BASE_URL=" + service_.url()},
                        {"--conversation", file.string(), "Go on"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_json(file).size(), 4u);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(testing::ScopedTempDir::read(victim), "keep me");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("conv.json", "conv.json.tmp", "victim.txt"));
}

TEST_F(RunCommandTest, ARunKilledMidwayHasSavedEveryTurnSoFar) {
  const auto file = dir_.path() / "conv.json";
  service_.script(
      {FakeService::message_step(Json::array({{{"type", "tool_use"},
                                               {"id", "toolu_1"},
                                               {"name", "bash"},
                                               {"input", {{"command", "echo hello"}}}}})),
       // The next answer takes long: the run is killed while it waits.
       {{"delay", 30}, {"body", {{"content", Json::array()}}}}});
  platform::Process child = platform::Process::spawn(
      {.argv = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "ANTHROPIC_API_KEY=sk-5",
                "ANTHROPIC_BASE_URL=" + service_.url(), TAVOXA_CLI_PATH, "run", "--conversation",
                file.string(), "Say", "hello"},
       .search_path = false,
       .stdin_mode = platform::Stdio::kNull,
       .stdout_mode = platform::Stdio::kNull,
       .stderr_mode = platform::Stdio::kNull});
  // The request that waits is the second one; by then the tool results were appended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (service_.requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(service_.requests().size(), 2u);
  child.kill(platform::sigkill());
  child.wait();
  Json conversation = read_json(file);
  ASSERT_EQ(conversation.size(), 3u);
  EXPECT_EQ(conversation[0]["content"], "Say hello");
  EXPECT_EQ(conversation[1]["content"][0]["id"], "toolu_1");
  EXPECT_EQ(conversation[2]["content"][0]["tool_use_id"], "toolu_1");
}

TEST_F(RunCommandTest, ARunSavesBesideAFileThatAnotherRunReplacedAndLosesNoTurns) {
  const auto file = dir_.write("conv.json", "[]");
  service_.script(
      {FakeService::message_step(Json::array({{{"type", "tool_use"},
                                               {"id", "toolu_1"},
                                               {"name", "bash"},
                                               {"input", {{"command", "echo hello"}}}}})),
       {{"delay", 2},
        {"body", {{"content", Json::array({{{"type", "text"}, {"text", "Done."}}})}}}}});
  const std::string other = R"([{"role": "user", "content": "the other run"}])";
  std::thread other_run([&] {
    // Another run saves its turns while this one waits for its second answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (service_.requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    dir_.write("other.tmp", other);
    std::filesystem::rename(dir_.path() / "other.tmp", file);
  });
  Outcome run = run_cli({"ANTHROPIC_API_KEY=sk-6", "ANTHROPIC_BASE_URL=" + service_.url()},
                        {"--conversation", file.string(), "Say", "hello"});
  other_run.join();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(testing::ScopedTempDir::read(file), other);
  std::filesystem::path beside;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (entry.path().filename().string().starts_with("conv.json.run-")) beside = entry.path();
  }
  ASSERT_FALSE(beside.empty());
  EXPECT_EQ(run.err, "warning: " + file.string() +
                         " was changed by another program; this run's conversation is saved to " +
                         beside.string() + "\n");
  Json conversation = read_json(beside);
  ASSERT_EQ(conversation.size(), 4u);
  EXPECT_EQ(conversation[3]["content"][0]["text"], "Done.");
}

}  // namespace
}  // namespace tavoxa
