// The single-instance lock: a file holding the owning installer's process id as decimal text.
//
// A lock is stale when it cannot be read, holds no integer, or names a process that the kill
// probe (signal 0) cannot reach; stale locks are removed. A lock naming a reachable process,
// 0 included (the probe then tests our own process group), means another installer runs.
#ifndef INSTALLER_CORE_LOCK_H_
#define INSTALLER_CORE_LOCK_H_

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "tavoxa/platform/process.h"

namespace velunor::installer {

// A lock file holds an integer that no process id can have (outside the 32-bit signed range).
class LockValueError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// Parses lock text: white space stripped at both ends, then a decimal integer with an optional
// sign. Returns nullopt for anything else. Throws LockValueError for an integer outside the
// 32-bit signed range.
std::optional<pid_t> parse_lock_pid(std::string_view text);

// True when the lock at `lock_file` names a reachable process. Nothing there: false. A stale
// lock is removed (remove_lock) and false returned. Throws LockValueError (leaving the file)
// for an out-of-range number.
bool is_running(const std::filesystem::path& lock_file);

// Makes the test and the write one step: creates the lock's folder with its parents, then,
// holding an exclusive flock() on that folder so that installers starting together take turns,
// runs is_running and creates the file only where none exists (O_EXCL), writing `pid`.
// Returns false, touching nothing, when another installer runs. On success the lock is
// recorded as this process's own (see remove_own_locks). Throws std::system_error when the
// folder or file cannot be made or written, and LockValueError as is_running does.
bool create_lock(const std::filesystem::path& lock_file, pid_t pid);

// Deletes the lock file if one exists; every failure is ignored. Forgets it as an own lock.
void remove_lock(const std::filesystem::path& lock_file) noexcept;

// Deletes every lock that this process created and has not removed yet.
void remove_own_locks() noexcept;

// Registers remove_own_locks to run when the process ends normally (std::atexit). Registers
// once per process however often it is called.
void remove_own_locks_at_exit();

}  // namespace velunor::installer

#endif  // INSTALLER_CORE_LOCK_H_
