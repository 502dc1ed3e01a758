// The subcommands of the `tavoxa` command. Each returns the process's exit status.
#ifndef TAVOXA_CLI_COMMANDS_H_
#define TAVOXA_CLI_COMMANDS_H_

#include <iosfwd>
#include <string>
#include <vector>

namespace tavoxa::cli {

// Runs tool calls given as JSON lines on `in`, one answer line each on `out`; the tools'
// console lines go to `console`. Returns 1, without running the remaining calls, once an answer
// can no longer be written (its reader has gone), else 0.
int tools_command(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                  std::ostream& console);

// Drives the agent loop from a terminal.
int run_command(const std::vector<std::string>& args);

// Prints what the agent can and cannot do on this machine to `out`; exit status 0 when
// everything needed is there, 1 otherwise, 2 for bad arguments (told on `err`).
// `--request-permissions` first asks macOS to show its prompts for missing permissions.
int doctor_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tavoxa::cli

#endif  // TAVOXA_CLI_COMMANDS_H_
