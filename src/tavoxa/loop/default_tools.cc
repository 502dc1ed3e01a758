/*
 * Builds the default tool collection, which holds no tools here.
 */
#include "tavoxa/loop/sampling_loop.h"

namespace tavoxa {

ToolCollection make_default_tools() {
  std::vector<std::unique_ptr<BaseAnthropicTool>> tools;
  return ToolCollection(std::move(tools));
}

}  // namespace tavoxa
