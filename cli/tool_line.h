// One line of `tavoxa tools`: the call it holds, run through a collection, and its answer.
#ifndef TAVOXA_CLI_TOOL_LINE_H_
#define TAVOXA_CLI_TOOL_LINE_H_

#include <string_view>

#include "tavoxa/tools/collection.h"

namespace tavoxa::cli {

// Runs the call `line` holds ({"name": TOOL, "input": {...}}) through `tools` and returns the
// answer: {"kind", "output", "error", "base64_image", "system"}, or {"failure": why} for a
// line that is not such a call (not JSON, nested deeper than kMaxJsonDepth, wrong shape) and
// for a failure that the collection passes on. Never throws but for std::bad_alloc.
Json answer_tool_line(ToolCollection& tools, std::string_view line);

}  // namespace tavoxa::cli

#endif  // TAVOXA_CLI_TOOL_LINE_H_
