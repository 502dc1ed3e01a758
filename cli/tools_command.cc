#include <iostream>
#include <string>

#include "commands.h"
#include "tool_line.h"
#include "tavoxa/tools/collection.h"
#include "tavoxa/tools/default_tools.h"

namespace tavoxa::cli {

int tools_command(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                  std::ostream& console) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    out << "usage: tavoxa tools < calls.jsonl\n"
           "Each input line is {\"name\": TOOL, \"input\": {...}}; each answer line is\n"
           "{\"kind\", \"output\", \"error\", \"base64_image\", \"system\"} or {\"failure\"}.\n";
    return 0;
  }
  // The same tools, in the same order, as one call of the agent loop holds.
  ToolCollection tools = make_default_tools();
  tools.set_console(&console);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    out << answer_tool_line(tools, line).dump(-1, ' ', false, Json::error_handler_t::replace)
        << '\n'
        << std::flush;
    if (!out) {
      // Nobody reads the answers any more: running the remaining calls would act unseen.
      console << "tavoxa tools: the answers can no longer be written; stopping\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace tavoxa::cli
