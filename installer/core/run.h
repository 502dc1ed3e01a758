// Running an external program to its end with its output captured.
#ifndef INSTALLER_CORE_RUN_H_
#define INSTALLER_CORE_RUN_H_

#include <string>
#include <vector>

namespace velunor::installer {

struct CommandResult {
  // The exit status, or -N when the program was ended by signal N.
  int exit_code = 0;
  std::string standard_output;
  std::string standard_error;
};

// Runs argv[0] with the arguments argv[1..] — never through a shell — and waits for its end,
// with no time limit. A name without '/' is looked up on PATH. Standard input is /dev/null;
// standard output and error are captured whole. The environment is the caller's.
// Returns the result whatever the exit status; throws std::system_error when the program
// cannot be started at all (e.g. ENOENT for a missing program, EACCES for a file that is not
// executable). Blocks the calling thread; any thread may call.
CommandResult run_command(const std::vector<std::string>& argv);

// The command line as one text for messages: the arguments joined by single spaces.
std::string command_text(const std::vector<std::string>& argv);

}  // namespace velunor::installer

#endif  // INSTALLER_CORE_RUN_H_
