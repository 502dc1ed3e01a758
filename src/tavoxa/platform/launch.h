// Starting desktop applications: the launch path of the computer tool.
#ifndef TAVOXA_PLATFORM_LAUNCH_H_
#define TAVOXA_PLATFORM_LAUNCH_H_

#include <stop_token>
#include <string>
#include <vector>

namespace tavoxa::platform {

// Starts `argv` (program first, looked up on PATH) without a shell, with standard input and
// output on /dev/null so the application cannot read or write the caller's streams, in a
// session of its own so it outlives the caller's terminal.
// With `wait_for_exit` it blocks until the program ends (a launcher such as macOS `open`);
// its exit status is ignored. Without, it returns as soon as the program runs, and the child
// is reaped in the background when it ends, so no zombie is left behind.
// Throws std::runtime_error("{program}: {reason}") when the program cannot be started, and
// std::invalid_argument when `argv` names no program, and StoppedError when `stop` is
// requested while it waits (the launcher's session has then been sent SIGKILL).
void launch_program(const std::vector<std::string>& argv, bool wait_for_exit,
                    const std::stop_token& stop = {});

}  // namespace tavoxa::platform

#endif  // TAVOXA_PLATFORM_LAUNCH_H_
