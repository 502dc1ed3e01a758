// The `bash` tool: one long-lived /bin/bash whose state (working directory, variables,
// functions, background jobs) carries over from one command to the next.
#ifndef TAVOXA_TOOLS_BASH_H_
#define TAVOXA_TOOLS_BASH_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tavoxa/platform/fd.h"
#include "tavoxa/platform/process.h"
#include "tavoxa/platform/system.h"
#include "tavoxa/tools/base.h"

namespace tavoxa {

namespace detail {

using Seconds = std::chrono::duration<double>;

// Limits of one shell session. The defaults are the published ones; tests shorten them.
struct BashOptions {
  // Time limit of one command, counted from the moment its text is handed to the shell.
  Seconds timeout = Seconds(120.0);
  // Pause before each look at the collected output; every command takes at least this long.
  Seconds output_delay = Seconds(0.2);
  // Bytes kept per output stream until a look empties it. Beyond this the first three quarters
  // and the last eighth are kept and the answer says how many bytes were left out.
  std::size_t max_kept_bytes = std::size_t{64} << 20;
  // Where stop() writes its warning line; must outlive the session. nullptr = standard output.
  std::ostream* console = nullptr;
  // How long a command that was stopped may take to give the shell back (its processes are
  // ended at once; a loop running inside the shell itself ends at its next step). After this
  // the shell is ended with everything in it and a new one takes its place.
  Seconds stop_grace = Seconds(1.0);
  // Which system this is (stop() ends the shell's whole group on Linux); null: this machine.
  std::shared_ptr<const platform::SystemInfo> system_info;
};

// What a shell writes to one of its standard streams since the last time it was emptied.
// Not thread-safe: the owning session guards it with its mutex.
class OutputBuffer final {
 public:
  OutputBuffer(std::size_t max_kept_bytes, bool find_sentinel);

  // The markers that end a command's output from now on (each command has its own, so that
  // no output can contain them). Bytes held back as a possible start of the old markers are
  // kept as output.
  void expect(std::vector<std::string> sentinels);

  // Appends bytes read from the pipe. With find_sentinel, stops at the first of the expected
  // markers (which may span two appends): the bytes before it are kept, it and everything
  // after it are dropped until the next clear().
  void append(std::string_view bytes);
  bool sentinel_seen() const { return found_ >= 0; }
  // Which of the expected markers ended the output; -1 while none has.
  int found_sentinel() const { return found_; }

  // Everything collected, decoded (invalid UTF-8 shown as U+FFFD), with a note in place of the
  // bytes that the size bound left out. keep_partial_tail leaves a multi-byte character whose
  // last bytes have not arrived yet in the buffer instead of decoding it.
  std::string take(bool keep_partial_tail);
  // Drops everything (also bytes held after the sentinel) and looks for a new sentinel.
  void clear();

 private:
  void keep(std::string_view bytes);
  std::string linear_tail() const;

  std::size_t head_limit_;
  std::size_t tail_limit_;
  bool find_sentinel_;
  std::string head_;            // the first bytes, up to head_limit_
  bool head_full_ = false;      // once set, new bytes go to the tail
  std::string tail_;            // ring of tail_limit_ bytes holding the latest ones
  std::size_t tail_start_ = 0;  // oldest byte in tail_
  std::size_t tail_size_ = 0;   // bytes held in tail_
  std::uint64_t dropped_ = 0;   // bytes between head and tail that were not kept
  std::string held_;            // a trailing prefix of a marker, not yet known to be output
  std::vector<std::string> sentinels_;
  int found_ = -1;
};

// One /bin/bash child started through the system shell in a new session, with three pipes.
// A command is handed to `eval` with an empty standard input (so that a command reading its
// input cannot swallow what follows) and is followed by a line that prints a marker made
// afresh for each command; it has finished when that marker shows up on standard output.
// A command that cannot be parsed (an open quote, an unterminated here-document) therefore
// ends at once with bash's own message. Both output streams are collected by two reader
// threads from start() until the session is destroyed, also between commands.
//
// start, run and stop must be called from one thread at a time (the owning tool's). The
// destructor SIGKILLs the shell's whole process group and reaps the shell, so a discarded
// session leaves neither orphaned commands nor a zombie behind.
class BashSession final {
 public:
  static constexpr std::string_view command = "/bin/bash";

  explicit BashSession(BashOptions options = {});
  ~BashSession();
  BashSession(const BashSession&) = delete;
  BashSession& operator=(const BashSession&) = delete;

  // Starts the shell unless it has started already.
  // Throws std::system_error when the system shell cannot be started.
  void start();

  // Asks the shell to end: SIGTERM to its process group on Linux, to the shell alone elsewhere.
  // Returns at once without waiting; a failure to signal is written to the console as
  // "Warning: Failed to terminate process: {e}".
  // Throws ToolError("Session has not started.").
  void stop();

  // Runs one command (its text unchanged) and waits for its marker. Returns a CLIResult with
  // both output and error set (either may be empty; one trailing line feed removed from each).
  // When the shell has ended (exit status N, or -N for signal N) returns a ToolResult with
  // system "tool must be restarted" and error "bash has exited with returncode N"; if it ended
  // during this command, what the command printed first comes with it (output, and standard
  // error on a line before that error text). An ended shell is noticed at the next look, not
  // after the time limit. Throws ToolError("Session has not started.") and, once a command has
  // exceeded the time limit (also while its text could not be written), ToolError("timed out:
  // bash has not returned in {timeout} seconds and must be restarted") for it and every later
  // command; the shell is not signalled then. Throws std::system_error for OS failures.
  //
  // When `stop` is requested while the command runs, every process the command started is
  // ended at once (SIGKILL, also those that left the shell's process group) and the shell is
  // told to abandon the rest of the command; processes that earlier commands left running are
  // kept. The answer is a ToolResult with what the command had printed and an error ending in
  // kInterruptedByUser. If the shell does not give control back within options.stop_grace, or
  // if the command closed or redirected the shell's own output, the session can no longer be
  // used: needs_restart() turns true and the answer says that the shell is restarted.
  // Throws ToolError("the command contains a NUL character ...") for text bash cannot take.
  ToolResult run(std::string_view command_text, const std::stop_token& stop = {});

  // True once the shell was ended by this session because it could not be used any more.
  bool needs_restart() const { return needs_restart_; }

  bool started() const { return started_; }
  bool timed_out() const { return timed_out_; }
  // The shell's process id (it leads its own process group); -1 before start().
  pid_t pid() const;

 private:
  void read_stream(int fd, OutputBuffer& buffer, bool& reading);
  // True when standard error has nothing left in its pipe or in its reader's hands.
  // Requires mu_.
  bool stderr_settled();
  std::optional<int> exit_code();
  ToolResult ended_result(int code, std::unique_lock<std::mutex>& lock);
  ToolError timed_out_error() const;
  // Takes what the command printed before its marker, with one trailing line feed removed.
  // Requires mu_.
  std::pair<std::string, std::string> take_output(std::unique_lock<std::mutex>& lock);
  // Takes everything collected so far when no marker came, one trailing line feed removed.
  // Requires mu_.
  std::pair<std::string, std::string> take_all_output();
  ToolResult stop_command(std::unique_lock<std::mutex>& lock);
  // Ends the shell's whole process group and marks the session for a restart.
  ToolResult abandon(std::string output, std::string error, std::string_view reason);
  std::string new_marker();

  const BashOptions options_;
  const bool is_linux_;
  bool started_ = false;
  bool timed_out_ = false;
  bool needs_restart_ = false;
  bool after_stop_ = false;  // the last command was stopped
  std::uint64_t command_start_ = 0;  // the start mark of the running command's processes
  std::random_device random_;
  std::optional<platform::Process> process_;
  platform::Pipe wake_;  // written once by the destructor to stop the readers

  std::mutex mu_;
  std::condition_variable_any readers_changed_;
  OutputBuffer stdout_;   // guarded by mu_
  OutputBuffer stderr_;   // guarded by mu_
  int open_streams_ = 0;  // guarded by mu_
  bool stdout_ended_ = false;  // guarded by mu_: every writer of standard output closed it
  // Set by a reader between taking bytes out of its pipe and appending them.
  bool stdout_reading_ = false;  // guarded by mu_
  bool stderr_reading_ = false;  // guarded by mu_
  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

}  // namespace detail

// The tool the agent loop registers as "bash". It starts its shell at the first invocation,
// replaces it on {"restart": true} and hands each command to it unchanged. Destroying the tool
// ends its shell (see detail::BashSession).
class BashTool final : public BaseAnthropicTool {
 public:
  static constexpr std::string_view name = "bash";
  static constexpr std::string_view api_type = "bash_20241022";

  // Limits for every session this tool starts. options.console is ignored: the session's
  // warning goes to the tool's console stream.
  explicit BashTool(detail::BashOptions options = {});

  // Named inputs: "command" (text, optional) and "restart" (true/false, default false).
  // Writes "### Running bash command: {command}" to the console first. Returns the session's
  // answer, or a ToolResult with system "tool has been restarted." for a restart. A stop
  // request of the run ends the running command (see BashSession::run); a session that had
  // to be given up is replaced by a new shell before the answer returns.
  // Throws ToolError("no command provided.") when neither is given, ToolError when "command"
  // is not a string or "restart" not a boolean (JSON null counts as absent), and the
  // session's errors.
  ToolResult operator()(const Json& input) override;

  // {"type": "bash_20241022", "name": "bash"}.
  Json to_params() const override;

  // The current session, or nullptr before the first invocation.
  const detail::BashSession* session() const { return session_.get(); }

 private:
  detail::BashOptions options_;
  std::unique_ptr<detail::BashSession> session_;
};

}  // namespace tavoxa

#endif  // TAVOXA_TOOLS_BASH_H_
