#include "installer/core/lock.h"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "tavoxa/common/text.h"
#include "tavoxa/platform/errors.h"
#include "tavoxa/platform/file.h"

namespace velunor::installer {
namespace platform = tavoxa::platform;
namespace {

// Both leaked on purpose, so that the exit action can still use them after static destructors
// have begun.
std::mutex& own_locks_mutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Lock paths this process wrote; guarded by own_locks_mutex().
std::set<std::filesystem::path>& own_locks() {
  static auto* locks = new std::set<std::filesystem::path>();
  return *locks;
}

// The whole file, or nullopt when it cannot be read (a folder, a FIFO, no permission, ...).
std::optional<std::string> read_file(const std::filesystem::path& file) {
  try {
    return platform::read_regular_file(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<pid_t> parse_lock_pid(std::string_view text) {
  text = tavoxa::trim_ascii(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Any length of digits is an integer; only its size decides whether it can be a pid.
  std::string_view digits = text;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  int64_t value = 0;
  bool too_big = digits.size() > 10;
  if (!too_big) {
    for (char c : digits) value = value * 10 + (c - '0');
    if (negative) value = -value;
    too_big = value > INT32_MAX || value < INT32_MIN;
  }
  if (too_big) {
    throw LockValueError("process id out of range in lock file: " +
                         std::string(negative ? "-" : "") + std::string(digits));
  }
  return static_cast<pid_t>(value);
}

bool is_running(const std::filesystem::path& lock_file) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(lock_file, ec))) return false;
  std::optional<pid_t> pid;
  if (std::optional<std::string> text = read_file(lock_file)) pid = parse_lock_pid(*text);
  if (!pid) {
    remove_lock(lock_file);
    return false;
  }
  // The number goes to kill() as it is: 0 probes our own process group and so succeeds.
  if (platform::process_exists(*pid)) return true;
  remove_lock(lock_file);
  return false;
}

bool create_lock(const std::filesystem::path& lock_file, pid_t pid) {
  std::filesystem::path folder = lock_file.parent_path();
  std::filesystem::create_directories(folder);
  // Two installers started together would otherwise both find no lock (or both find the same
  // stale one), and the second to write would win without knowing the first runs.
  platform::DirectoryLock turn(folder);
  // A few rounds: a stale lock removed by is_running leaves the way free for the next try;
  // something that cannot be removed (a folder of that name) ends in EEXIST below.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (is_running(lock_file)) return false;
    bool created = false;
    try {
      created = platform::create_file_exclusively(lock_file, std::to_string(pid), 0644);
    } catch (const std::system_error& e) {
      throw platform::os_error(e.code().value(), "create lock file " + lock_file.string());
    }
    if (!created) continue;
    std::lock_guard<std::mutex> hold(own_locks_mutex());
    own_locks().insert(lock_file);
    return true;
  }
  throw platform::os_error(EEXIST, "create lock file " + lock_file.string());
}

void remove_lock(const std::filesystem::path& lock_file) noexcept {
  platform::remove_file(lock_file);
  try {
    std::lock_guard<std::mutex> hold(own_locks_mutex());
    own_locks().erase(lock_file);
  } catch (const std::exception&) {
    // Only bookkeeping failed; the file itself is gone.
  }
}

void remove_own_locks() noexcept {
  try {
    std::lock_guard<std::mutex> hold(own_locks_mutex());
    for (const std::filesystem::path& lock : own_locks()) platform::remove_file(lock);
    own_locks().clear();
  } catch (const std::exception&) {
    // Failures while removing the lock are ignored.
  }
}

void remove_own_locks_at_exit() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit([] { remove_own_locks(); }); });
}

}  // namespace velunor::installer
