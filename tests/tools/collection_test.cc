#include "tavoxa/tools/collection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavoxa {
namespace {

// A tool whose answer is scripted by its input: {"raise": "x"} raises ToolError("x"),
// {"fail": true} throws a plain runtime error, anything else echoes its tag.
class ScriptedTool final : public BaseAnthropicTool {
 public:
  ScriptedTool(std::string name, std::string tag) : name_(std::move(name)), tag_(std::move(tag)) {}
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

ToolCollection make_collection() {
  return ToolCollection::of(std::make_unique<ScriptedTool>("alpha", "first"),
                            std::make_unique<ScriptedTool>("beta", "second"),
                            std::make_unique<ScriptedTool>("alpha", "third"));
}

TEST(ToolCollection, ListsEveryDefinitionAndTheLaterToolWinsAName) {
  ToolCollection tools = make_collection();
  EXPECT_EQ(tools.to_params().size(), 3u);
  EXPECT_EQ(tools.to_params()[2].dump(), R"({"type":"scripted","name":"alpha"})");
  EXPECT_EQ(tools.tool_map().size(), 2u);
  ToolResult result = tools.run("alpha", Json::object({{"unknown", 1}}));
  EXPECT_EQ(result, CLIResult({.output = "third"}));
}

TEST(ToolCollection, TurnsUnknownNamesAndToolErrorsIntoFailures) {
  ToolCollection tools = make_collection();
  EXPECT_EQ(tools.run("gamma", Json::object()), ToolFailure({.error = "Tool gamma is invalid"}));
  EXPECT_EQ(tools.run("beta", Json{{"raise", "x"}}), ToolFailure({.error = "x"}));
  EXPECT_THROW(tools.run("beta", Json{{"fail", true}}), std::runtime_error);
  EXPECT_EQ(tools.run("beta", Json::object()), CLIResult({.output = "second"}));
}

class NamelessTool final : public BaseAnthropicTool {
 public:
  ToolResult operator()(const Json&) override { return {}; }
  Json to_params() const override { return {{"type", "x"}}; }
};

TEST(ToolCollection, RefusesADefinitionWithoutName) {
  EXPECT_THROW(ToolCollection::of(std::make_unique<NamelessTool>()), std::invalid_argument);
}

}  // namespace
}  // namespace tavoxa
