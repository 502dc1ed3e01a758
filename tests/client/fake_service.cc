/*
 * Starts the Python fake service as a child process and reads the port it prints on stdout. From
 * then on it drives the service only through HTTP calls to its /_control/ endpoints, using the
 * same curl transport the client code uses. Scripting, reading recorded requests, resetting and
 * setting the token answer are each a single control call. Any answer other than 200 throws.
 */
#include "client/fake_service.h"

#include <stdexcept>

#include "tavoxa/client/curl_transport.h"
#include "tavoxa/common/text.h"
#include "tavoxa/platform/fd.h"

namespace tavoxa::testing {

FakeService::FakeService() {
  // stdin is null and stdout is piped, so the child's first output line can be read as its port.
  // search_path is off because argv[0] is an absolute path.
  process_ = std::make_unique<platform::Process>(platform::Process::spawn(
      {.argv = {"/usr/bin/python3", TAVOXA_SOURCE_DIR "/tests/fake_service/fake_service.py"},
       .search_path = false,
       .stdin_mode = platform::Stdio::kNull,
       .stdout_mode = platform::Stdio::kPipe}));
  std::string line;
  int fd = process_->stdout_fd().get();
  // Reads in chunks of up to 64 bytes until a newline arrives, waiting at most 10 seconds for each
  // chunk. A read of 0 is end of file, meaning the child exited before printing its port.
  while (line.find('\n') == std::string::npos) {
    if (!platform::wait_readable_for(fd, std::chrono::seconds(10))) {
      throw std::runtime_error("the fake service did not start");
    }
    char buffer[64];
    const std::size_t n = platform::read_some(fd, buffer, sizeof buffer);
    if (n == 0) throw std::runtime_error("the fake service ended before printing its port");
    line.append(buffer, n);
  }
  // stoi stops at the newline, so a line such as "40123\n" gives 40123.
  port_ = std::stoi(line);
  transport_ = client::make_curl_transport();
}

FakeService::~FakeService() {
  // Asks the service to shut down and waits for it to exit. Any failure is swallowed so the
  // destructor never throws.
  try {
    control("POST", "shutdown", "");
    process_->wait();
  } catch (const std::exception&) {
    // The Process destructor kills it.
  }
}

std::string FakeService::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

nlohmann::ordered_json FakeService::control(const std::string& method, const std::string& name,
                                            const std::string& body) {
  RawResponse response = transport_->send({.method = method,
                                           .url = url() + "/_control/" + name,
                                           .headers = {{"content-type", "application/json"}},
                                           .body = body});
  if (response.status != 200) throw std::runtime_error("fake service control failed: " + name);
  return nlohmann::ordered_json::parse(response.body);
}

void FakeService::script(const nlohmann::ordered_json& steps) {
  // A braced list of one step arrives as the step itself.
  const nlohmann::ordered_json list =
      steps.is_array() ? steps : nlohmann::ordered_json::array({steps});
  control("POST", "script", list.dump());
}

void FakeService::reset() { control("POST", "reset", ""); }

nlohmann::ordered_json FakeService::requests() { return control("GET", "requests", ""); }

void FakeService::set_token_answer(const nlohmann::ordered_json& answer) {
  control("POST", "token", answer.dump());
}

nlohmann::ordered_json FakeService::message_step(const nlohmann::ordered_json& content) {
  // The body is a complete message object with a fixed id, model, stop reason and usage; only the
  // content varies.
  return {{"body",
           {{"id", "msg_fake"},
            {"type", "message"},
            {"role", "assistant"},
            {"model", "claude-3-5-sonnet-20241022"},
            {"content", content},
            {"stop_reason", "end_turn"},
            {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}}};
}

std::string recorded_header(const nlohmann::ordered_json& request, const std::string& name) {
  // Recorded headers are [name, value] pairs, and the first pair whose name matches ignoring ASCII
  // case wins.
  for (const auto& pair : request["headers"]) {
    const std::string key = pair[0];
    if (equals_ignoring_ascii_case(key, name)) return pair[1];
  }
  return "";
}

}  // namespace tavoxa::testing
