#include "cli/cli_process.h"

#include <chrono>
#include <thread>

#include "tavoxa/platform/fd.h"

namespace tavoxa::testing {

CliOutcome run_process(const std::vector<std::string>& argv,
                       const std::optional<std::string>& input,
                       const std::function<void(platform::Process&, const std::string&)>& watch) {
  platform::Process child = platform::Process::spawn({
      .argv = argv,
      .search_path = false,
      .stdin_mode = input ? platform::Stdio::kPipe : platform::Stdio::kNull,
      .stdout_mode = platform::Stdio::kPipe,
      .stderr_mode = platform::Stdio::kPipe,
  });
  // The input goes in on its own thread: a child that answers as it reads would otherwise
  // fill its output pipe while we still write.
  std::thread writer;
  if (input) {
    writer = std::thread([&child, &input] {
      platform::write_all(child.stdin_fd().get(), *input);
      child.stdin_fd().reset();  // end of input
    });
  }
  CliOutcome outcome;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    // Short rounds, so that `watch` sees the output while the command goes on.
    platform::Process::Output output =
        child.drain(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    outcome.out += output.standard_output;
    outcome.err += output.standard_error;
    if (watch && !output.standard_output.empty()) watch(child, outcome.out);
    if (output.complete) break;
  }
  if (writer.joinable()) writer.join();
  outcome.status = child.wait();
  return outcome;
}

}  // namespace tavoxa::testing
