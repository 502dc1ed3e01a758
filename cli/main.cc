#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "tavoxa/platform/process.h"

namespace {

constexpr const char* kUsage =
    "usage: tavoxa <command> [options]\n"
    "\n"
    "commands:\n"
    "  tools   run tool calls given as JSON lines on standard input, one answer line each\n"
    "  run     converse with the model and let it use the tools (tavoxa run --help)\n"
    "  doctor  print what the agent can and cannot do on this machine\n";

}  // namespace

int main(int argc, char** argv) {
  // A write to a child that has gone must come back as EPIPE, not end the process.
  tavoxa::platform::ignore_broken_pipe_signal();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::cout << kUsage;
    return args.empty() ? 2 : 0;
  }
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "tools") return tavoxa::cli::tools_command(args, std::cin, std::cout, std::cerr);
  if (command == "run") {
    // The run holds the credentials; the programs of this account must not read them in
    // /proc/<pid>/environ.
    tavoxa::platform::hand_over_credentials(argv);
    return tavoxa::cli::run_command(args);
  }
  if (command == "doctor") return tavoxa::cli::doctor_command(args, std::cout, std::cerr);
  std::cerr << "tavoxa: unknown command '" << command << "'\n" << kUsage;
  return 2;
}
