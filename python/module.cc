// tavoxa._core: the agent library seen from Python. The package tavoxa/ re-exports these
// names. tavoxa.loop.sampling_loop drives the C++ sampling_loop through LoopRun: the loop runs
// on a worker thread, and whatever touches Python (the callbacks, should_stop, the caller's
// list) is run on the event loop's thread by the coroutine awaiting the call.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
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

// Whether `value` is a dict whose "type" is the text `type`.
bool is_record_of_type(py::handle value, const char* type) {
  if (!PyDict_Check(value.ptr())) return false;
  PyObject* found = PyDict_GetItemWithError(value.ptr(), py::str("type").ptr());
  if (found == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  return PyUnicode_Check(found) && PyUnicode_CompareWithASCIIString(found, type) == 0;
}

// The list under "content" of a dict, or nothing.
std::optional<py::list> content_list(py::handle record) {
  if (!PyDict_Check(record.ptr())) return std::nullopt;
  const auto dict = py::reinterpret_borrow<py::dict>(record);
  if (!dict.contains("content")) return std::nullopt;
  py::object content = dict["content"];
  if (!PyList_Check(content.ptr())) return std::nullopt;
  return py::reinterpret_borrow<py::list>(content);
}

long count_images(const Json& parts) {
  return std::count_if(parts.begin(), parts.end(),
                       [](const Json& part) { return part.is_object(); });
}

// Prunes the caller's own list in place. The C++ pruning decides on a projection that keeps
// only what it looks at (the messages, their content lists, the tool-result blocks and which
// of their parts are images), so no screenshot is copied; the decision is then applied to the
// caller's objects, each block losing its oldest images first, as the pruning removes them.
void filter_python_images(const py::list& messages, std::optional<int> images_to_keep,
                          int min_removal_threshold) {
  if (!images_to_keep) return;
  Json projected = Json::array();
  long images_before = 0;
  for (py::handle message : messages) {
    if (!PyDict_Check(message.ptr()) ||
        !py::reinterpret_borrow<py::dict>(message).contains("content")) {
      projected.push_back(nullptr);
      continue;
    }
    Json items = nullptr;
    if (std::optional<py::list> content = content_list(message)) {
      items = Json::array();
      for (py::handle item : *content) {
        if (!is_record_of_type(item, "tool_result")) {
          items.push_back(nullptr);
          continue;
        }
        Json block = {{"type", "tool_result"}};
        if (std::optional<py::list> parts = content_list(item)) {
          block["content"] = Json::array();
          for (py::handle part : *parts) {
            const bool image = is_record_of_type(part, "image");
            images_before += image;
            block["content"].push_back(image ? Json{{"type", "image"}} : Json(nullptr));
          }
        }
        items.push_back(std::move(block));
      }
    }
    projected.push_back({{"content", std::move(items)}});
  }

  detail::maybe_filter_to_n_most_recent_images(projected, images_to_keep, min_removal_threshold);

  long images_after = 0;
  for (const Json& message : projected) {
    if (!message["content"].is_array()) continue;
    for (const Json& item : message["content"]) {
      if (item.is_object() && item.contains("content"))
        images_after += count_images(item["content"]);
    }
  }
  if (images_after == images_before) return;

  for (std::size_t i = 0; i < projected.size(); ++i) {
    std::optional<py::list> content = content_list(messages[i]);
    if (!content) continue;
    for (std::size_t j = 0; j < projected[i]["content"].size(); ++j) {
      const Json& block = projected[i]["content"][j];
      if (!block.is_object() || !block.contains("content")) continue;
      py::object item = (*content)[j];
      std::optional<py::list> parts = content_list(item);
      long to_remove = -count_images(block["content"]);
      for (py::handle part : *parts) to_remove += is_record_of_type(part, "image");
      if (to_remove == 0) continue;
      py::list kept;
      for (py::handle part : *parts) {
        if (to_remove > 0 && is_record_of_type(part, "image")) {
          --to_remove;
          continue;
        }
        kept.append(part);
      }
      py::reinterpret_borrow<py::dict>(item)["content"] = kept;
    }
  }
}

// A callback raised: the loop ends, and the coroutine raises the callback's own exception.
// what() is the exception as the model may read it.
class CallbackFailure final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A tool failed with a C++ exception: what() names it as Python does, and the caller gets
// `original`.
class DescribedFailure final : public std::runtime_error {
 public:
  DescribedFailure(const std::string& text, std::exception_ptr original)
      : std::runtime_error(text), original_(std::move(original)) {}
  const std::exception_ptr& original() const { return original_; }

 private:
  std::exception_ptr original_;
};

// The coroutine no longer waits for the loop: it was cancelled during a request, or closed.
// The worker then ends without touching the caller's list again.
class Abandoned final : public std::exception {
 public:
  const char* what() const noexcept override { return "the caller stopped waiting"; }
};

// One call of tavoxa.loop.sampling_loop, driving the C++ sampling_loop. run() runs the loop on
// a worker thread without the GIL; everything that touches Python (the callbacks, should_stop,
// the caller's list) is handed to the event loop's thread: the worker leaves it in a slot of
// one call, calls `notify`, and waits until the coroutine awaiting the call runs it with
// serve(). So the callbacks run inside the awaiting task, and the list is read at each request
// and grown in place.
class LoopRun final : public Conversation {
 public:
  struct Settings {
    std::string model;
    std::string provider;
    std::string system_prompt_suffix;
    std::string api_key;
    std::optional<int> only_n_most_recent_images;
    int max_tokens = 4096;
    bool yield_to_user = false;
  };
  // The objects are held, and only touched with the GIL on the event loop's thread, except
  // `notify`, which the worker calls with the GIL to wake the coroutine.
  struct Callables {
    py::list messages;
    py::object output_callback, tool_output_callback, api_response_callback, should_stop;
    py::object notify, describe_failure;
  };

  LoopRun(Settings settings, Callables python)
      : settings_(std::move(settings)), python_(std::move(python)) {}

  // The worker's part: the whole loop. Called with the GIL, which it releases. Returns
  // normally when the loop ended, was stopped, was abandoned, or a callback raised (then
  // take_failure() holds what it raised); otherwise raises the loop's failure.
  void run() {
    Json unused = Json::array();
    SamplingLoopOptions options{.model = settings_.model,
                                .provider = settings_.provider,
                                .system_prompt_suffix = settings_.system_prompt_suffix,
                                .messages = unused};
    options.api_key = settings_.api_key;
    options.only_n_most_recent_images = settings_.only_n_most_recent_images;
    options.max_tokens = settings_.max_tokens;
    options.conversation = this;
    options.stop_token = stop_.get_token();
    if (!python_.output_callback.is_none()) {
      options.output_callback = [this](const Json& block) {
        on_caller([&] {
          // The block as it stands in the caller's list, so the callback sees that very object.
          py::object item =
              next_block_ < blocks_.size() ? py::object(blocks_[next_block_]) : to_python(block);
          ++next_block_;
          python_.output_callback(item);
        });
      };
    }
    if (!python_.tool_output_callback.is_none()) {
      options.tool_output_callback = [this](const ToolResult& result, const std::string& id) {
        on_caller([&] { python_.tool_output_callback(result_to_python(result), to_python(id)); });
      };
    }
    if (!python_.api_response_callback.is_none()) {
      options.api_response_callback = [this](const RawResponse& raw) {
        on_caller([&] { python_.api_response_callback(py::cast(raw)); });
      };
    }
    options.should_stop = [this] {
      {
        std::lock_guard lock(mu_);
        if (cancelled_) return true;
      }
      if (python_.should_stop.is_none()) return false;
      bool stop = false;
      on_caller([&] {
        const int answer = PyObject_IsTrue(python_.should_stop().ptr());
        if (answer < 0) throw py::error_already_set();
        stop = answer != 0;
      });
      return stop;
    };
    options.make_client = [this](APIProvider provider, const std::string& key) {
      return std::make_unique<WatchedClient>(make_default_client(provider, key), *this);
    };
    options.make_tools = [this] {
      std::vector<std::unique_ptr<BaseAnthropicTool>> tools;
      tools.push_back(std::make_unique<DescribingTool>(
          std::make_unique<ComputerTool>(
              platform::make_default_desktop(), platform::make_default_system_info(),
              ComputerToolSettings{.yield_to_user = settings_.yield_to_user}),
          *this));
      tools.push_back(std::make_unique<DescribingTool>(std::make_unique<BashTool>(), *this));
      tools.push_back(std::make_unique<DescribingTool>(std::make_unique<EditTool>(), *this));
      return ToolCollection(std::move(tools));
    };

    std::exception_ptr failure;
    {
      py::gil_scoped_release release;
      try {
        sampling_loop(options);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const CallbackFailure&) {
    } catch (const Abandoned&) {
    } catch (const DescribedFailure& e) {
      std::rethrow_exception(e.original());
    }
  }

  // The coroutine's part, with the GIL on the event loop's thread: runs the call the worker
  // left, if any, and hands the worker its outcome.
  void serve() {
    const std::function<void()>* call = nullptr;
    {
      std::lock_guard lock(mu_);
      if (served_) return;
      call = pending_;
    }
    if (call == nullptr) return;
    std::exception_ptr failure;
    try {
      (*call)();
    } catch (py::error_already_set& e) {
      failure_ = e.value();
      failure = std::make_exception_ptr(CallbackFailure(describe(failure_)));
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(mu_);
      served_ = true;
      call_failure_ = failure;
    }
    cv_.notify_all();
  }

  // The awaiting task was cancelled: the loop stops before its next request or tool call.
  // Answers true when the worker is inside a request, which is then abandoned: its answer is
  // dropped and nothing more reaches the caller's list.
  bool cancel() {
    stop_.request_stop();  // the running tool or request ends at once
    bool abandoned = false;
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      if (in_request_) abandoned_ = true;
      abandoned = abandoned_;
    }
    cv_.notify_all();
    return abandoned;
  }

  // Ends the step under way at once (the request is aborted, the running tool answers with
  // what it had done) and stops the loop there; callable from any thread.
  void request_stop() { stop_.request_stop(); }

  // The coroutine is gone: every later call of the worker fails with Abandoned.
  void abandon() {
    {
      std::lock_guard lock(mu_);
      abandoned_ = true;
    }
    cv_.notify_all();
  }

  // What a callback raised, once; None when none did.
  py::object take_failure() { return std::exchange(failure_, py::none()); }

  const Json& read() override {
    on_caller([this] { sent_ = to_json(python_.messages); });
    return sent_;
  }

  void append(Json message) override {
    on_caller([&] {
      py::object added = to_python(message);
      python_.messages.append(added);
      if (message.value("role", "") == "assistant") {
        PyObject* copy = PySequence_List(added["content"].ptr());
        if (copy == nullptr) throw py::error_already_set();
        blocks_ = py::reinterpret_steal<py::list>(copy);
        next_block_ = 0;
      }
    });
  }

  void filter_images(int images_to_keep, int min_removal_threshold) override {
    on_caller(
        [&] { filter_python_images(python_.messages, images_to_keep, min_removal_threshold); });
  }

 private:
  // The client of one request; a request that a cancel abandoned is answered with Abandoned.
  class WatchedClient final : public client::MessagesClient {
   public:
    WatchedClient(std::unique_ptr<client::MessagesClient> client, LoopRun& run)
        : client_(std::move(client)), run_(run) {}

    RawResponse create(const client::MessageRequest& request) override {
      {
        std::lock_guard lock(run_.mu_);
        if (run_.cancelled_) throw Abandoned();
        run_.in_request_ = true;
      }
      RawResponse raw;
      std::exception_ptr failure;
      try {
        raw = client_->create(request);
      } catch (...) {
        failure = std::current_exception();
      }
      run_.sent_ = Json();  // the request is out: the copy of the list is not needed any more
      std::lock_guard lock(run_.mu_);
      run_.in_request_ = false;
      if (run_.abandoned_) throw Abandoned();
      if (failure) std::rethrow_exception(failure);
      return raw;
    }

   private:
    std::unique_ptr<client::MessagesClient> client_;
    LoopRun& run_;
  };

  // A tool whose C++ failures (other than ToolError) are named as Python names them, so that
  // the answer to the unfinished call reads as a Python failure does.
  class DescribingTool final : public BaseAnthropicTool {
   public:
    DescribingTool(std::unique_ptr<BaseAnthropicTool> tool, LoopRun& run)
        : tool_(std::move(tool)), run_(run) {}

    ToolResult operator()(const Json& input) override {
      try {
        return (*tool_)(input);
      } catch (const ToolError&) {
        throw;
      } catch (const std::exception&) {
        std::exception_ptr original = std::current_exception();
        std::string text;
        run_.on_caller([&] { text = run_.describe_native(original); });
        throw DescribedFailure(text, original);
      }
    }
    Json to_params() const override { return tool_->to_params(); }
    void set_stop_source(std::stop_source stop) override {
      tool_->set_stop_source(stop);
      BaseAnthropicTool::set_stop_source(std::move(stop));
    }

   private:
    std::unique_ptr<BaseAnthropicTool> tool_;
    LoopRun& run_;
  };

  // Runs `call` on the event loop's thread and returns when it has; rethrows what it threw (a
  // Python exception as CallbackFailure). Called by the worker without the GIL. Throws
  // Abandoned once the coroutine no longer waits.
  void on_caller(const std::function<void()>& call) {
    {
      std::lock_guard lock(mu_);
      if (abandoned_) throw Abandoned();
      pending_ = &call;
      served_ = false;
      call_failure_ = nullptr;
    }
    bool notified = true;
    {
      py::gil_scoped_acquire gil;
      try {
        python_.notify();
      } catch (py::error_already_set&) {
        notified = false;  // the event loop has closed
      }
    }
    std::unique_lock lock(mu_);
    if (!notified) abandoned_ = true;
    cv_.wait(lock, [this] { return served_ || abandoned_; });
    pending_ = nullptr;
    if (!served_) throw Abandoned();
    if (std::exception_ptr failure = std::exchange(call_failure_, nullptr)) {
      lock.unlock();
      std::rethrow_exception(failure);
    }
  }

  // "{type}: {message}" of a Python exception, by tavoxa.loop.describe_failure. GIL held.
  std::string describe(const py::object& error) {
    try {
      return py::str(python_.describe_failure(error));
    } catch (py::error_already_set&) {
      return py::str(py::type::of(error).attr("__name__"));
    }
  }

  // The same for a C++ exception, as the module translates it for Python. GIL held.
  std::string describe_native(const std::exception_ptr& failure) {
    try {
      py::cpp_function raise_it([failure] { std::rethrow_exception(failure); });
      raise_it();
    } catch (py::error_already_set& e) {
      return describe(e.value());
    }
    return "error";
  }

  const Settings settings_;
  Callables python_;
  // Requested by cancel() and request_stop(); the loop's tools and requests watch it.
  std::stop_source stop_;
  py::object failure_ = py::none();  // event loop's thread only
  py::list blocks_;                  // event loop's thread only
  std::size_t next_block_ = 0;       // event loop's thread only
  Json sent_;                        // written by a served call, read by the worker after it

  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()>* pending_ = nullptr;  // guarded by mu_
  bool served_ = false;                             // guarded by mu_
  std::exception_ptr call_failure_;                 // guarded by mu_
  bool cancelled_ = false;                          // guarded by mu_
  bool abandoned_ = false;                          // guarded by mu_
  bool in_request_ = false;                         // guarded by mu_
};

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

  py::class_<tx::LoopRun>(m, "LoopRun",
                          "One sampling_loop call: run() on a worker thread, serve() in the "
                          "coroutine awaiting it.")
      .def(py::init([](std::string model, std::string provider, std::string system_prompt_suffix,
                       py::list messages, py::object output_callback,
                       py::object tool_output_callback, py::object api_response_callback,
                       std::string api_key, std::optional<int> only_n_most_recent_images,
                       int max_tokens, py::object should_stop, py::object notify,
                       py::object describe_failure, bool yield_to_user) {
             return std::make_unique<tx::LoopRun>(
                 tx::LoopRun::Settings{.model = std::move(model),
                                       .provider = std::move(provider),
                                       .system_prompt_suffix = std::move(system_prompt_suffix),
                                       .api_key = std::move(api_key),
                                       .only_n_most_recent_images = only_n_most_recent_images,
                                       .max_tokens = max_tokens,
                                       .yield_to_user = yield_to_user},
                 tx::LoopRun::Callables{.messages = std::move(messages),
                                        .output_callback = std::move(output_callback),
                                        .tool_output_callback = std::move(tool_output_callback),
                                        .api_response_callback = std::move(api_response_callback),
                                        .should_stop = std::move(should_stop),
                                        .notify = std::move(notify),
                                        .describe_failure = std::move(describe_failure)});
           }),
           py::kw_only(), "model"_a, "provider"_a, "system_prompt_suffix"_a, "messages"_a,
           "output_callback"_a, "tool_output_callback"_a, "api_response_callback"_a, "api_key"_a,
           "only_n_most_recent_images"_a, "max_tokens"_a, "should_stop"_a, "notify"_a,
           "describe_failure"_a, "yield_to_user"_a = false)
      .def("run", &tx::LoopRun::run,
           "Runs the loop on this worker thread without the GIL. Returns when it ended, stopped or "
           "was abandoned, or a callback raised (see take_failure); raises its own failures.")
      .def("serve", &tx::LoopRun::serve, "Runs the call the worker waits for, if any.")
      .def("cancel", &tx::LoopRun::cancel,
           "Stops before the next request or tool call; true when a request was abandoned.")
      .def("abandon", &tx::LoopRun::abandon, "Ends the worker at its next call.")
      .def("request_stop", &tx::LoopRun::request_stop,
           "Ends the step under way at once and stops there (should_stop said so); any thread.")
      .def("take_failure", &tx::LoopRun::take_failure,
           "The exception a callback raised, once; None when none did.");
  m.def("maybe_filter_to_n_most_recent_images", &tx::filter_python_images, "messages"_a,
        "images_to_keep"_a, "min_removal_threshold"_a,
        "Removes the oldest screenshots of the tool-result blocks in the list, in place.");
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
