#include "tavoxa/platform/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tavoxa/platform/errors.h"

namespace tavoxa::platform {

void UniqueFd::reset(int fd) {
  // close() must not be retried on EINTR: on Linux the descriptor is already released.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Pipe make_pipe() {
  int fds[2];
#if defined(__APPLE__)
  if (::pipe(fds) != 0) throw os_error(errno, "pipe");
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error(errno, "pipe2");
#endif
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) throw os_error(errno, "fcntl F_GETFL");
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) != 0) throw os_error(errno, "fcntl F_SETFL");
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EPIPE) return false;
      throw os_error(err, "write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool set_pipe_capacity(int fd, std::size_t bytes) {
#ifdef F_SETPIPE_SZ
  return ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes)) >= 0;
#else
  (void)fd;
  (void)bytes;
  return false;
#endif
}

std::size_t readable_bytes(int fd) {
  int count = 0;
  if (::ioctl(fd, FIONREAD, &count) != 0) throw os_error(errno, "ioctl FIONREAD");
  return static_cast<std::size_t>(count);
}

bool wait_readable(int fd, int wake_fd) {
  pollfd fds[2] = {{.fd = fd, .events = POLLIN}, {.fd = wake_fd, .events = POLLIN}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      throw os_error(err, "poll");
    }
    // The wake-up wins: the owner wants the thread back even if data keeps coming.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

bool wait_readable_for(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) throw os_error(errno, "poll");
  }
}

std::size_t read_some(int fd, char* buffer, std::size_t size) {
  while (true) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    int err = errno;
    if (err != EINTR) throw os_error(err, "read");
  }
}

WriteOutcome write_all_until(int fd, std::string_view data,
                             std::chrono::steady_clock::time_point deadline) {
  using std::chrono::steady_clock;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EPIPE) return WriteOutcome::kClosed;
    if (err != EAGAIN && err != EWOULDBLOCK) throw os_error(err, "write");
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return WriteOutcome::kTimedOut;
    pollfd out{.fd = fd, .events = POLLOUT};
    int timeout_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
    if (::poll(&out, 1, timeout_ms) < 0 && errno != EINTR) throw os_error(errno, "poll");
  }
  return WriteOutcome::kDone;
}

}  // namespace tavoxa::platform
