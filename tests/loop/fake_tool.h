// A tool for loop tests: answers from a script and logs every call.
#ifndef TESTS_LOOP_FAKE_TOOL_H_
#define TESTS_LOOP_FAKE_TOOL_H_

#include <functional>
#include <string>
#include <vector>

#include "tavoxa/tools/base.h"

namespace tavoxa::testing {

class FakeTool final : public BaseAnthropicTool {
 public:
  using Behaviour = std::function<ToolResult(const Json& input)>;

  FakeTool(std::string name, Behaviour behaviour, std::vector<std::string>* events)
      : name_(std::move(name)), behaviour_(std::move(behaviour)), events_(events) {}

  ToolResult operator()(const Json& input) override {
    if (events_ != nullptr) events_->push_back("run:" + name_ + ":" + input.dump());
    return behaviour_(input);
  }
  Json to_params() const override { return {{"type", name_ + "_fake"}, {"name", name_}}; }

 private:
  std::string name_;
  Behaviour behaviour_;
  std::vector<std::string>* events_;
};

}  // namespace tavoxa::testing

#endif  // TESTS_LOOP_FAKE_TOOL_H_
