#include "tavoxa/platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace tavoxa::platform
