/*
 * Implements the result arithmetic and input readers declared in base.h. Results are copied or
 * summed field by field, and replace keeps the source's kind. Each typed reader on Inputs goes
 * through find or require, treats JSON null as absent, and throws a ToolError worded with
 * type_phrase when the JSON type differs.
 */
#include "tavoxa/tools/base.h"

#include <iostream>

namespace tavoxa {
namespace {

// An empty text counts as absent here, so operator bool ignores it and combining "" with "x" gives
// "x".
bool has_text(const std::optional<std::string>& field) { return field && !field->empty(); }

std::optional<std::string> combine(const std::optional<std::string>& x,
                                   const std::optional<std::string>& y, bool concatenate) {
  if (has_text(x) && has_text(y)) {
    // Only base64_image passes false, so two images throw, while an image beside an empty or
    // absent one is kept.
    if (!concatenate) throw std::invalid_argument("Cannot combine tool results");
    return *x + *y;
  }
  // When neither has text, y is returned as it stands: "" plus nullopt gives nullopt, and nullopt
  // plus "" gives "".
  return has_text(x) ? x : y;
}

template <typename T>
void apply(std::optional<std::string>& field, const std::optional<T>& change) {
  // An unset outer optional keeps the field; an outer optional that holds an empty inner one
  // clears it.
  if (change) field = *change;
}

}  // namespace

std::string_view kind_name(ResultKind kind) {
  switch (kind) {
    case ResultKind::kCLIResult:
      return "CLIResult";
    case ResultKind::kToolFailure:
      return "ToolFailure";
    case ResultKind::kToolResult:
      break;
  }
  // This return also serves kToolResult, which breaks out of the switch.
  return "ToolResult";
}

ToolResult::operator bool() const {
  return has_text(fields_.output) || has_text(fields_.error) || has_text(fields_.base64_image) ||
         has_text(fields_.system);
}

ToolResult ToolResult::replace(const ResultChanges& changes) const {
  ResultFields fields = fields_;
  apply(fields.output, changes.output);
  apply(fields.error, changes.error);
  apply(fields.base64_image, changes.base64_image);
  apply(fields.system, changes.system);
  // Passing kind_ keeps a CLIResult or ToolFailure of the same kind.
  return ToolResult(std::move(fields), kind_);
}

ToolResult operator+(const ToolResult& a, const ToolResult& b) {
  // The public constructor always sets kToolResult, whatever the kinds of a and b.
  return ToolResult(ResultFields{
      .output = combine(a.output(), b.output(), true),
      .error = combine(a.error(), b.error(), true),
      .base64_image = combine(a.base64_image(), b.base64_image(), false),
      .system = combine(a.system(), b.system(), true),
  });
}

Inputs::Inputs(std::string_view tool_name, const Json& input)
    : tool_name_(tool_name), input_(input) {
  if (!input_.is_object()) {
    throw InputError(tool_name_ + "() takes named inputs as a JSON object");
  }
}

const Json* Inputs::find(std::string_view key) const {
  auto it = input_.find(std::string(key));
  // The pointer refers into input_, and a key holding JSON null is still found here.
  return it == input_.end() ? nullptr : &*it;
}

const Json& Inputs::require(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr) {
    throw InputError(tool_name_ + "() missing 1 required argument: '" + std::string(key) + "'");
  }
  return *value;
}

std::string type_phrase(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::null:
      return "null";
    default:
      // Integer, unsigned and floating values all read as "a number".
      return "a number";
  }
}

namespace {

ToolError wrongly_typed(std::string_view key, std::string_view expected, const Json& value) {
  return ToolError("Parameter `" + std::string(key) + "` should be " + std::string(expected) +
                   ", not " + type_phrase(value));
}

}  // namespace

const std::string& text_value(std::string_view key, const Json& value) {
  if (!value.is_string()) throw wrongly_typed(key, "a string", value);
  // The reference points into value, so it is valid only while value lives.
  return value.get_ref<const std::string&>();
}

std::optional<std::string> Inputs::optional_string(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw wrongly_typed(key, "a string", *value);
  return value->get<std::string>();
}

std::string Inputs::required_string(std::string_view key) const {
  const Json& value = require(key);
  if (!value.is_string()) throw wrongly_typed(key, "a string", value);
  return value.get<std::string>();
}

std::optional<bool> Inputs::optional_bool(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_boolean()) throw wrongly_typed(key, "a boolean", *value);
  return value->get<bool>();
}

// The default console is standard output.
std::ostream* BaseAnthropicTool::default_console() { return &std::cout; }

}  // namespace tavoxa
