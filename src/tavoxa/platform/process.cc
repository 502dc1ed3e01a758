/*
 * Starts child processes with posix_spawn and manages them through the Process handle, plus small
 * process utilities. spawn wires each standard stream to inherit, /dev/null or a pipe whose parent
 * end the Process keeps. It then resets signal state, optionally gives the child a new session or
 * group, and passes an environment without the names from credential_variables. Process keeps the
 * pid and caches the exit code once reaped: try_wait, wait and wait_until reap, peek_exit only
 * looks, drain reads the pipes, and destruction kills and reaps an unfinished child.
 * hand_over_credentials re-executes the program's own executable with those variables moved from
 * the environment into a pipe that the new image reads back.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // POSIX_SPAWN_SETSID in glibc
#endif
#include "tavoxa/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "tavoxa/common/stop.h"
#include "tavoxa/platform/errors.h"
#include "tavoxa/platform/process_tree.h"

// POSIX requires the program to declare environ itself; environment_without_credentials walks it.
extern char** environ;

#ifndef POSIX_SPAWN_SETSID
#error "posix_spawn on this platform lacks POSIX_SPAWN_SETSID"
#endif

namespace tavoxa::platform {
namespace {

// Owns a posix_spawn file-action list. Its actions run in the child, in the order added, before
// the exec. Copying is deleted so the list is destroyed once.
class FileActions final {
 public:
  FileActions() {
    check(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init");
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  void dup2(int fd, int target) {
    check(posix_spawn_file_actions_adddup2(&actions_, fd, target),
          "posix_spawn_file_actions_adddup2");
  }
  void open(int target, const char* path, int flags) {
    check(posix_spawn_file_actions_addopen(&actions_, target, path, flags, 0),
          "posix_spawn_file_actions_addopen");
  }
  void chdir(const std::string& dir) {
    check(posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str()),
          "posix_spawn_file_actions_addchdir_np");
  }
  posix_spawn_file_actions_t* get() { return &actions_; }

  // posix_spawn functions return the error number rather than setting errno, so rc goes straight
  // to os_error.
  static void check(int rc, const char* what) {
    if (rc != 0) throw os_error(rc, what);
  }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr final {
 public:
  SpawnAttr() { FileActions::check(posix_spawnattr_init(&attr_), "posix_spawnattr_init"); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Connects one standard stream of the child; returns the parent's end for a pipe.
UniqueFd connect(FileActions& actions, Stdio mode, int target, bool child_reads,
                 std::vector<UniqueFd>& child_ends) {
  // Inherit and null return an empty descriptor; only a pipe leaves the parent holding an end.
  switch (mode) {
    case Stdio::kInherit:
      return {};
    case Stdio::kNull:
      // The child reads stdin and writes stdout/stderr, so the /dev/null open mode follows
      // `child_reads`.
      actions.open(target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY);
      return {};
    case Stdio::kPipe:
      break;
  }
  Pipe pipe = make_pipe();
  UniqueFd& child_end = child_reads ? pipe.read_end : pipe.write_end;
  // The dup2 action names the child end by number and runs only at spawn time. child_ends
  // therefore keeps that end alive until spawn returns, and the vector then goes out of scope in
  // spawn.
  actions.dup2(child_end.get(), target);
  child_ends.push_back(std::move(child_end));
  return child_reads ? std::move(pipe.write_end) : std::move(pipe.read_end);
}

// This process's environment without the credential variables.
std::vector<char*> environment_without_credentials() {
  // The vector holds pointers into environ, not copies, and stays valid only while environ is
  // unchanged. An entry without '=' uses its whole text as the name. The trailing nullptr ends the
  // array for exec.
  std::vector<char*> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const auto& hidden = credential_variables();
    if (std::find(hidden.begin(), hidden.end(), name) == hidden.end()) env.push_back(*entry);
  }
  env.push_back(nullptr);
  return env;
}

constexpr const char* kHandOverVariable = "TAVOXA_CREDENTIALS_FD";
constexpr std::size_t kMaxHandOver = 60 * 1024;  // a pipe holds 64 KB without a reader

// On macOS the first call, with size 0, only reports the needed size. The returned text may stop
// before the buffer's end, hence the strlen. readlink does not NUL-terminate, and a result that
// fills the buffer may be truncated, so it yields empty. Empty makes the caller give up.
std::string own_executable() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
  path.resize(std::strlen(path.c_str()));
  return path;
#else
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(n));
  return path;
#endif
}

// The variable is removed first so children never inherit it. A descriptor with trailing
// characters, a negative value or one beyond int makes the function return without reading.
void take_handed_over(const char* fd_text) {
  char* end = nullptr;
  const long fd = std::strtol(fd_text, &end, 10);
  ::unsetenv(kHandOverVariable);
  if (end == fd_text || *end != '\0' || fd < 0 || fd > INT_MAX) return;
  UniqueFd pipe(static_cast<int>(fd));
  std::string data;
  char buffer[4096];
  // Reads until end of data, or until more than 61440 bytes have arrived (at most one 4096-byte
  // read beyond the limit).
  while (data.size() <= kMaxHandOver) {
    const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  // NAME=VALUE records, each ended by a NUL.
  const auto& names = credential_variables();
  // Records without '=' or with names off the list are skipped; setenv overwrites any existing
  // value.
  for (std::size_t at = 0; at < data.size();) {
    std::size_t nul = data.find('\0', at);
    if (nul == std::string::npos) nul = data.size();
    const std::string record = data.substr(at, nul - at);
    at = nul + 1;
    const std::size_t eq = record.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = record.substr(0, eq);
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    ::setenv(name.c_str(), record.c_str() + eq + 1, 1);
  }
}

}  // namespace

// The one list shared by spawn's filtering, the hand-over and the read-back.
const std::vector<std::string>& credential_variables() {
  static const std::vector<std::string> names = {
      "ANTHROPIC_API_KEY",         "AWS_ACCESS_KEY_ID",         "AWS_SECRET_ACCESS_KEY",
      "AWS_SESSION_TOKEN",         "AWS_SECURITY_TOKEN",        "GOOGLE_APPLICATION_CREDENTIALS",
      "GOOGLE_OAUTH_ACCESS_TOKEN", "CLOUDSDK_AUTH_ACCESS_TOKEN"};
  return names;
}

void hand_over_credentials(char** argv) {
  // A set variable means this is the re-executed image, which reads the data back instead of
  // handing it on.
  if (const char* fd = std::getenv(kHandOverVariable)) return take_handed_over(fd);
  std::string data;
  for (const std::string& name : credential_variables()) {
    if (const char* value = std::getenv(name.c_str())) data += name + "=" + value + '\0';
  }
  // With nothing to hand over, too much data, no argv or no known executable, the environment is
  // left as it is.
  if (data.empty() || data.size() > kMaxHandOver || argv == nullptr) return;
  const std::string self = own_executable();
  if (self.empty()) return;
  int ends[2];
  if (::pipe(ends) != 0) return;
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  ::fcntl(write_end.get(), F_SETFD, FD_CLOEXEC);
  std::size_t written = 0;
  // Every byte is written before exec with no reader yet. This works because the data stays under
  // kMaxHandOver, below the 64 KB pipe capacity.
  while (written < data.size()) {
    const ssize_t n = ::write(write_end.get(), data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
  // Closing the write end (it is also close-on-exec) lets the new image see end of data after the
  // last record. The read end keeps its number across execve, and that number is passed in the
  // variable.
  write_end.reset();
  std::vector<char*> env = environment_without_credentials();
  std::string handle = std::string(kHandOverVariable) + "=" + std::to_string(read_end.get());
  // Inserted before the terminating nullptr.
  env.insert(env.end() - 1, handle.data());
  ::execve(self.c_str(), argv, env.data());
  // Still here: carry on with the environment as it is.
}

// Normal exits give 0–255; death by a signal gives the negated signal, e.g. SIGKILL gives -9; any
// other status gives 0.
int decode_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return 0;
}

Process Process::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) throw std::invalid_argument("empty command");
  Process process;
  std::vector<UniqueFd> child_ends;
  FileActions actions;
  process.stdin_ = connect(actions, options.stdin_mode, STDIN_FILENO, true, child_ends);
  process.stdout_ = connect(actions, options.stdout_mode, STDOUT_FILENO, false, child_ends);
  process.stderr_ = connect(actions, options.stderr_mode, STDERR_FILENO, false, child_ends);
  if (!options.cwd.empty()) actions.chdir(options.cwd);

  SpawnAttr attr;
  // An ignored SIGPIPE would survive exec (a Python host ignores it); give the child defaults.
  sigset_t mask;
  // An empty mask means the child starts with no signals blocked, whatever this thread blocks.
  sigemptyset(&mask);
  FileActions::check(posix_spawnattr_setsigmask(attr.get(), &mask), "posix_spawnattr_setsigmask");
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&defaults, sig);
  FileActions::check(posix_spawnattr_setsigdefault(attr.get(), &defaults),
                     "posix_spawnattr_setsigdefault");
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // new_session takes precedence over new_group. Both make the child a group leader, so
  // leads_group_ is set either way. setpgroup(0) makes the group id the child's pid.
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    FileActions::check(posix_spawnattr_setpgroup(attr.get(), 0), "posix_spawnattr_setpgroup");
  }
  FileActions::check(posix_spawnattr_setflags(attr.get(), flags), "posix_spawnattr_setflags");

  std::vector<char*> argv;
  // The exec API takes char*; the strings belong to options and outlive the call.
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> env = environment_without_credentials();
  pid_t pid = -1;
  // search_path selects posix_spawnp, which looks argv[0] up on PATH.
  int rc = options.search_path
               ? posix_spawnp(&pid, argv[0], actions.get(), attr.get(), argv.data(), env.data())
               : posix_spawn(&pid, argv[0], actions.get(), attr.get(), argv.data(), env.data());
  if (rc != 0) throw os_error(rc, "posix_spawn " + options.argv[0]);
  process.pid_ = pid;
  process.leads_group_ = options.new_session || options.new_group;
  return process;
}

// The source's pid becomes -1, so its destructor neither kills nor reaps the child now owned here.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_group_(other.leads_group_),
      exit_code_(other.exit_code_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // Any child already held here is killed and reaped before the other's is taken over.
    destroy();
    pid_ = std::exchange(other.pid_, -1);
    leads_group_ = other.leads_group_;
    exit_code_ = other.exit_code_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Process::~Process() { destroy(); }

// Pipes are closed first. A reaped child (exit_code_ set) or no pid needs nothing. Otherwise the
// child, or its whole group when it leads one, gets SIGKILL and is reaped, blocking, so no zombie
// remains.
void Process::destroy() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ <= 0 || exit_code_) return;
  if (leads_group_) {
    ::killpg(pid_, SIGKILL);
  } else {
    ::kill(pid_, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::optional<int> Process::try_wait() {
  // Once reaped, the pid may belong to another process, so the cached code is returned instead of
  // waiting again.
  if (exit_code_ || pid_ <= 0) return exit_code_;
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) throw os_error(errno, "waitpid");
  if (rc == 0) return std::nullopt;
  exit_code_ = decode_wait_status(status);
  return exit_code_;
}

// WNOWAIT leaves the child reapable, so a later try_wait or wait still gets its status; the cache
// is not touched. si_pid stays 0, as zero-initialised, while the child runs. A signal death gives
// the negated signal, as in decode_wait_status.
std::optional<int> Process::peek_exit() const {
  if (exit_code_ || pid_ <= 0) return exit_code_;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) throw os_error(errno, "waitid");
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return info.si_status;
  return -info.si_status;
}

int Process::wait() {
  if (exit_code_) return *exit_code_;
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) throw os_error(errno, "waitpid");
  exit_code_ = decode_wait_status(status);
  return *exit_code_;
}

// Returns false with no child, after reaping, or when the process is already gone (ESRCH).
bool Process::kill(int sig) {
  if (pid_ <= 0 || exit_code_) return false;
  if (::kill(pid_, sig) == 0) return true;
  int err = errno;
  if (err == ESRCH) return false;
  throw os_error(err, "kill");
}

// exit_code_ is not checked: after the leader is reaped, the group's other members can still be
// signalled through its pid.
bool Process::kill_group(int sig) {
  if (pid_ <= 0 || !leads_group_) return false;
  if (::killpg(pid_, sig) == 0) return true;
  int err = errno;
  if (err == ESRCH) return false;
  throw os_error(err, "killpg");
}

// Reads both pipes until each reaches end of data, the deadline passes or a stop is requested.
// `complete` is set only when both streams closed.
Process::Output Process::drain(std::chrono::steady_clock::time_point deadline,
                               const std::stop_token& stop) {
  using Clock = std::chrono::steady_clock;
  Output output;
  std::string* sinks[2] = {&output.standard_output, &output.standard_error};
  UniqueFd* owners[2] = {&stdout_, &stderr_};
  // The third entry wakes the poll for a stop request.
  const StopPipe stop_pipe(stop);
  pollfd fds[3] = {{stdout_.get(), POLLIN, 0}, {stderr_.get(), POLLIN, 0}, {stop_pipe.fd(), POLLIN, 0}};
  char buffer[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      const auto now = Clock::now();
      // Returns what was read so far, with `complete` still false.
      if (now >= deadline) return output;
      // Rounded up, so that poll() never wakes just before the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      // Example: 1.2 ms left rounds up to 2 ms; huge waits are clamped to INT_MAX.
      timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    // Readiness of the stop pipe only wakes poll; this check then ends the loop.
    if (stop.stop_requested()) return output;
    // poll() skips entries with a negative fd, so a closed stream simply drops out.
    const int ready = ::poll(fds, 3, timeout);
    if (ready < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      throw os_error(err, "poll");
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      // One read per ready stream per pass keeps both streams moving. A hang-up also sets revents,
      // and its read returns 0, which closes the stream.
      const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[k]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of the stream; a read error other than an interruption ends it as well.
        owners[k]->reset();
        fds[k].fd = -1;
      }
    }
  }
  output.complete = true;
  return output;
}

// Polls with pauses of 100, 200, 400 … 12800 µs, then 20 ms each, never sleeping past the
// deadline. On deadline or stop it returns nullopt and leaves the child running.
std::optional<int> Process::wait_until(std::chrono::steady_clock::time_point deadline,
                                       const std::stop_token& stop) {
  using Clock = std::chrono::steady_clock;
  auto pause = std::chrono::microseconds(100);
  std::optional<int> status;
  while (!(status = try_wait())) {
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    if (!wait_unless_stopped(std::min<Clock::duration>(pause, deadline - now), stop)) {
      return std::nullopt;
    }
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  return status;
}

// Signal 0 performs only the existence and permission checks; any failure yields false.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

pid_t current_pid() { return ::getpid(); }
pid_t parent_pid() { return ::getppid(); }

bool send_signal(pid_t pid, int sig) { return ::kill(pid, sig) == 0; }

bool is_superuser() { return ::geteuid() == 0; }

// Writes to a closed pipe then fail with EPIPE instead of ending the process; spawn restores the
// default for children.
void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

std::size_t peak_resident_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
#if defined(__APPLE__)
  return static_cast<std::size_t>(usage.ru_maxrss);  // bytes on macOS
#else
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
#endif
}

std::chrono::duration<double> cpu_time_used() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // User and system time are summed; e.g. 1 s and 500000 µs give 1.5 s.
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return std::chrono::duration<double>(seconds(usage.ru_utime) + seconds(usage.ru_stime));
}

// Callers get signal numbers without including signal.h.
int sigkill() { return SIGKILL; }
int sigterm() { return SIGTERM; }
int sigint() { return SIGINT; }
int sigusr1() { return SIGUSR1; }
int sighup() { return SIGHUP; }

// Closes the pipes and gives up the pid without killing or reaping. The destructor then does
// nothing, and reaping falls to whoever takes the pid.
pid_t Process::release() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  return std::exchange(pid_, -1);
}

}  // namespace tavoxa::platform
