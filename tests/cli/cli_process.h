// Runs the `tavoxa` command (or any program) as a process and collects what it prints.
#ifndef TAVOXA_TESTS_CLI_CLI_PROCESS_H_
#define TAVOXA_TESTS_CLI_CLI_PROCESS_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavoxa/platform/process.h"

namespace tavoxa::testing {

struct CliOutcome {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] a path) with `input` on its standard input, closed after it (none:
// /dev/null), and reads both streams until they end or 30 s passed. `watch`, when given, sees
// the process and its output so far whenever new output arrived.
CliOutcome run_process(
    const std::vector<std::string>& argv, const std::optional<std::string>& input = std::nullopt,
    const std::function<void(platform::Process&, const std::string& out)>& watch = {});

}  // namespace tavoxa::testing

#endif  // TAVOXA_TESTS_CLI_CLI_PROCESS_H_
