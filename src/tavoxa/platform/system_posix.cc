/*
 * Implements SystemInfo for POSIX systems by asking uname, localtime_r, getenv and getpwuid at the
 * moment each method is called. PosixSystemInfo holds no state, so the free functions simply build
 * a temporary one for each call.
 */
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "tavoxa/common/text.h"
#include "tavoxa/platform/system.h"

namespace tavoxa::platform {
namespace {

class PosixSystemInfo final : public SystemInfo {
 public:
  std::string system_name() const override {
    struct utsname info {};
    // If uname fails, the result is an empty name rather than an exception.
    return ::uname(&info) == 0 ? info.sysname : "";
  }
  std::string machine() const override {
    struct utsname info {};
    return ::uname(&info) == 0 ? info.machine : "";
  }
  std::string local_date() const override {
    // Names are spelled here rather than taken from strftime so the locale cannot change them.
    static constexpr std::array<const char*, 7> kDays = {
        "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    static constexpr std::array<const char*, 12> kMonths = {
        "January", "February", "March",     "April",   "May",      "June",
        "July",    "August",   "September", "October", "November", "December"};
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // tm_wday runs 0..6 from Sunday and tm_mon runs 0..11, while tm_year counts from 1900, so 126
    // becomes 2026. The day is not padded, so a tm_mday of 5 prints as "5".
    return std::string(kDays[local.tm_wday]) + ", " + kMonths[local.tm_mon] + " " +
           std::to_string(local.tm_mday) + ", " + std::to_string(local.tm_year + 1900);
  }
  std::string home() const override {
    // An empty HOME falls through to the password database, just as an unset one does.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir) {
      return entry->pw_dir;
    }
    return "";
  }
};

}  // namespace

std::unique_ptr<SystemInfo> make_default_system_info() {
  return std::make_unique<PosixSystemInfo>();
}

std::string system_name() { return PosixSystemInfo().system_name(); }

// lower_ascii lets "Linux" match; an empty name from a failed uname gives false.
bool is_linux() { return lower_ascii(system_name()) == "linux"; }

}  // namespace tavoxa::platform
