#include "tavoxa/tools/collection.h"

#include <stdexcept>

namespace tavoxa {

ToolCollection::ToolCollection(std::vector<std::unique_ptr<BaseAnthropicTool>> tools)
    : tools_(std::move(tools)) {
  for (const auto& tool : tools_) {
    const Json params = tool->to_params();
    auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
      throw std::invalid_argument("tool definition has no \"name\"");
    }
    tool_map_[name->get<std::string>()] = tool.get();
  }
}

Json ToolCollection::to_params() const {
  Json params = Json::array();
  for (const auto& tool : tools_) params.push_back(tool->to_params());
  return params;
}

ToolResult ToolCollection::run(const std::string& name, const Json& tool_input) {
  auto it = tool_map_.find(name);
  if (it == tool_map_.end()) {
    return ToolFailure({.error = "Tool " + name + " is invalid"});
  }
  try {
    return (*it->second)(tool_input);
  } catch (const ToolError& e) {
    return ToolFailure({.error = e.message()});
  }
}

void ToolCollection::set_console(std::ostream* console) {
  for (auto& tool : tools_) tool->set_console(console);
}

void ToolCollection::set_stop_source(const std::stop_source& stop) {
  for (auto& tool : tools_) tool->set_stop_source(stop);
}

}  // namespace tavoxa
