// tavoxa._core: the agent library seen from Python. The package tavoxa/ re-exports these
// names; sampling_loop here is the blocking half that tavoxa.loop.sampling_loop awaits on a
// worker thread.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "tavoxa/client/records.h"
#include "tavoxa/common/text.h"
#include "tavoxa/loop/sampling_loop.h"
#include "tavoxa/platform/errors.h"
#include "tavoxa/tools/base.h"
#include "tavoxa/tools/bash.h"
#include "tavoxa/tools/computer.h"
#include "tavoxa/tools/edit.h"

namespace py = pybind11;

namespace tavoxa {
namespace {

// Exception classes made once at import; the module keeps them alive for the process.
PyObject* g_tool_error = nullptr;
PyObject* g_api_error = nullptr;
PyObject* g_credentials_error = nullptr;

py::object to_python(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return py::none();
    case Json::value_t::boolean:
      return py::bool_(value.get<bool>());
    case Json::value_t::number_integer:
      return py::int_(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return py::int_(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return py::float_(value.get<double>());
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      PyObject* str =
          PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
      if (str == nullptr) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(str);
    }
    case Json::value_t::array: {
      py::list list;
      for (const auto& item : value) list.append(to_python(item));
      return list;
    }
    case Json::value_t::object: {
      py::dict dict;
      for (const auto& [key, item] : value.items()) dict[py::str(key)] = to_python(item);
      return dict;
    }
    default:
      return py::none();  // binary and discarded values never come from a parse
  }
}

Json to_json(py::handle value) {
  if (value.is_none()) return nullptr;
  if (py::isinstance<py::bool_>(value)) return value.cast<bool>();
  if (py::isinstance<py::int_>(value)) return value.cast<std::int64_t>();
  if (py::isinstance<py::float_>(value)) return value.cast<double>();
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  if (py::isinstance<py::dict>(value)) {
    Json object = Json::object();
    for (auto [key, item] : value.cast<py::dict>()) {
      if (!py::isinstance<py::str>(key)) {
        throw py::type_error("message keys must be texts, not " +
                             std::string(py::str(py::type::of(key).attr("__name__"))));
      }
      object[key.cast<std::string>()] = to_json(item);
    }
    return object;
  }
  if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    Json array = Json::array();
    for (auto item : value) array.push_back(to_json(item));
    return array;
  }
  throw py::type_error("cannot send a value of type " +
                       std::string(py::str(py::type::of(value).attr("__name__"))) +
                       " to the model service");
}

std::optional<std::string> optional_text(const py::handle& value) {
  if (value.is_none()) return std::nullopt;
  return value.cast<std::string>();
}

// A result as its own Python class (ToolResult, CLIResult or ToolFailure).
py::object result_to_python(const ToolResult& result) {
  switch (result.kind()) {
    case ResultKind::kCLIResult:
      return py::cast(CLIResult(result.fields()));
    case ResultKind::kToolFailure:
      return py::cast(ToolFailure(result.fields()));
    case ResultKind::kToolResult:
      break;
  }
  return py::cast(ToolResult(result.fields()));
}

std::string repr_text(const std::optional<std::string>& text) {
  return text ? std::string(py::repr(py::str(*text))) : "None";
}

// The headers of a raw response as Python sees them: looked up without regard to case.
struct Headers {
  std::vector<std::pair<std::string, std::string>> pairs;

  std::optional<std::string> find(std::string_view name) const {
    for (const auto& [key, value] : pairs) {
      if (tavoxa::equals_ignoring_ascii_case(key, name)) {
        return value;
      }
    }
    return std::nullopt;
  }
};

// Keeps the caller's list in step with the loop's JSON copy: appends what the loop appended
// and carries over the pruning, which only replaces content lists of tool-result blocks.
// Runs with the GIL held while the loop waits (in a callback) or after it ended.
class MessageMirror final {
 public:
  MessageMirror(py::list target, std::size_t synced)
      : target_(std::move(target)), synced_(synced) {}

  void update(const Json& conversation) {
    const std::size_t shared = std::min(synced_, conversation.size());
    for (std::size_t i = 0; i < shared; ++i) carry_pruning(target_[i], conversation[i]);
    for (; synced_ < conversation.size(); ++synced_)
      target_.append(to_python(conversation[synced_]));
  }

 private:
  static void carry_pruning(py::handle message, const Json& mirrored) {
    if (!py::isinstance<py::dict>(message) || !mirrored.is_object()) return;
    py::dict dict = py::reinterpret_borrow<py::dict>(message);
    if (!dict.contains("content")) return;
    py::object content = dict["content"];
    const auto it = mirrored.find("content");
    if (!py::isinstance<py::list>(content) || it == mirrored.end() || !it->is_array()) return;
    py::list blocks = content.cast<py::list>();
    if (blocks.size() != it->size()) return;
    for (std::size_t j = 0; j < blocks.size(); ++j) {
      py::handle block = blocks[j];
      const Json& mirrored_block = (*it)[j];
      if (!py::isinstance<py::dict>(block) || !mirrored_block.is_object()) continue;
      py::dict block_dict = py::reinterpret_borrow<py::dict>(block);
      if (!block_dict.contains("type") ||
          !py::str(block_dict["type"]).equal(py::str("tool_result")))
        continue;
      const auto inner = mirrored_block.find("content");
      if (inner == mirrored_block.end() || !inner->is_array()) continue;
      py::object old =
          block_dict.contains("content") ? py::object(block_dict["content"]) : py::none();
      if (py::isinstance<py::list>(old) && py::len(old) != inner->size()) {
        block_dict["content"] = to_python(*inner);
      }
    }
  }

  py::list target_;
  std::size_t synced_;
};

// The blocking loop call. Converts the conversation once, runs the C++ loop without the GIL,
// and takes the GIL for every callback; the caller's list is updated before each callback
// and once more at the end, also when the call fails.
void run_sampling_loop(const std::string& model, const std::string& provider,
                       const std::string& system_prompt_suffix, py::list messages,
                       py::object output_callback, py::object tool_output_callback,
                       py::object api_response_callback, const std::string& api_key,
                       std::optional<int> only_n_most_recent_images, int max_tokens,
                       py::object should_stop, std::optional<std::stop_source> stop,
                       bool yield_to_user) {
  Json conversation = to_json(messages);
  MessageMirror mirror(messages, conversation.size());

  SamplingLoopOptions options{
      .model = model,
      .provider = ProviderChoice(provider),
      .system_prompt_suffix = system_prompt_suffix,
      .messages = conversation,
      .api_key = api_key,
      .only_n_most_recent_images = only_n_most_recent_images,
      .max_tokens = max_tokens,
      .stop_token = stop ? stop->get_token() : std::stop_token(),
      .yield_to_user = yield_to_user,
  };
  if (!output_callback.is_none()) {
    options.output_callback = [&](const Json& block) {
      py::gil_scoped_acquire gil;
      mirror.update(conversation);
      output_callback(to_python(block));
    };
  }
  if (!tool_output_callback.is_none()) {
    options.tool_output_callback = [&](const ToolResult& result, const std::string& id) {
      py::gil_scoped_acquire gil;
      mirror.update(conversation);
      tool_output_callback(result_to_python(result), id);
    };
  }
  if (!api_response_callback.is_none()) {
    options.api_response_callback = [&](const RawResponse& response) {
      py::gil_scoped_acquire gil;
      mirror.update(conversation);
      api_response_callback(py::cast(response));
    };
  }
  if (!should_stop.is_none()) {
    options.should_stop = [&]() {
      py::gil_scoped_acquire gil;
      return py::bool_(should_stop()).cast<bool>();
    };
  }

  std::exception_ptr failure;
  {
    py::gil_scoped_release release;
    try {
      sampling_loop(options);
    } catch (...) {  // carried past the GIL hand-over, rethrown unchanged below
      failure = std::current_exception();
    }
  }
  mirror.update(conversation);
  if (failure) std::rethrow_exception(failure);
}

void raise_with_attributes(PyObject* type, const std::string& message,
                           std::initializer_list<std::pair<const char*, py::object>> attributes) {
  py::object error = py::reinterpret_borrow<py::object>(type)(message);
  for (const auto& [name, value] : attributes) error.attr(name) = value;
  PyErr_SetObject(type, error.ptr());
}

void translate(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const ToolError& e) {
    raise_with_attributes(g_tool_error, e.message(), {});
  } catch (const ApiError& e) {
    raise_with_attributes(
        g_api_error, e.what(),
        {{"status_code", e.status() ? py::object(py::int_(e.status())) : py::none()},
         {"error_type", py::str(e.error_type())},
         {"message", py::str(e.message())}});
  } catch (const CredentialsError& e) {
    raise_with_attributes(g_credentials_error, e.what(), {});
  } catch (const TimeoutError& e) {
    PyErr_SetString(PyExc_TimeoutError, e.what());
  } catch (const std::system_error& e) {
    const int code = e.code().category() == std::generic_category() ||
                             e.code().category() == std::system_category()
                         ? e.code().value()
                         : 0;
    // The errno picks the subclass (FileNotFoundError, ...); the text stays the C++ message.
    py::object os_error = py::reinterpret_borrow<py::object>(PyExc_OSError);
    py::object type = code ? py::object(py::type::of(os_error(code, ""))) : os_error;
    py::object error = type(e.what());
    if (code) error.attr("errno") = code;
    PyErr_SetObject(type.ptr(), error.ptr());
  } catch (const InputError& e) {
    // A missing required input, as Python reports a missing argument.
    PyErr_SetString(PyExc_TypeError, e.what());
  }
}

}  // namespace
}  // namespace tavoxa

PYBIND11_MODULE(_core, m) {
  using namespace pybind11::literals;
  namespace tx = tavoxa;
  m.doc() = "The Velunor agent library (C++); use the tavoxa package instead of this module.";

  tx::g_tool_error = PyErr_NewExceptionWithDoc(
      "tavoxa._core.ToolError", "A tool refused its inputs or failed; `message` holds the text.",
      PyExc_Exception, nullptr);
  tx::g_api_error = PyErr_NewExceptionWithDoc(
      "tavoxa._core.ApiError",
      "The model service answered with an error or could not be reached (status_code None).",
      PyExc_Exception, nullptr);
  tx::g_credentials_error = PyErr_NewExceptionWithDoc(
      "tavoxa._core.CredentialsError",
      "The Bedrock or Vertex client found no usable credentials, region or project.",
      PyExc_Exception, nullptr);
  m.add_object("ToolError", py::handle(tx::g_tool_error));
  m.add_object("ApiError", py::handle(tx::g_api_error));
  m.add_object("CredentialsError", py::handle(tx::g_credentials_error));
  py::register_exception_translator(&tx::translate);

  auto optional_field = [](const char* name) { return py::arg(name) = py::none(); };
  auto make_fields = [](const py::object& output, const py::object& error,
                        const py::object& base64_image, const py::object& system) {
    return tx::ResultFields{.output = tx::optional_text(output),
                            .error = tx::optional_text(error),
                            .base64_image = tx::optional_text(base64_image),
                            .system = tx::optional_text(system)};
  };

  py::class_<tx::ToolResult>(m, "ToolResult", "The immutable answer of a tool.")
      .def(py::init([make_fields](py::object output, py::object error, py::object base64_image,
                                  py::object system) {
             return tx::ToolResult(make_fields(output, error, base64_image, system));
           }),
           py::kw_only(), optional_field("output"), optional_field("error"),
           optional_field("base64_image"), optional_field("system"))
      .def_property_readonly("output", &tx::ToolResult::output)
      .def_property_readonly("error", &tx::ToolResult::error)
      .def_property_readonly("base64_image", &tx::ToolResult::base64_image)
      .def_property_readonly("system", &tx::ToolResult::system)
      .def("__bool__", [](const tx::ToolResult& r) { return static_cast<bool>(r); })
      .def("__add__", [](const tx::ToolResult& a, const tx::ToolResult& b) { return a + b; })
      .def("__eq__",
           [](const tx::ToolResult& a, const py::object& b) -> py::object {
             if (!py::isinstance<tx::ToolResult>(b))
               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             return py::bool_(a == b.cast<const tx::ToolResult&>());
           })
      .def(
          "replace",
          [](const tx::ToolResult& r, const py::kwargs& changes) {
            tx::ResultChanges c;
            for (auto [key, value] : changes) {
              const auto name = key.cast<std::string>();
              auto text = tx::optional_text(value);
              if (name == "output")
                c.output = text;
              else if (name == "error")
                c.error = text;
              else if (name == "base64_image")
                c.base64_image = text;
              else if (name == "system")
                c.system = text;
              else
                throw py::type_error("replace() got an unexpected keyword argument '" + name + "'");
            }
            return tx::result_to_python(r.replace(c));
          })
      .def("__repr__", [](const tx::ToolResult& r) {
        return std::string(tx::kind_name(r.kind())) + "(output=" + tx::repr_text(r.output()) +
               ", error=" + tx::repr_text(r.error()) +
               ", base64_image=" + tx::repr_text(r.base64_image()) +
               ", system=" + tx::repr_text(r.system()) + ")";
      });
  m.attr("ToolResult").attr("__hash__") = py::none();

  py::class_<tx::CLIResult, tx::ToolResult>(m, "CLIResult", "Command-line output of a tool.")
      .def(py::init([make_fields](py::object output, py::object error, py::object base64_image,
                                  py::object system) {
             return tx::CLIResult(make_fields(output, error, base64_image, system));
           }),
           py::kw_only(), optional_field("output"), optional_field("error"),
           optional_field("base64_image"), optional_field("system"));
  py::class_<tx::ToolFailure, tx::ToolResult>(m, "ToolFailure",
                                              "A call the collection could not run.")
      .def(py::init([make_fields](py::object output, py::object error, py::object base64_image,
                                  py::object system) {
             return tx::ToolFailure(make_fields(output, error, base64_image, system));
           }),
           py::kw_only(), optional_field("output"), optional_field("error"),
           optional_field("base64_image"), optional_field("system"));

  py::class_<tx::BaseAnthropicTool>(m, "NativeTool", "A tool of the C++ library.")
      .def(
          "call",
          [](tx::BaseAnthropicTool& tool, const py::dict& inputs) {
            const tx::Json input = tx::to_json(inputs);
            tx::ToolResult result;
            {
              py::gil_scoped_release release;
              result = tool(input);
            }
            return tx::result_to_python(result);
          },
          "inputs"_a, "Runs the tool with its named inputs; blocks without the GIL.")
      .def("to_params",
           [](const tx::BaseAnthropicTool& tool) { return tx::to_python(tool.to_params()); });
  m.def(
      "make_tool",
      [](std::string_view name) -> std::unique_ptr<tx::BaseAnthropicTool> {
        if (name == tx::BashTool::name) return std::make_unique<tx::BashTool>();
        if (name == tx::EditTool::name) return std::make_unique<tx::EditTool>();
        if (name == tx::ComputerTool::name) return std::make_unique<tx::ComputerTool>();
        throw py::value_error("no native tool named " + std::string(name));
      },
      "name"_a);

  py::class_<tx::Headers>(m, "Headers", "Response headers; names compare without regard to case.")
      .def("__getitem__",
           [](const tx::Headers& h, std::string_view name) {
             if (auto value = h.find(name)) return *value;
             throw py::key_error(std::string(name));
           })
      .def(
          "get",
          [](const tx::Headers& h, std::string_view name, py::object fallback) {
            if (auto value = h.find(name)) return py::object(py::str(*value));
            return fallback;
          },
          "name"_a, "default"_a = py::none())
      .def("__contains__",
           [](const tx::Headers& h, std::string_view name) { return h.find(name).has_value(); })
      .def("__len__", [](const tx::Headers& h) { return h.pairs.size(); })
      .def("__iter__",
           [](const tx::Headers& h) {
             py::list names;
             for (const auto& pair : h.pairs) names.append(pair.first);
             return py::iter(names);
           })
      .def("keys",
           [](const tx::Headers& h) {
             py::list names;
             for (const auto& pair : h.pairs) names.append(pair.first);
             return names;
           })
      .def(
          "items", [](const tx::Headers& h) { return h.pairs; },
          "(name, value) pairs in arrival order.");

  py::class_<tx::RawResponse>(m, "RawResponse", "A model-service answer as it arrived.")
      .def_property_readonly("status_code", [](const tx::RawResponse& r) { return r.status; })
      .def_property_readonly(
          "headers", [](const tx::RawResponse& r) { return tx::Headers{r.headers}; },
          "The headers: a read-only mapping whose names ignore case.")
      .def(
          "header", [](const tx::RawResponse& r, std::string_view name) { return r.header(name); },
          "name"_a, "The first header of that name, compared without regard to case, or None.")
      .def_property_readonly("content", [](const tx::RawResponse& r) { return py::bytes(r.body); })
      .def_property_readonly(
          "text", [](const tx::RawResponse& r) { return tx::to_python(tx::Json(r.body)); })
      .def("json", [](const tx::RawResponse& r) {
        return py::module_::import("json").attr("loads")(tx::to_python(tx::Json(r.body)));
      });

  m.def(
      "sampling_loop", &tx::run_sampling_loop, py::kw_only(), "model"_a, "provider"_a,
      "system_prompt_suffix"_a, "messages"_a, "output_callback"_a, "tool_output_callback"_a,
      "api_response_callback"_a, "api_key"_a, "only_n_most_recent_images"_a = py::none(),
      "max_tokens"_a = 4096, "should_stop"_a = py::none(), "stop"_a = py::none(),
      "yield_to_user"_a = false,
      "Runs the agent on this thread until a response asks for no tool; the list grows in place.");

  py::class_<std::stop_source>(m, "StopSource",
                               "Stops a running sampling_loop at once, from any thread.")
      .def(py::init<>())
      .def(
          "request_stop", [](std::stop_source& s) { return s.request_stop(); },
          "Asks the loop to stop its running step now; True the first time.")
      .def_property_readonly("stop_requested", &std::stop_source::stop_requested);

  // Lets the tests check that each C++ failure kind arrives as its Python kind.
  m.def(
      "_throw",
      [](std::string_view kind, const std::string& message) {
        if (kind == "tool") throw tx::ToolError(message);
        if (kind == "api") throw tx::ApiError(529, "overloaded_error", message);
        if (kind == "connection") throw tx::ApiError(0, "connection_error", message);
        if (kind == "credentials") throw tx::CredentialsError(message);
        if (kind == "timeout") throw tx::TimeoutError(message);
        if (kind == "os") throw tx::platform::os_error(ENOENT, message);
        if (kind == "input") throw tx::InputError(message);
        throw std::invalid_argument(message);
      },
      "kind"_a, "message"_a);

  m.attr("SYSTEM_PROMPT") = tx::to_python(tx::Json(tx::SYSTEM_PROMPT));
  m.attr("BETA_FLAG") = std::string(tx::BETA_FLAG);
  m.attr("STOPPED_BY_USER") = std::string(tx::kStoppedByUser);
  py::dict defaults;
  for (const auto& [provider, model] : tx::PROVIDER_TO_DEFAULT_MODEL_NAME.entries) {
    defaults[py::str(std::string(tx::to_string(provider)))] = std::string(model);
  }
  m.attr("DEFAULT_MODELS") = defaults;
}
