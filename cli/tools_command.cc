#include <iostream>
#include <string>

#include "commands.h"
#include "tavoxa/tools/collection.h"
#include "tavoxa/tools/default_tools.h"

namespace tavoxa::cli {
namespace {

Json field(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json answer(const ToolResult& result) {
  return Json{{"kind", kind_name(result.kind())},
              {"output", field(result.output())},
              {"error", field(result.error())},
              {"base64_image", field(result.base64_image())},
              {"system", field(result.system())}};
}

Json run_line(ToolCollection& tools, const std::string& line) {
  Json call = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (call.is_discarded()) return {{"failure", "line is not valid JSON"}};
  if (!call.is_object() || !call.contains("name") || !call["name"].is_string() ||
      !call.contains("input") || !call["input"].is_object()) {
    return {{"failure", "a call is an object with a text \"name\" and an object \"input\""}};
  }
  try {
    return answer(tools.run(call["name"].get<std::string>(), call["input"]));
  } catch (const std::exception& e) {
    return {{"failure", e.what()}};
  }
}

}  // namespace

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
    out << run_line(tools, line).dump(-1, ' ', false, Json::error_handler_t::replace) << '\n'
        << std::flush;
  }
  return 0;
}

}  // namespace tavoxa::cli
