// Finding and ending the processes that one command started: the members of a process group
// and the descendants of a process, narrowed to those started since a given moment.
#ifndef TAVOXA_PLATFORM_PROCESS_TREE_H_
#define TAVOXA_PLATFORM_PROCESS_TREE_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "tavoxa/platform/fd.h"

namespace tavoxa::platform {

// A moment on the clock that process start times are measured on (clock ticks since boot on
// Linux, microseconds since the epoch on macOS). Only compared with other marks.
using StartMark = std::uint64_t;

// The current moment on that clock. A process started after this call has a start time at or
// above it.
StartMark start_mark_now();

// Which processes belong to a command: those (other than `root` itself) that are in process
// group `group` or descend from `root` (also after leaving its group), and whose start time
// is at or after `since`. Processes that have ended (zombies) do not count.
struct CommandProcesses {
  pid_t root = -1;
  pid_t group = -1;
  StartMark since = 0;
};

// The live processes of `command`, by pid. Throws std::system_error when the process table
// cannot be read.
std::vector<pid_t> list_command_processes(const CommandProcesses& command);

// Sends SIGKILL to every live process of `command`, again and again until a look finds none
// (a process that forks while it is being ended is caught by the next look), at most
// `max_rounds` looks, a few milliseconds apart. Returns how many processes it signalled.
int kill_command_processes(const CommandProcesses& command, int max_rounds = 50);

// Process groups that must not outlive this process even when it ends at once (a second
// Ctrl-C): the shell sessions register theirs while they run. Up to 64 are kept; more are not
// remembered.
void remember_group(pid_t group) noexcept;
void forget_group(pid_t group) noexcept;
// Sends SIGKILL to every remembered group. Async-signal-safe: for a signal handler that is
// about to end the process.
void kill_remembered_groups() noexcept;

// A pipe whose read end becomes readable once `stop` has been requested, so that a poll()
// also wakes for a stop request. fd() is -1 for a token that can never be stopped.
class StopPipe final {
 public:
  explicit StopPipe(std::stop_token stop);
  StopPipe(const StopPipe&) = delete;
  StopPipe& operator=(const StopPipe&) = delete;

  int fd() const { return pipe_.read_end.get(); }

 private:
  struct Notify {
    int fd;
    void operator()() const noexcept;
  };
  Pipe pipe_;
  std::optional<std::stop_callback<Notify>> callback_;
};

}  // namespace tavoxa::platform

#endif  // TAVOXA_PLATFORM_PROCESS_TREE_H_
