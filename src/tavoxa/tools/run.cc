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

#include "tavoxa/platform/errors.h"
#include "tavoxa/platform/process.h"

namespace tavoxa {
namespace detail {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at bytes[i], or 0 when there is none.
std::size_t sequence_length(std::string_view bytes, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = at(i);
  std::size_t length;
  unsigned char second_min = 0x80, second_max = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_min = 0xA0;  // overlong
    if (lead == 0xED) second_max = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_min = 0x90;  // overlong
    if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (bytes.size() - i < length) return 0;
  if (at(i + 1) < second_min || at(i + 1) > second_max) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (!is_continuation(at(i + k))) return 0;
  }
  return length;
}

}  // namespace

void check_utf8(std::string_view bytes, std::string_view what) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // Most text is ASCII: skip eight such bytes at a time.
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t length = sequence_length(bytes, i);
    if (length == 0) {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(bytes[i]);
      std::string message = "Invalid UTF-8";
      if (!what.empty()) message.append(" in ").append(what);
      message.append(" (byte 0x").append(1, kHex[byte >> 4]).append(1, kHex[byte & 0xF]);
      message.append(" at position ").append(std::to_string(i)).append(")");
      throw DecodeError(message);
    }
    i += length;
  }
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += !is_continuation(static_cast<unsigned char>(c));
  return count;
}

std::string format_seconds(double seconds) {
  if (std::isnan(seconds)) return "nan";
  if (std::isinf(seconds)) return seconds < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then laid out as a float's repr: fixed notation for decimal
  // exponents from -4 to 15, scientific with a signed two-digit exponent otherwise.
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (exponent < -4 || exponent >= 16) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    std::string exp_digits = std::to_string(std::abs(exponent));
    if (exp_digits.size() < 2) exp_digits.insert(0, "0");
    return sign + mantissa + "e" + (exponent < 0 ? "-" : "+") + exp_digits;
  }
  std::string text;
  if (exponent < 0) {
    text = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    const auto int_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_digits) {
      text = digits + std::string(int_digits - digits.size(), '0') + ".0";
    } else {
      text = digits.substr(0, int_digits) + "." + digits.substr(int_digits);
    }
  }
  return sign + text;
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
  throw TimeoutError("Command '" + joined + "' timed out after " + detail::format_seconds(seconds) +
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
