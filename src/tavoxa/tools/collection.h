// The tools offered to the model during one loop call, dispatched by name.
#ifndef TAVOXA_TOOLS_COLLECTION_H_
#define TAVOXA_TOOLS_COLLECTION_H_

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "tavoxa/tools/base.h"

namespace tavoxa {

class ToolCollection final {
 public:
  // Takes the tools in the order they are offered. Builds tool_map from each tool's
  // to_params()["name"]; a later tool wins a shared name.
  // Throws std::invalid_argument when a definition carries no text "name".
  explicit ToolCollection(std::vector<std::unique_ptr<BaseAnthropicTool>> tools);

  template <typename... Tools>
  static ToolCollection of(std::unique_ptr<Tools>... tools) {
    std::vector<std::unique_ptr<BaseAnthropicTool>> list;
    (list.push_back(std::move(tools)), ...);
    return ToolCollection(std::move(list));
  }

  const std::vector<std::unique_ptr<BaseAnthropicTool>>& tools() const { return tools_; }
  const std::map<std::string, BaseAnthropicTool*>& tool_map() const { return tool_map_; }

  // The tools' definitions, asked afresh, in order.
  Json to_params() const;

  // Dispatches one call. Unknown name -> ToolFailure "Tool {name} is invalid"; a ToolError
  // becomes a ToolFailure with its message; every other exception propagates unchanged.
  ToolResult run(const std::string& name, const Json& tool_input);

  // Points every tool's console line at `console` (which must outlive the collection).
  void set_console(std::ostream* console);

  // Hands every tool the stop source of the run (see BaseAnthropicTool::set_stop_source).
  void set_stop_source(const std::stop_source& stop);

 private:
  std::vector<std::unique_ptr<BaseAnthropicTool>> tools_;
  std::map<std::string, BaseAnthropicTool*> tool_map_;
};

}  // namespace tavoxa

#endif  // TAVOXA_TOOLS_COLLECTION_H_
