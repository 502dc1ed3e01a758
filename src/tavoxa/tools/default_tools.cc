/*
 * Builds the default ToolCollection: a computer tool on the platform's default desktop and system
 * info, carrying the caller's yield_to_user setting, followed by the bash and editor tools.
 */
#include "tavoxa/tools/default_tools.h"

#include "tavoxa/tools/bash.h"
#include "tavoxa/tools/computer.h"
#include "tavoxa/tools/edit.h"

namespace tavoxa {

ToolCollection make_default_tools(bool yield_to_user) {
  std::vector<std::unique_ptr<BaseAnthropicTool>> tools;
  tools.push_back(std::make_unique<ComputerTool>(
      platform::make_default_desktop(), platform::make_default_system_info(),
      ComputerToolSettings{.yield_to_user = yield_to_user}));
  tools.push_back(std::make_unique<BashTool>());
  tools.push_back(std::make_unique<EditTool>());
  return ToolCollection(std::move(tools));
}

}  // namespace tavoxa
