// Failure types shared by the library: OS errors and time limits.
#ifndef TAVOXA_PLATFORM_ERRORS_H_
#define TAVOXA_PLATFORM_ERRORS_H_

#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tavoxa {

// A time limit passed (a command, a request). Crosses into Python as TimeoutError.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace platform {

// A std::system_error for errno-style `code` whose what() reads "{context}: {strerror}".
std::system_error os_error(int code, std::string_view context);

// strerror(code) without the thread-safety trap of strerror.
std::string error_text(int code);

}  // namespace platform
}  // namespace tavoxa

#endif  // TAVOXA_PLATFORM_ERRORS_H_
