// Facts about the machine and the user: system name, architecture, date, home folder.
#ifndef TAVOXA_PLATFORM_SYSTEM_H_
#define TAVOXA_PLATFORM_SYSTEM_H_

#include <memory>
#include <string>

namespace tavoxa::platform {

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // The uname system name as reported ("Linux", "Darwin").
  virtual std::string system_name() const = 0;
  // The uname machine field ("x86_64", "arm64").
  virtual std::string machine() const = 0;
  // Today's local date as "%A, %B %-d, %Y" with English names ("Monday, December 14, 2026").
  virtual std::string local_date() const = 0;
  // The user's home folder ($HOME when set and not empty, else the password database); empty
  // when neither names one.
  virtual std::string home() const = 0;
};

// The real machine. Thread-safe; each call asks the system afresh.
std::unique_ptr<SystemInfo> make_default_system_info();

// Shorthands on the real machine.
std::string system_name();
bool is_linux();  // system_name(), lower-cased, equals "linux"

}  // namespace tavoxa::platform

#endif  // TAVOXA_PLATFORM_SYSTEM_H_
