// tavoxa._core: the agent library seen from Python. The package tavoxa/ re-exports these
// names. tavoxa.loop.sampling_loop is written in Python on top of the pieces here: a request is
// prepared from the caller's list on the event loop's thread and sent from a worker thread,
// so the callbacks run on the event loop's thread and the list is never copied back.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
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
#include "tavoxa/common/stop.h"
#include "tavoxa/common/text.h"
#include "tavoxa/loop/sampling_loop.h"
#include "tavoxa/loop/upkeep.h"
#include "tavoxa/platform/desktop.h"
#include "tavoxa/platform/errors.h"
#include "tavoxa/platform/speech.h"
#include "tavoxa/platform/system.h"
#include "tavoxa/tools/base.h"
#include "tavoxa/tools/bash.h"
#include "tavoxa/tools/computer.h"
#include "tavoxa/tools/edit.h"
#include "tavoxa/tools/os_specific.h"
#include "tavoxa/tools/run.h"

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

// One request to the model service, built on the event loop's thread from the caller's list
// as it is at that moment, and sent from a worker thread without the GIL.
class PreparedRequest final {
 public:
  PreparedRequest(APIProvider provider, std::string api_key, int max_tokens, Json messages,
                  std::string model, std::string system, Json tools)
      : provider_(provider),
        api_key_(std::move(api_key)),
        max_tokens_(max_tokens),
        messages_(std::move(messages)),
        model_(std::move(model)),
        system_(std::move(system)),
        tools_(std::move(tools)) {}

  // Sends the request once; the key goes only to the direct client. nullopt when `stop` was
  // requested first: the transfer is aborted at once and not retried.
  std::optional<RawResponse> send(std::optional<std::stop_source> stop) {
    const std::string no_key;
    std::unique_ptr<client::MessagesClient> client =
        make_default_client(provider_, provider_ == APIProvider::ANTHROPIC ? api_key_ : no_key);
    try {
      return client->create({.max_tokens = max_tokens_,
                             .messages = messages_,
                             .model = model_,
                             .system = system_,
                             .tools = tools_,
                             .betas = {std::string(BETA_FLAG)},
                             .stop = stop ? stop->get_token() : std::stop_token()});
    } catch (const StoppedError&) {
      return std::nullopt;
    }
  }

 private:
  APIProvider provider_;
  std::string api_key_;
  int max_tokens_;
  Json messages_;
  std::string model_;
  std::string system_;
  Json tools_;
};

// The speech program of this system, made once and shared by every call.
platform::Speech& default_speech() {
  static const std::unique_ptr<platform::Speech> speech = platform::make_default_speech();
  return *speech;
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
           [](const tx::BaseAnthropicTool& tool) { return tx::to_python(tool.to_params()); })
      .def(
          "set_stop_source",
          [](tx::BaseAnthropicTool& tool, std::optional<std::stop_source> stop) {
            tool.set_stop_source(stop ? *stop : std::stop_source(std::nostopstate));
          },
          "stop"_a,
          "The run's StopSource: a call under way ends at once when it is requested (None: "
          "never).");
  m.def(
      "make_tool",
      [](std::string_view name, bool yield_to_user) -> std::unique_ptr<tx::BaseAnthropicTool> {
        if (name == tx::BashTool::name) return std::make_unique<tx::BashTool>();
        if (name == tx::EditTool::name) return std::make_unique<tx::EditTool>();
        if (name == tx::ComputerTool::name) {
          return std::make_unique<tx::ComputerTool>(
              tx::platform::make_default_desktop(), tx::platform::make_default_system_info(),
              tx::ComputerToolSettings{.yield_to_user = yield_to_user});
        }
        throw py::value_error("no native tool named " + std::string(name));
      },
      "name"_a, "yield_to_user"_a = false,
      "yield_to_user (computer only): pause the run before the next desktop action when the "
      "person at the computer moved the mouse.");

  py::class_<std::stop_source>(m, "StopSource",
                               "Stops a running step at once, from any thread.")
      .def(py::init<>())
      .def(
          "request_stop", [](std::stop_source& s) { return s.request_stop(); },
          "Asks the run to stop its running step now; True the first time.")
      .def_property_readonly("stop_requested", &std::stop_source::stop_requested);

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

  py::class_<tx::PreparedRequest>(m, "PreparedRequest", "One request, ready to be sent.")
      .def("send", &tx::PreparedRequest::send, "stop"_a = py::none(),
           py::call_guard<py::gil_scoped_release>(),
           "Sends the request and returns the raw response, or None when `stop` (a StopSource) "
           "was requested first; blocks without the GIL.");
  m.def(
      "prepare_request",
      [](std::string_view provider, py::object api_key, int max_tokens, py::handle messages,
         std::string model, std::string system, py::handle tools) {
        std::optional<tx::APIProvider> parsed = tx::parse_api_provider(provider);
        if (!parsed) {
          throw py::value_error("Unknown API provider: '" + std::string(provider) +
                                "' (expected anthropic, bedrock or vertex)");
        }
        return tx::PreparedRequest(*parsed, api_key.is_none() ? "" : api_key.cast<std::string>(),
                                   max_tokens, tx::to_json(messages), std::move(model),
                                   std::move(system), tx::to_json(tools));
      },
      py::kw_only(), "provider"_a, "api_key"_a, "max_tokens"_a, "messages"_a, "model"_a, "system"_a,
      "tools"_a,
      "Reads the conversation now; the request carries max_tokens, messages, model, system, "
      "tools and the beta flag.");
  m.def(
      "parse_message",
      [](const tx::RawResponse& raw) { return tx::to_python(tx::parse_message(raw)); }, "raw"_a,
      "The message of a raw response, with its list of content blocks under \"content\".");
  m.def(
      "make_api_tool_result",
      [](const tx::ToolResult& result, const std::string& tool_use_id) {
        tx::Json block;
        {
          py::gil_scoped_release release;
          block = tx::detail::make_api_tool_result(result, tool_use_id, tx::default_speech());
        }
        return tx::to_python(block);
      },
      "result"_a, "tool_use_id"_a,
      "The tool-result block answering one tool call; speaks the result on the way.");
  m.def(
      "make_silent_tool_result",
      [](const tx::ToolResult& result, const std::string& tool_use_id) {
        class Silence final : public tx::platform::Speech {
         public:
          void speak(const std::string&) override {}
        } silence;
        return tx::to_python(tx::detail::make_api_tool_result(result, tool_use_id, silence));
      },
      "result"_a, "tool_use_id"_a, "As make_api_tool_result, for calls that never ran.");
  m.def("maybe_prepend_system_tool_result", &tx::detail::maybe_prepend_system_tool_result,
        "result"_a, "result_text"_a);
  m.def(
      "speak_text", [](const std::string& text) { tx::speak_text(tx::default_speech(), text); },
      "text"_a, py::call_guard<py::gil_scoped_release>());

  m.def("get_special_keys", [] { return tx::get_special_keys(); });
  m.def(
      "get_app_command", [](std::string_view app_name) { return tx::get_app_command(app_name); },
      "app_name"_a);
  m.def(
      "maybe_truncate",
      [](std::string content, std::optional<std::size_t> truncate_after) {
        return tx::maybe_truncate(std::move(content), truncate_after);
      },
      "content"_a, "truncate_after"_a = py::none());
  m.def(
      "run",
      [](const std::vector<std::string>& cmd, std::optional<double> timeout,
         std::optional<std::size_t> truncate_after) {
        std::optional<std::chrono::duration<double>> limit;
        if (timeout) limit = std::chrono::duration<double>(*timeout);
        tx::RunResult r = tx::run(cmd, limit, truncate_after);
        return py::make_tuple(r.returncode, r.output, r.error);
      },
      "cmd"_a, "timeout"_a, "truncate_after"_a, "Blocks; call it on a worker thread.");
  m.attr("MAX_RESPONSE_LEN") = tx::MAX_RESPONSE_LEN;
  m.attr("TRUNCATED_MESSAGE") = std::string(tx::TRUNCATED_MESSAGE);

  py::class_<tx::detail::BashSession>(m, "BashSession", "One long-lived /bin/bash process.")
      .def(py::init<>())
      .def("start", &tx::detail::BashSession::start, py::call_guard<py::gil_scoped_release>())
      .def("stop", &tx::detail::BashSession::stop)
      .def(
          "run",
          [](tx::detail::BashSession& session, const std::string& command) {
            tx::ToolResult result;
            {
              py::gil_scoped_release release;
              result = session.run(command);
            }
            return tx::result_to_python(result);
          },
          "command"_a)
      .def_property_readonly("started", &tx::detail::BashSession::started)
      .def_property_readonly("timed_out", &tx::detail::BashSession::timed_out);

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
