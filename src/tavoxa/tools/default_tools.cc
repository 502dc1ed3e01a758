#include "tavoxa/tools/default_tools.h"

#include "tavoxa/tools/bash.h"
#include "tavoxa/tools/computer.h"
#include "tavoxa/tools/edit.h"

namespace tavoxa {

ToolCollection make_default_tools() {
  std::vector<std::unique_ptr<BaseAnthropicTool>> tools;
  tools.push_back(std::make_unique<ComputerTool>());
  tools.push_back(std::make_unique<BashTool>());
  tools.push_back(std::make_unique<EditTool>());
  return ToolCollection(std::move(tools));
}

}  // namespace tavoxa
