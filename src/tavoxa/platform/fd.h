// Move-only owners of file descriptors and pipes, and the low-level read/write helpers.
#ifndef TAVOXA_PLATFORM_FD_H_
#define TAVOXA_PLATFORM_FD_H_

#include <chrono>
#include <cstddef>
#include <string_view>
#include <utility>

namespace tavoxa::platform {

// Owns one file descriptor; -1 is empty. The destructor closes without retrying on EINTR.
class UniqueFd final {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Both ends created close-on-exec.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Throws std::system_error when the pipe cannot be made.
Pipe make_pipe();

// Sets or clears O_NONBLOCK. Throws std::system_error.
void set_nonblocking(int fd, bool on);

// Writes all of `data`, retrying EINTR and partial writes (blocking fd).
// Returns false when the reader is gone (EPIPE); throws std::system_error on other errors.
bool write_all(int fd, std::string_view data);

// Asks for a pipe buffer of `bytes` (Linux F_SETPIPE_SZ), so that a fast writer blocks less
// often on a reader that is busy or not scheduled. Returns false where that is unavailable or
// refused (e.g. above /proc/sys/fs/pipe-max-size); the pipe then keeps its size.
bool set_pipe_capacity(int fd, std::size_t bytes);

// How many bytes wait unread in the pipe or socket `fd` (FIONREAD). Throws std::system_error.
std::size_t readable_bytes(int fd);

// Waits until `fd` has data, reached end of file or failed (true), or until `wake_fd` became
// readable (false), whichever comes first; retries EINTR. Lets a reader thread be stopped even
// while another process still holds the write end of `fd`. Throws std::system_error.
bool wait_readable(int fd, int wake_fd);

// Waits up to `timeout` for `fd` to have data, reach end of file or fail (true); false when the
// time ran out. Retries EINTR. Throws std::system_error.
bool wait_readable_for(int fd, std::chrono::milliseconds timeout);

// One read() of at most `size` bytes, retrying EINTR. Returns 0 at end of file.
// Throws std::system_error on failure.
std::size_t read_some(int fd, char* buffer, std::size_t size);

enum class WriteOutcome { kDone, kClosed, kTimedOut };

// Writes all of `data` to a non-blocking `fd`, waiting for room with poll() until `deadline`.
// kClosed when the reader is gone (EPIPE), kTimedOut when the deadline passed first (part of
// `data` may have been written). Throws std::system_error on other errors.
WriteOutcome write_all_until(int fd, std::string_view data,
                             std::chrono::steady_clock::time_point deadline);

}  // namespace tavoxa::platform

#endif  // TAVOXA_PLATFORM_FD_H_
