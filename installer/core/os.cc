#include "installer/core/os.h"

#include <errno.h>
#include <unistd.h>

#include <string>

namespace velunor::installer {

std::system_error os_error(int code, std::string_view context) {
  return std::system_error(code, std::generic_category(), std::string(context));
}

void Fd::reset(int fd) {
  // A retried close() after EINTR may close a descriptor another thread just opened.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void write_all(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, std::string("write ") + std::string(what));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace velunor::installer
