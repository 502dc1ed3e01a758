// The contract every tool follows: results, the tool error, the abstract tool and its inputs.
#ifndef TAVOXA_TOOLS_BASE_H_
#define TAVOXA_TOOLS_BASE_H_

#include <exception>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavoxa/common/stop.h"

namespace tavoxa {

using Json = nlohmann::ordered_json;

// The kind of a result; whoever holds a ToolResult can test it with kind().
enum class ResultKind { kToolResult, kCLIResult, kToolFailure };

// "ToolResult", "CLIResult" or "ToolFailure".
std::string_view kind_name(ResultKind kind);

// The four optional texts of a result, named when a result is built:
// ToolResult({.output = text}). An empty text is kept, distinct from an absent one.
struct ResultFields {
  std::optional<std::string> output;
  std::optional<std::string> error;
  std::optional<std::string> base64_image;
  std::optional<std::string> system;
};

// Fields to change in replace(): an unset entry keeps the source's value; an entry holding
// std::optional<std::string>{} makes the field absent.
struct ResultChanges {
  std::optional<std::optional<std::string>> output;
  std::optional<std::optional<std::string>> error;
  std::optional<std::optional<std::string>> base64_image;
  std::optional<std::optional<std::string>> system;
};

// The immutable answer of a tool. Copies (also into a ToolResult variable) keep the kind.
class ToolResult {
 public:
  ToolResult() = default;
  explicit ToolResult(ResultFields fields)
      : ToolResult(std::move(fields), ResultKind::kToolResult) {}

  const std::optional<std::string>& output() const { return fields_.output; }
  const std::optional<std::string>& error() const { return fields_.error; }
  const std::optional<std::string>& base64_image() const { return fields_.base64_image; }
  const std::optional<std::string>& system() const { return fields_.system; }
  const ResultFields& fields() const { return fields_; }
  ResultKind kind() const { return kind_; }

  // True when at least one field is a non-empty text.
  explicit operator bool() const;

  // A copy of the same kind with the named fields changed; *this is unchanged.
  ToolResult replace(const ResultChanges& changes) const;

  friend bool operator==(const ToolResult& a, const ToolResult& b) {
    return a.kind_ == b.kind_ && a.fields_.output == b.fields_.output &&
           a.fields_.error == b.fields_.error && a.fields_.base64_image == b.fields_.base64_image &&
           a.fields_.system == b.fields_.system;
  }

 protected:
  ToolResult(ResultFields fields, ResultKind kind) : fields_(std::move(fields)), kind_(kind) {}

 private:
  ResultFields fields_;
  ResultKind kind_ = ResultKind::kToolResult;
};

// Combines field by field (output, error, base64_image, system): two non-empty texts are
// concatenated; otherwise the non-empty one wins, else b's value as it stands. The sum is
// always of kind ToolResult.
// Throws std::invalid_argument("Cannot combine tool results") when both carry an image.
ToolResult operator+(const ToolResult& a, const ToolResult& b);

// Command-line output of the shell tool and the file editor.
class CLIResult final : public ToolResult {
 public:
  explicit CLIResult(ResultFields fields = {})
      : ToolResult(std::move(fields), ResultKind::kCLIResult) {}
};

// Made by the collection when a call cannot be dispatched or a tool raised ToolError.
class ToolFailure final : public ToolResult {
 public:
  explicit ToolFailure(ResultFields fields = {})
      : ToolResult(std::move(fields), ResultKind::kToolFailure) {}
};

// A problem with a tool's inputs or work that the model should read. Derives from
// std::exception directly so that no catch of std::runtime_error swallows it.
class ToolError : public std::exception {
 public:
  explicit ToolError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A required named input is missing, or the inputs are not a JSON object at all.
// Not a ToolError: it passes through ToolCollection::run to the caller.
class InputError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The named inputs of one invocation: the tool-use block's "input" object. Keys that a tool
// does not declare are never looked at.
//
// One rule for inputs of the wrong JSON type, in all three tools: an input that a tool reads as
// text or as true/false and that arrives as another type is refused with
//   ToolError("Parameter `{name}` should be a string, not a number")
// (or "should be a boolean"; the type named as type_phrase() names it). The enumerated names
// (the computer's action, the editor's command) are refused as any unknown name is, and the
// inputs that have their own fixed text (coordinate, view_range, insert_line) keep it. A JSON
// null counts as absent. Whether the tool then wraps the ToolError ("Action failed: ...",
// "Command failed: ...") follows that tool's own catch.
// "a string", "a number", "an array", "an object", "a boolean" or "null": the JSON type of
// `value` as the refusal of a wrongly typed input names it.
std::string type_phrase(const Json& value);

// The text of the input `key` whose value is `value`; throws the rule's ToolError when it is
// not a JSON string.
const std::string& text_value(std::string_view key, const Json& value);

class Inputs {
 public:
  // Throws InputError when `input` is not a JSON object.
  Inputs(std::string_view tool_name, const Json& input);

  // The raw value, or nullptr when the key is absent (a JSON null counts as given).
  const Json* find(std::string_view key) const;
  // Throws InputError("{tool}() missing 1 required argument: '{key}'") when absent.
  const Json& require(std::string_view key) const;

  // Text inputs: absent or null -> nullopt; a JSON string -> its text; any other type throws
  // ToolError (see the rule above). required_string throws InputError when the key is absent.
  std::optional<std::string> optional_string(std::string_view key) const;
  std::string required_string(std::string_view key) const;
  // A true/false input: absent or null -> nullopt; any other type throws ToolError.
  std::optional<bool> optional_bool(std::string_view key) const;

  const std::string& tool_name() const { return tool_name_; }

 private:
  std::string tool_name_;
  const Json& input_;
};

// The abstract base of every tool.
class BaseAnthropicTool {
 public:
  BaseAnthropicTool() = default;
  BaseAnthropicTool(const BaseAnthropicTool&) = delete;
  BaseAnthropicTool& operator=(const BaseAnthropicTool&) = delete;
  virtual ~BaseAnthropicTool() = default;

  // Runs the tool with its named inputs (a JSON object; undeclared keys are ignored).
  // Blocks the calling thread until the tool has answered. Throws ToolError for problems the
  // model should read, InputError for a missing required input, other exceptions for failures
  // that end the loop call.
  virtual ToolResult operator()(const Json& input) = 0;

  // The tool definition sent with every request; carries at least "name".
  virtual Json to_params() const = 0;

  // Where the tool writes its one console line per invocation; standard output by default.
  // The stream must outlive the tool. Not thread-safe: set it before invoking.
  void set_console(std::ostream* console) { console_ = console; }

  // The stop source of the run this tool serves. A running invocation watches its token and
  // ends early when a stop is requested: it answers with what it had done so far followed by
  // kInterruptedByUser. A tool may also request the stop itself (the computer tool does when
  // the person takes over the pointer). Not thread-safe: set it before invoking.
  // A tool that wraps another passes it on.
  virtual void set_stop_source(std::stop_source stop) { stop_ = std::move(stop); }

 protected:
  std::ostream& console() const { return *console_; }
  // Never stopped until set_stop_source() gave a source.
  std::stop_token stop_token() const { return stop_.get_token(); }
  void request_stop() { stop_.request_stop(); }

 private:
  std::ostream* console_ = default_console();
  std::stop_source stop_{std::nostopstate};
  static std::ostream* default_console();
};

}  // namespace tavoxa

#endif  // TAVOXA_TOOLS_BASE_H_
