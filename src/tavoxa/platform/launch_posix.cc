#include "tavoxa/platform/launch.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tavoxa/common/stop.h"
#include "tavoxa/platform/errors.h"
#include "tavoxa/platform/process.h"

namespace tavoxa::platform {

void launch_program(const std::vector<std::string>& argv, bool wait_for_exit,
                    const std::stop_token& stop) {
  if (argv.empty() || argv[0].empty()) throw std::invalid_argument("no program name given");
  SpawnOptions options{
      .argv = argv, .new_session = true, .stdin_mode = Stdio::kNull, .stdout_mode = Stdio::kNull};
  std::optional<Process> child;
  try {
    child.emplace(Process::spawn(options));
  } catch (const std::system_error& e) {
    throw std::runtime_error(argv[0] + ": " + error_text(e.code().value()));
  }
  if (wait_for_exit) {
    // Looked at often at first and less often later, so a quick launcher costs little and a
    // stop request is seen within 20 ms.
    auto pause = std::chrono::microseconds(200);
    while (!child->try_wait()) {
      if (!wait_unless_stopped(pause, stop)) {
        child->kill_group(sigkill());
        child->wait();
        throw StoppedError();
      }
      pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
    return;
  }
  // The application may run for hours; one small thread per launch waits to reap it. A
  // detached thread, because nothing here may block on the application's end.
  std::thread([application = std::move(*child)]() mutable { application.wait(); }).detach();
}

}  // namespace tavoxa::platform
