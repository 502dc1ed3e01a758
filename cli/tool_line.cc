/*
 * Turns one text line into a tool call and its JSON answer. The line is checked for nesting depth,
 * then JSON syntax, then shape, and the first check that fails returns a {"failure"} object. Only
 * a well-formed call reaches the collection's run. answer() flattens the resulting ToolResult into
 * five fields, each null when absent.
 */
#include "tool_line.h"

#include <new>
#include <optional>
#include <string>

#include "tavoxa/common/json.h"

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

}  // namespace

Json answer_tool_line(ToolCollection& tools, std::string_view line) {
  // The depth check reads the raw text, so a line nested too deeply is refused before the parser
  // ever sees it.
  if (json_too_deep(line)) return {{"failure", "line is JSON " + json_too_deep_text()}};
  Json call = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (call.is_discarded()) return {{"failure", "line is not valid JSON"}};
  if (!call.is_object() || !call.contains("name") || !call["name"].is_string() ||
      !call.contains("input") || !call["input"].is_object()) {
    return {{"failure", "a call is an object with a text \"name\" and an object \"input\""}};
  }
  try {
    return answer(tools.run(call["name"].get<std::string>(), call["input"]));
  } catch (const std::bad_alloc&) {
    // Running out of memory is passed on to the caller; any other std::exception from run becomes
    // a failure answer carrying its message.
    throw;
  } catch (const std::exception& e) {
    return {{"failure", e.what()}};
  }
}

}  // namespace tavoxa::cli
