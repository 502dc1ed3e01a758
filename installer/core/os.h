// Small POSIX helpers shared by the installer's core: descriptor ownership and OS errors.
#ifndef INSTALLER_CORE_OS_H_
#define INSTALLER_CORE_OS_H_

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace velunor::installer {

// A std::system_error for errno-style `code` whose what() reads "{context}: {strerror}".
std::system_error os_error(int code, std::string_view context);

// Owns one file descriptor; -1 is empty. Move-only; the destructor closes it.
class Fd final {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data` to a blocking descriptor, retrying EINTR and partial writes.
// Throws std::system_error naming `what` on failure.
void write_all(int fd, std::string_view data, std::string_view what);

}  // namespace velunor::installer

#endif  // INSTALLER_CORE_OS_H_
