/*
 * Tests ToolCollection: it lists every tool definition in order while a later tool with the same
 * name takes over dispatch, and run turns unknown names and ToolError into ToolFailure results but
 * lets other exceptions escape. It also checks that a definition without a name is refused, and
 * that a wrongly typed parameter gives the same message from the bash, editor and computer tools.
 * ScriptedTool's reply is chosen by its input, so each outcome of run can be triggered on demand.
 */
#include "tavoxa/tools/collection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "fakes/fake_desktop.h"
#include "fakes/fake_system_info.h"
#include "fakes/scoped_temp_dir.h"
#include "tavoxa/tools/bash.h"
#include "tavoxa/tools/computer.h"
#include "tavoxa/tools/edit.h"

namespace tavoxa {
namespace {

// A tool whose answer is scripted by its input: {"raise": "x"} raises ToolError("x"),
// {"fail": true} throws a plain runtime error, anything else echoes its tag.
class ScriptedTool final : public BaseAnthropicTool {
 public:
  ScriptedTool(std::string name, std::string tag) : name_(std::move(name)), tag_(std::move(tag)) {}
  // The raise key is checked before fail, so an input carrying both yields the ToolError. Anything
  // else, including unknown keys, returns the tag.
  ToolResult operator()(const Json& input) override {
    Inputs inputs(name_, input);
    if (auto message = inputs.optional_string("raise")) throw ToolError(*message);
    if (inputs.find("fail")) throw std::runtime_error("boom");
    return CLIResult({.output = tag_});
  }
  Json to_params() const override { return {{"type", "scripted"}, {"name", name_}}; }

 private:
  std::string name_;
  std::string tag_;
};

// Two tools share the name alpha. The one tagged third is the one run reaches, while to_params
// still lists all three definitions.
ToolCollection make_collection() {
  return ToolCollection::of(std::make_unique<ScriptedTool>("alpha", "first"),
                            std::make_unique<ScriptedTool>("beta", "second"),
                            std::make_unique<ScriptedTool>("alpha", "third"));
}

TEST(ToolCollection, ListsEveryDefinitionAndTheLaterToolWinsAName) {
  ToolCollection tools = make_collection();
  EXPECT_EQ(tools.to_params().size(), 3u);
  // Index 2 is the last alpha, so a duplicate name keeps its place in the definition list.
  EXPECT_EQ(tools.to_params()[2].dump(), R"({"type":"scripted","name":"alpha"})");
  EXPECT_EQ(tools.tool_map().size(), 2u);
  // ScriptedTool ignores the unknown key, so the echoed tag shows which alpha answered.
  ToolResult result = tools.run("alpha", Json::object({{"unknown", 1}}));
  EXPECT_EQ(result, CLIResult({.output = "third"}));
}

TEST(ToolCollection, TurnsUnknownNamesAndToolErrorsIntoFailures) {
  ToolCollection tools = make_collection();
  EXPECT_EQ(tools.run("gamma", Json::object()), ToolFailure({.error = "Tool gamma is invalid"}));
  EXPECT_EQ(tools.run("beta", Json{{"raise", "x"}}), ToolFailure({.error = "x"}));
  // A plain runtime_error is not a ToolError, so run lets it escape instead of turning it into a
  // failure.
  EXPECT_THROW(tools.run("beta", Json{{"fail", true}}), std::runtime_error);
  EXPECT_EQ(tools.run("beta", Json::object()), CLIResult({.output = "second"}));
}

class NamelessTool final : public BaseAnthropicTool {
 public:
  ToolResult operator()(const Json&) override { return {}; }
  Json to_params() const override { return {{"type", "x"}}; }
};

TEST(ToolCollection, RefusesADefinitionWithoutName) {
  // The check is made by of itself, so a nameless tool is refused when the collection is built,
  // before any run.
  EXPECT_THROW(ToolCollection::of(std::make_unique<NamelessTool>()), std::invalid_argument);
}

TEST(ToolCollection, AWronglyTypedInputIsRefusedTheSameWayByEveryTool) {
  // The rule of tools/base.h: the same ToolError text, wrapped only by the tools whose every
  // failure is answered as "Action failed: " or "Command failed: ".
  testing::ScopedTempDir dir;
  // A real file lets the str_replace case get past the path and fail on old_str instead.
  const std::string file = dir.write("f.txt", "x").string();
  ToolCollection tools = ToolCollection::of(
      std::make_unique<ComputerTool>(std::make_unique<testing::FakeDesktop>(),
                                     std::make_unique<testing::FakeSystemInfo>("Linux")),
      std::make_unique<BashTool>(), std::make_unique<EditTool>());
  std::ostringstream console;
  // Captures the lines the tools write, keeping them out of the test output.
  tools.set_console(&console);
  struct Case {
    std::string_view name;
    std::string tool;
    Json input;
    ToolResult expected;
  };
  // Bash and the editor's view case come back as a bare ToolFailure, while str_replace and the
  // computer case are a ToolResult error carrying their prefix.
  const Case cases[] = {
      {"bash command",
       "bash",
       {{"command", 42}},
       ToolFailure({.error = "Parameter `command` should be a string, not a number"})},
      {"bash restart",
       "bash",
       {{"restart", "yes"}},
       ToolFailure({.error = "Parameter `restart` should be a boolean, not a string"})},
      {"editor path",
       "str_replace_editor",
       {{"command", "view"}, {"path", 7}},
       ToolFailure({.error = "Parameter `path` should be a string, not a number"})},
      {"editor text",
       "str_replace_editor",
       {{"command", "str_replace"}, {"path", file}, {"old_str", Json::array({1})}},
       ToolResult(
           {.error = "Command failed: Parameter `old_str` should be a string, not an array"})},
      {"computer text",
       "computer",
       {{"action", "type"}, {"text", Json::object()}},
       ToolResult({.error = "Action failed: Parameter `text` should be a string, not an object"})},
  };
  for (const Case& c : cases) {
    // Names the failing case in the report.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tools.run(c.tool, c.input), c.expected);
  }
}

}  // namespace
}  // namespace tavoxa
