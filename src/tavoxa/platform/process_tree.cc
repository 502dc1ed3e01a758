/*
 * Lists and kills the processes a command started. It reads a snapshot of the process table
 * (sysctl on macOS, /proc on Linux) into a pid, parent, group, start mark and ended flag for each
 * process. It then keeps the live entries that share the command's group or descend from its root
 * and started at or after its mark. Killing repeats rounds of listing and SIGKILL. A fixed array
 * of group ids serves a signal handler, and StopPipe turns a stop request into a readable pipe.
 */
#include "tavoxa/platform/process_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>

#include "tavoxa/platform/errors.h"

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/time.h>
#else
#include <dirent.h>

#include <charconv>
#include <string>
#include <string_view>
#endif

namespace tavoxa::platform {
namespace {

// One process-table row. start is on the same clock as start_mark_now(), and ended marks a zombie
// or dead entry.
struct ProcessInfo {
  pid_t pid;
  pid_t ppid;
  pid_t pgid;
  StartMark start;
  bool ended;
};

#if defined(__APPLE__)

std::vector<ProcessInfo> process_table() {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL, 0};
  std::vector<kinfo_proc> procs;
  // The table can grow between the size query and the read, so each attempt adds 64 entries of
  // slack and retries an ENOMEM from the read, at most 8 times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    size_t size = 0;
    if (::sysctl(mib, 4, nullptr, &size, nullptr, 0) != 0) throw os_error(errno, "sysctl");
    procs.resize(size / sizeof(kinfo_proc) + 64);
    size = procs.size() * sizeof(kinfo_proc);
    if (::sysctl(mib, 4, procs.data(), &size, nullptr, 0) == 0) {
      // sysctl reports the bytes it filled, so the vector is cut down to the processes actually
      // returned.
      procs.resize(size / sizeof(kinfo_proc));
      std::vector<ProcessInfo> table;
      table.reserve(procs.size());
      for (const kinfo_proc& p : procs) {
        const timeval& t = p.kp_proc.p_starttime;
        // The start time becomes microseconds since the epoch, matching start_mark_now(): 5 s and
        // 250 µs gives 5000250.
        table.push_back({p.kp_proc.p_pid, p.kp_eproc.e_ppid, p.kp_eproc.e_pgid,
                         static_cast<StartMark>(t.tv_sec) * 1000000u +
                             static_cast<StartMark>(t.tv_usec),
                         p.kp_proc.p_stat == SZOMB});
      }
      return table;
    }
    if (errno != ENOMEM) throw os_error(errno, "sysctl");
  }
  throw os_error(ENOMEM, "sysctl");
}

#else

template <typename T>
bool parse_field(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// One /proc/<pid>/stat line: "pid (comm) state ppid pgrp ... starttime(22) ...". The command
// name may hold spaces and parentheses, so the fields are counted from its last ')'.
bool read_stat(pid_t pid, ProcessInfo& info) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // gone meanwhile
  char buffer[1024];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // An empty read means the process ended between the open and the read.
  if (n <= 0) return false;
  std::string_view line(buffer, static_cast<size_t>(n));
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return false;
  line.remove_prefix(close + 1);
  // Twenty fields after the command name reach the start time, field 22; later fields are not
  // split.
  std::string_view fields[20];
  int count = 0;
  size_t pos = 0;
  while (count < 20 && pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const size_t end = line.find(' ', pos);
    fields[count++] = line.substr(pos, end == std::string_view::npos ? line.npos : end - pos);
    pos = end == std::string_view::npos ? line.size() : end;
  }
  // fields[0] is the state (field 3), so field k is fields[k - 3].
  if (count < 20) return false;
  info.pid = pid;
  // Z is a zombie and X or x a dead task; both count as ended, and members() skips them.
  info.ended = fields[0] == "Z" || fields[0] == "X" || fields[0] == "x";
  return parse_field(fields[1], info.ppid) && parse_field(fields[2], info.pgid) &&
         parse_field(fields[19], info.start);
}

std::vector<ProcessInfo> process_table() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) throw os_error(errno, "opendir /proc");
  std::vector<ProcessInfo> table;
  while (dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    // Only numeric entries of /proc are processes. A process that ends before read_stat reads it
    // is simply left out.
    if (!parse_field(std::string_view(entry->d_name), pid) || pid <= 0) continue;
    ProcessInfo info{};
    if (read_stat(pid, info)) table.push_back(info);
  }
  ::closedir(dir);
  return table;
}

#endif

std::vector<pid_t> members(const CommandProcesses& command) {
  const std::vector<ProcessInfo> table = process_table();
  std::map<pid_t, const ProcessInfo*> by_pid;
  for (const ProcessInfo& p : table) by_pid[p.pid] = &p;
  // Walks up the parent chain until it meets the root. It gives up at a parent id of 1 or less, at
  // a parent missing from the snapshot, or after 4096 steps, so a cycle of parents cannot loop
  // forever.
  auto descends = [&](const ProcessInfo& p) {
    const ProcessInfo* at = &p;
    for (int depth = 0; depth < 4096; ++depth) {
      if (at->ppid == command.root) return true;
      if (at->ppid <= 1) return false;
      auto it = by_pid.find(at->ppid);
      if (it == by_pid.end()) return false;
      at = it->second;
    }
    return false;
  };
  std::vector<pid_t> found;
  for (const ProcessInfo& p : table) {
    // The since mark leaves out processes that were already running when the command started. The
    // root itself is never listed, so the caller keeps control of it.
    if (p.ended || p.pid == command.root || p.start < command.since) continue;
    // A non-positive group or root disables that test, so -1 in both finds nothing.
    if ((command.group > 0 && p.pgid == command.group) || (command.root > 0 && descends(p))) {
      found.push_back(p.pid);
    }
  }
  return found;
}

}  // namespace

StartMark start_mark_now() {
#if defined(__APPLE__)
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return static_cast<StartMark>(now.tv_sec) * 1000000u + static_cast<StartMark>(now.tv_usec);
#else
  // The kernel stamps a process with the boot-time clock in clock ticks.
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  // Ticks per second, read once. With 100 ticks, 100 s and 0.5 s of nanoseconds give 10000 + 50 =
  // 10050, the unit of field 22 of /proc/<pid>/stat.
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  return static_cast<StartMark>(now.tv_sec) * static_cast<StartMark>(ticks) +
         static_cast<StartMark>(now.tv_nsec) * static_cast<StartMark>(ticks) / 1000000000u;
#endif
}

std::vector<pid_t> list_command_processes(const CommandProcesses& command) {
  return members(command);
}

int kill_command_processes(const CommandProcesses& command, int max_rounds) {
  int signalled = 0;
  for (int round = 0; round < max_rounds; ++round) {
    std::vector<pid_t> found;
    try {
      // A table that cannot be read ends the rounds with what was signalled so far, rather than
      // throwing.
      found = members(command);
    } catch (const std::system_error&) {
      break;
    }
    if (found.empty()) break;
    for (pid_t pid : found) {
      // Counts successful kill calls, so a process that survives a round and is signalled again
      // counts twice.
      if (::kill(pid, SIGKILL) == 0) ++signalled;
    }
    // A killed process takes a moment to die on a busy machine: look again a little later,
    // at most ~10 ms apart (about half a second over all rounds).
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(round, 10)));
  }
  return signalled;
}

namespace {

// Lock-free, so that a signal handler may read it while a thread changes it.
std::atomic<pid_t> g_groups[64];

}  // namespace

// Claims the first slot holding 0 with a compare-exchange, so two threads never take the same
// slot. With all 64 taken, the group goes unremembered, and registering a group twice takes two
// slots.
void remember_group(pid_t group) noexcept {
  for (auto& slot : g_groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, group)) return;
  }
}

// Clears one slot holding the group, so a group remembered twice needs two calls.
void forget_group(pid_t group) noexcept {
  for (auto& slot : g_groups) {
    pid_t expected = group;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

void kill_remembered_groups() noexcept {
  for (auto& slot : g_groups) {
    const pid_t group = slot.load();
    // A negative id addresses the whole process group.
    if (group > 0) ::kill(-group, SIGKILL);
  }
}

void StopPipe::Notify::operator()() const noexcept {
  const char byte = 1;
  ssize_t n;
  do {
    // One byte is enough to make the read end readable. When the pipe is already full, the
    // non-blocking write fails and the read end stays readable anyway.
    n = ::write(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
}

StopPipe::StopPipe(std::stop_token stop) {
  // A token without a stop state can never fire, so no pipe is made and fd() stays -1.
  if (!stop.stop_possible()) return;
  pipe_ = make_pipe();
  set_nonblocking(pipe_.write_end.get(), true);
  // Registered last, once the pipe exists; a stop already requested runs Notify right here.
  callback_.emplace(std::move(stop), Notify{pipe_.write_end.get()});
}

}  // namespace tavoxa::platform
