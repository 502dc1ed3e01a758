// Runs tests/fake_service/fake_service.py as a child process on 127.0.0.1 and talks to its
// control endpoints.
#ifndef TESTS_CLIENT_FAKE_SERVICE_H_
#define TESTS_CLIENT_FAKE_SERVICE_H_

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tavoxa/client/http_transport.h"
#include "tavoxa/platform/process.h"

namespace tavoxa::testing {

class FakeService final {
 public:
  // Starts the service and waits for its port. Throws std::runtime_error when it cannot.
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string url() const;

  // Replaces the queued steps (see tests/fake_service/README.md).
  void script(const nlohmann::ordered_json& steps);
  // Every request recorded so far.
  nlohmann::ordered_json requests();
  // Forgets the steps, the recorded requests and the token setting.
  void reset();
  // Sets what the token endpoint answers ({"status", "body"}).
  void set_token_answer(const nlohmann::ordered_json& answer);

  // A message answer step with these content blocks.
  static nlohmann::ordered_json message_step(const nlohmann::ordered_json& content);

 private:
  nlohmann::ordered_json control(const std::string& method, const std::string& name,
                                 const std::string& body);

  std::unique_ptr<platform::Process> process_;
  std::unique_ptr<client::HttpTransport> transport_;
  int port_ = 0;
};

// Header `name` (any case) of a recorded request, or "" when absent.
std::string recorded_header(const nlohmann::ordered_json& request, const std::string& name);

}  // namespace tavoxa::testing

#endif  // TESTS_CLIENT_FAKE_SERVICE_H_
