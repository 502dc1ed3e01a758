#include "tavoxa/tools/run.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>

#include "tavoxa/common/stop.h"
#include "tavoxa/common/text.h"
#include "tavoxa/platform/errors.h"
#include "tavoxa/platform/process.h"
#include "tavoxa/platform/process_tree.h"

namespace tavoxa {
namespace detail {

void check_utf8(std::string_view bytes, std::string_view what) {
  const std::size_t i = first_invalid_utf8(bytes);
  if (i == bytes.size()) return;
  static constexpr char kHex[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(bytes[i]);
  std::string message = "Invalid UTF-8";
  if (!what.empty()) message.append(" in ").append(what);
  message.append(" (byte 0x").append(1, kHex[byte >> 4]).append(1, kHex[byte & 0xF]);
  message.append(" at position ").append(std::to_string(i)).append(")");
  throw DecodeError(message);
}

}  // namespace detail

std::string maybe_truncate(std::string content, std::optional<std::size_t> truncate_after) {
  if (!truncate_after || *truncate_after == 0) return content;
  // Find the byte where code point number `truncate_after` starts, if there is one.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (is_utf8_continuation(static_cast<unsigned char>(content[i]))) continue;
    if (seen == *truncate_after) {
      content.resize(i);
      content.append(TRUNCATED_MESSAGE);
      return content;
    }
    ++seen;
  }
  return content;
}

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void time_out(platform::Process& child, const std::vector<std::string>& cmd,
                           double seconds) {
  child.kill(platform::sigkill());  // false when it has gone already: no error
  std::string joined;
  for (const auto& arg : cmd) {
    if (!joined.empty()) joined += ' ';
    joined += arg;
  }
  throw TimeoutError("Command '" + joined + "' timed out after " + python_float_text(seconds) +
                     " seconds");
}

}  // namespace

RunResult run(const std::vector<std::string>& cmd,
              std::optional<std::chrono::duration<double>> timeout,
              std::optional<std::size_t> truncate_after, const std::stop_token& stop) {
  if (cmd.empty()) throw std::invalid_argument("run: empty command");
  // Limits beyond a few decades (and NaN) mean no limit; they would overflow the clock.
  Clock::time_point deadline = Clock::time_point::max();
  if (timeout && timeout->count() < 1e9) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::max(*timeout, std::chrono::duration<double>(0)));
  }
  const double seconds = timeout ? timeout->count() : 0;

  if (stop.stop_requested()) throw StoppedError();
  // Its own process group, so that a stop ends whatever the program started as well.
  platform::Process child = platform::Process::spawn({
      .argv = cmd,
      .new_group = true,
      .stdout_mode = platform::Stdio::kPipe,
      .stderr_mode = platform::Stdio::kPipe,
  });
  const auto stopped = [&child]() {
    // Returns only once nothing of the program is left running.
    child.kill_group(platform::sigkill());
    platform::kill_command_processes({.root = child.pid(), .group = child.pid()});
    throw StoppedError();
  };

  platform::Process::Output captured = child.drain(deadline, stop);
  if (stop.stop_requested()) stopped();
  if (!captured.complete) time_out(child, cmd, seconds);
  // Both streams are at their end; the child may still be running. Wait for it under the
  // same limit.
  const std::optional<int> status = child.wait_until(deadline, stop);
  if (stop.stop_requested()) stopped();
  if (!status) time_out(child, cmd, seconds);

  detail::check_utf8(captured.standard_output, "standard output");
  detail::check_utf8(captured.standard_error, "standard error");
  return RunResult{
      .returncode = *status,
      .output = maybe_truncate(std::move(captured.standard_output), truncate_after),
      .error = maybe_truncate(std::move(captured.standard_error), truncate_after),
  };
}

}  // namespace tavoxa
