// Runs the `tavoxa tools` command as a separate process, the way scripts and users drive it.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli_process.h"
#include "fakes/scoped_temp_dir.h"
#include "tavoxa/platform/fd.h"
#include "tavoxa/platform/process.h"
#include "tavoxa/tools/base.h"
#include "tavoxa/tools/run.h"

namespace tavoxa {
namespace {

using Outcome = testing::CliOutcome;

Outcome run_tools(const std::string& input) {
  return testing::run_process({TAVOXA_CLI_PATH, "tools"}, input);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

TEST(ToolsCommand, AnswersEveryLineInOrderThroughOneCollection) {
  Outcome outcome =
      run_tools(R"({"name": "bash", "input": {"command": "export X=5; cd /; echo start"}})"
                "\n"
                "this is not json\n"
                R"({"name": "bash", "input": {"command": "echo $X $PWD; echo oops >&2"}})"
                "\n"
                R"({"name": "bash", "input": {}})"
                "\n"
                R"({"name": "nope", "input": {"command": "true"}})"
                "\n"
                R"({"name": "bash", "input": ["echo"]})"
                "\n"
                R"({"name": "bash", "input": {"restart": true, "unused": 1}})"
                "\n"
                R"({"name": "bash", "input": {"command": "echo \"[$X]\""}})"
                "\n");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_THAT(
      lines_of(outcome.out),
      ::testing::ElementsAre(
          R"({"kind":"CLIResult","output":"start","error":"","base64_image":null,"system":null})",
          R"({"failure":"line is not valid JSON"})",
          R"({"kind":"CLIResult","output":"5 /","error":"oops","base64_image":null,"system":null})",
          R"({"kind":"ToolFailure","output":null,"error":"no command provided.","base64_image":null,"system":null})",
          R"({"kind":"ToolFailure","output":null,"error":"Tool nope is invalid","base64_image":null,"system":null})",
          R"({"failure":"a call is an object with a text \"name\" and an object \"input\""})",
          R"({"kind":"ToolResult","output":null,"error":null,"base64_image":null,"system":"tool has been restarted."})",
          R"({"kind":"CLIResult","output":"[]","error":"","base64_image":null,"system":null})"));
  // Console lines go to standard error, so standard output stays pure JSON lines.
  EXPECT_THAT(lines_of(outcome.err),
              ::testing::IsSupersetOf({"### Running bash command: export X=5; cd /; echo start",
                                       "### Running bash command: echo $X $PWD; echo oops >&2",
                                       "### Running bash command: (none)",
                                       "### Running bash command: (restart)",
                                       "### Running bash command: echo \"[$X]\""}));
}

TEST(ToolsCommand, RefusesADeeplyNestedLineAndGoesOn) {
  const std::string deep(100000, '[');
  Outcome outcome = run_tools(R"({"name": "x", "input": {"a": )" + deep + "\n" +
                              R"({"name": "nope", "input": {}})" + "\n");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_THAT(
      lines_of(outcome.out),
      ::testing::ElementsAre(
          R"({"failure":"line is JSON nested more than 256 levels deep"})",
          R"({"kind":"ToolFailure","output":null,"error":"Tool nope is invalid","base64_image":null,"system":null})"));
}

TEST(ToolsCommand, StopsWhenNobodyReadsTheAnswers) {
  testing::ScopedTempDir dir;
  const std::string marks = (dir.path() / "marks").string();
  std::string calls;
  for (int i = 0; i < 20; ++i) {
    calls += Json{{"name", "bash"}, {"input", {{"command", "echo ran >> " + marks}}}}.dump() + "\n";
  }
  const std::string input = dir.write("calls.jsonl", calls).string();
  // The reader of the answers (`true`) is gone at once.
  const RunResult result = run({"bash", "-c", "\"$0\" tools < \"$1\" | true; exit ${PIPESTATUS[0]}",
                                TAVOXA_CLI_PATH, input});
  EXPECT_EQ(result.returncode, 1);
  EXPECT_THAT(result.error, ::testing::HasSubstr("the answers can no longer be written; stopping"));
  const std::string ran = testing::ScopedTempDir::read(marks);
  EXPECT_LE(std::count(ran.begin(), ran.end(), '\n'), 2);
}

TEST(ToolsCommand, EmptyInputEndsAtOnce) {
  Outcome outcome = run_tools("");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.status, 0);
}

}  // namespace
}  // namespace tavoxa
