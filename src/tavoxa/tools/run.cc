#include "tavoxa/tools/run.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>

#include "tavoxa/common/text.h"
#include "tavoxa/platform/errors.h"
#include "tavoxa/platform/process.h"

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
    if ((static_cast<unsigned char>(content[i]) & 0xC0) == 0x80) continue;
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
  child.kill(SIGKILL);  // false when it has gone already: no error
  std::string joined;
  for (const auto& arg : cmd) {
    if (!joined.empty()) joined += ' ';
    joined += arg;
  }
  throw TimeoutError("Command '" + joined + "' timed out after " + python_float_text(seconds) +
                     " seconds");
}

// Milliseconds until `deadline` for poll(), rounded up so we never wake just before it.
int poll_timeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace

RunResult run(const std::vector<std::string>& cmd,
              std::optional<std::chrono::duration<double>> timeout,
              std::optional<std::size_t> truncate_after) {
  if (cmd.empty()) throw std::invalid_argument("run: empty command");
  // Limits beyond a few decades (and NaN) mean no limit; they would overflow the clock.
  Clock::time_point deadline = Clock::time_point::max();
  if (timeout && timeout->count() < 1e9) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::max(*timeout, std::chrono::duration<double>(0)));
  }
  const double seconds = timeout ? timeout->count() : 0;

  platform::Process child = platform::Process::spawn({
      .argv = cmd,
      .stdout_mode = platform::Stdio::kPipe,
      .stderr_mode = platform::Stdio::kPipe,
  });

  std::string captured[2];
  pollfd fds[2] = {{child.stdout_fd().get(), POLLIN, 0}, {child.stderr_fd().get(), POLLIN, 0}};
  platform::UniqueFd* owners[2] = {&child.stdout_fd(), &child.stderr_fd()};
  char buffer[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (Clock::now() >= deadline) time_out(child, cmd, seconds);
    // poll() skips entries with a negative fd, so a closed stream simply drops out.
    const int ready = ::poll(fds, 2, poll_timeout(deadline));
    if (ready < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      throw platform::os_error(err, "poll");
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        captured[k].append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of the stream; a read error other than an interruption ends it as well.
        owners[k]->reset();
        fds[k].fd = -1;
      }
    }
  }

  // Both streams are at their end; the child may still be running. Wait for it under the
  // same limit, looking often at first and less often later.
  auto pause = std::chrono::microseconds(100);
  std::optional<int> status;
  while (!(status = child.try_wait())) {
    const auto now = Clock::now();
    if (now >= deadline) time_out(child, cmd, seconds);
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }

  detail::check_utf8(captured[0], "standard output");
  detail::check_utf8(captured[1], "standard error");
  return RunResult{
      .returncode = *status,
      .output = maybe_truncate(std::move(captured[0]), truncate_after),
      .error = maybe_truncate(std::move(captured[1]), truncate_after),
  };
}

}  // namespace tavoxa
