// Running one external program with a time limit, and cutting long texts for the model.
#ifndef TAVOXA_TOOLS_RUN_H_
#define TAVOXA_TOOLS_RUN_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tavoxa {

// The default length limit of a text shown to the model, in code points.
inline constexpr std::size_t MAX_RESPONSE_LEN = 16000;

// Appended to a cut text, directly after its last kept character. 240 code points.
inline constexpr std::string_view TRUNCATED_MESSAGE =
    "<response clipped><NOTE>To save on context only part of this file has been shown to you. "
    "You should retry this tool after you have searched inside the file with `grep -n` in order "
    "to find the line numbers of what you are looking for.</NOTE>";

// The default time limit of run().
inline constexpr std::chrono::duration<double> kRunTimeout{120.0};

// Bytes that must be text are not valid UTF-8. A value error, never a ToolError.
class DecodeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Returns `content` unchanged when `truncate_after` is nullopt or 0 or when `content` has at
// most that many code points; otherwise its first `truncate_after` code points followed
// directly by TRUNCATED_MESSAGE. `content` is expected to be UTF-8: every byte that is not a
// continuation byte starts a code point, so the cut never splits a sequence.
std::string maybe_truncate(std::string content,
                           std::optional<std::size_t> truncate_after = MAX_RESPONSE_LEN);

// What run() returns: the exit status (-N for a death by signal N) and both streams as text.
struct RunResult {
  int returncode = 0;
  std::string output;
  std::string error;
};

// Starts cmd[0] (looked up on PATH when it holds no slash) with cmd[1..] as its arguments, each
// reaching the program unchanged, with no shell in between. The child inherits the working
// directory, the environment and standard input; standard output and standard error are piped
// and drained together, so a child filling either never stalls. Blocks the calling thread
// until the child has exited and both pipes are at their end, or until `timeout` (nullopt: no
// limit) has passed. Each text goes through maybe_truncate(text, truncate_after).
// A non-zero exit status is returned, not thrown.
// Throws:
//   TimeoutError "Command '{cmd joined by blanks}' timed out after {timeout} seconds" when the
//     limit passes; the child has been sent SIGKILL and what it wrote is discarded.
//   std::system_error when the program cannot be started (e.g. ENOENT) or a pipe fails.
//   DecodeError when either stream is not valid UTF-8.
//   std::invalid_argument when `cmd` is empty.
//   StoppedError when `stop` was requested first; the child's whole process group (it leads
//     one of its own) has been sent SIGKILL.
RunResult run(const std::vector<std::string>& cmd,
              std::optional<std::chrono::duration<double>> timeout = kRunTimeout,
              std::optional<std::size_t> truncate_after = MAX_RESPONSE_LEN,
              const std::stop_token& stop = {});

namespace detail {

// Throws DecodeError "Invalid UTF-8 in {what} (byte 0x{hex} at position {offset})", or without
// " in {what}" when `what` is empty, at the first byte that does not start or continue a
// well-formed sequence (overlong forms, surrogates and code points above U+10FFFF are refused).
void check_utf8(std::string_view bytes, std::string_view what);

}  // namespace detail
}  // namespace tavoxa

#endif  // TAVOXA_TOOLS_RUN_H_
