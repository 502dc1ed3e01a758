#include "installer/core/run.h"

#include <stdexcept>
#include <system_error>

#include "tavoxa/platform/errors.h"
#include "tavoxa/platform/process.h"

namespace velunor::installer {

CommandResult run_command(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("run_command: empty argument list");
  namespace platform = tavoxa::platform;
  std::optional<platform::Process> child;
  try {
    // A bare name is searched on PATH, and a failed exec (ENOENT, EACCES) comes back as the
    // spawn's error, so a missing program is a start failure rather than exit status 127.
    child.emplace(platform::Process::spawn({
        .argv = argv,
        .stdin_mode = platform::Stdio::kNull,
        .stdout_mode = platform::Stdio::kPipe,
        .stderr_mode = platform::Stdio::kPipe,
    }));
  } catch (const std::system_error& e) {
    throw platform::os_error(e.code().value(), "cannot run " + argv[0]);
  }
  // Process's destructor kills and reaps the child if draining fails.
  platform::Process::Output output = child->drain();
  CommandResult result;
  result.exit_code = child->wait();
  result.standard_output = std::move(output.standard_output);
  result.standard_error = std::move(output.standard_error);
  return result;
}

std::string command_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& a : argv) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

}  // namespace velunor::installer
