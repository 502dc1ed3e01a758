// The tool set of one loop call and of `tavoxa tools`.
#ifndef TAVOXA_TOOLS_DEFAULT_TOOLS_H_
#define TAVOXA_TOOLS_DEFAULT_TOOLS_H_

#include "tavoxa/tools/collection.h"

namespace tavoxa {

// computer, bash, str_replace_editor, in that order, each on this machine's real desktop,
// shell and files. `yield_to_user` sets the computer tool's ComputerToolSettings field.
// Throws std::system_error when a tool cannot be set up.
ToolCollection make_default_tools(bool yield_to_user = false);

}  // namespace tavoxa

#endif  // TAVOXA_TOOLS_DEFAULT_TOOLS_H_
