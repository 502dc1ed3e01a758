// Child processes started from an argument list, without a shell of our own.
#ifndef TAVOXA_PLATFORM_PROCESS_H_
#define TAVOXA_PLATFORM_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "tavoxa/platform/fd.h"

namespace tavoxa::platform {

// What a child's standard stream is connected to.
enum class Stdio { kInherit, kPipe, kNull };

struct SpawnOptions {
  // argv[0] is the program; a name without '/' is looked up on PATH when search_path is set.
  std::vector<std::string> argv;
  bool search_path = true;
  // The child calls setsid() before exec: it leads a new session and process group.
  bool new_session = false;
  // The child leads a new process group in the caller's session (ignored with new_session),
  // so that it and everything it starts can be ended together.
  bool new_group = false;
  Stdio stdin_mode = Stdio::kInherit;
  Stdio stdout_mode = Stdio::kInherit;
  Stdio stderr_mode = Stdio::kInherit;
  // Working directory of the child; empty = inherit.
  std::string cwd;
};

// The environment variables that hold credentials: the API key, the AWS keys and session
// tokens, and the Google application credentials. No child that Process::spawn starts
// inherits them: the agent's shell and everything it runs must not find them.
const std::vector<std::string>& credential_variables();

// Keeps the credential variables out of this process's initial environment, which every
// program of the same account can read (/proc/<pid>/environ) and which no later unsetenv
// changes: when any is set, re-executes this program with `argv` and an environment without
// them, their values handed over a pipe. In the re-executed process, takes the values from the
// pipe and sets them again (the environment table that getenv reads, not the initial block).
// Returns normally in both cases when nothing is to be done or re-executing failed.
void hand_over_credentials(char** argv);

// Owns a child's pid and the parent's ends of its pipes. Move-only. The destructor of a
// Process whose child is still running (and was not released) SIGKILLs it, or its whole
// group when it leads one, and reaps it.
class Process final {
 public:
  // Starts the child. Signals are reset for it: an empty mask; SIGPIPE, SIGINT, SIGQUIT,
  // SIGTERM, SIGHUP and SIGUSR1 back to their defaults (a host that ignores one must not pass
  // that on). Its environment is this process's without the credential variables.
  // Throws std::system_error (e.g. ENOENT for a missing program) when it cannot start.
  static Process spawn(const SpawnOptions& options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  bool leads_group() const { return leads_group_; }
  UniqueFd& stdin_fd() { return stdin_; }
  UniqueFd& stdout_fd() { return stdout_; }
  UniqueFd& stderr_fd() { return stderr_; }

  // Exit code once the child has ended (status, or -N for death by signal N); nullopt while it
  // runs. Never blocks. Retries EINTR.
  std::optional<int> try_wait();
  // Blocks until the child ends; returns the exit code as try_wait does.
  int wait();
  // The exit code once the child has ended, WITHOUT reaping it: the child stays a zombie, so
  // its pid and process group id cannot be reused and still name it until try_wait(), wait()
  // or the destructor reaps it. nullopt while it runs. Never blocks. Retries EINTR.
  std::optional<int> peek_exit() const;
  // The exit code if already collected.
  std::optional<int> exit_code() const { return exit_code_; }

  // Reads the child's piped standard output and error (whichever are pipes) in one poll()
  // loop, so that neither can fill up and stall the child while the other is read, until both
  // reach end of file or `deadline` passes or `stop` is requested (complete stays false).
  // Each stream's pipe is closed at its end of file. Throws std::system_error when poll() fails.
  struct Output {
    std::string standard_output;
    std::string standard_error;
    bool complete = false;  // both streams reached their end before the deadline
  };
  Output drain(std::chrono::steady_clock::time_point deadline =
                   std::chrono::steady_clock::time_point::max(),
               const std::stop_token& stop = {});

  // Waits for the child to end until `deadline`, looking often at first and less often later;
  // its exit code as try_wait() gives it, or nullopt when it still runs at the deadline or when
  // `stop` was requested first.
  std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline,
                                const std::stop_token& stop = {});

  // Sends `sig` to the child. Returns false when it no longer exists (ESRCH);
  // throws std::system_error on other failures.
  bool kill(int sig);
  // Sends `sig` to the child's process group (only for a child that leads its own group).
  bool kill_group(int sig);

  // Gives up ownership of the child without killing it; the caller must reap it.
  pid_t release();

 private:
  Process() = default;
  void destroy();

  pid_t pid_ = -1;
  bool leads_group_ = false;
  std::optional<int> exit_code_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Whether a process with this id exists and we may signal it (signal 0 as a probe: a process
// of another user does not count). 0 and negative ids probe process groups, as kill() does.
bool process_exists(pid_t pid);

// The calling process's id, and its parent's.
pid_t current_pid();
pid_t parent_pid();

// Sends `sig` to the process `pid` (a group for 0 and negative ids, as kill() does). Returns
// false when there is no such process or we may not signal it.
bool send_signal(pid_t pid, int sig);

// Whether the process runs with the super-user's rights (effective user id 0), which pass every
// permission check on files.
bool is_superuser();

// Makes a broken pipe an EPIPE write error instead of a signal that ends the process. Changes a
// process-wide setting, so only a program's main() calls it (the library never does).
void ignore_broken_pipe_signal();

// Peak resident memory of this process so far, in bytes, and the CPU time it has used (user
// plus system), for benchmarks' reports.
std::size_t peak_resident_bytes();
std::chrono::duration<double> cpu_time_used();

// Signal numbers for Process::kill and kill_group, so that callers need no system header.
int sigkill();
int sigterm();
int sigint();
int sigusr1();
int sighup();

// Decodes a waitpid status into an exit code: the status, or -N for a death by signal N.
int decode_wait_status(int status);

}  // namespace tavoxa::platform

#endif  // TAVOXA_PLATFORM_PROCESS_H_
