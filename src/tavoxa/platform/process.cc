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

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <utility>

#include "tavoxa/common/stop.h"
#include "tavoxa/platform/errors.h"
#include "tavoxa/platform/process_tree.h"

extern char** environ;

#ifndef POSIX_SPAWN_SETSID
#error "posix_spawn on this platform lacks POSIX_SPAWN_SETSID"
#endif

namespace tavoxa::platform {
namespace {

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
  switch (mode) {
    case Stdio::kInherit:
      return {};
    case Stdio::kNull:
      actions.open(target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY);
      return {};
    case Stdio::kPipe:
      break;
  }
  Pipe pipe = make_pipe();
  UniqueFd& child_end = child_reads ? pipe.read_end : pipe.write_end;
  actions.dup2(child_end.get(), target);
  child_ends.push_back(std::move(child_end));
  return child_reads ? std::move(pipe.write_end) : std::move(pipe.read_end);
}

}  // namespace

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
  sigemptyset(&mask);
  FileActions::check(posix_spawnattr_setsigmask(attr.get(), &mask), "posix_spawnattr_setsigmask");
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&defaults, sig);
  FileActions::check(posix_spawnattr_setsigdefault(attr.get(), &defaults),
                     "posix_spawnattr_setsigdefault");
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    FileActions::check(posix_spawnattr_setpgroup(attr.get(), 0), "posix_spawnattr_setpgroup");
  }
  FileActions::check(posix_spawnattr_setflags(attr.get(), flags), "posix_spawnattr_setflags");

  std::vector<char*> argv;
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = options.search_path
               ? posix_spawnp(&pid, argv[0], actions.get(), attr.get(), argv.data(), environ)
               : posix_spawn(&pid, argv[0], actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) throw os_error(rc, "posix_spawn " + options.argv[0]);
  process.pid_ = pid;
  process.leads_group_ = options.new_session || options.new_group;
  return process;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_group_(other.leads_group_),
      exit_code_(other.exit_code_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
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

bool Process::kill(int sig) {
  if (pid_ <= 0 || exit_code_) return false;
  if (::kill(pid_, sig) == 0) return true;
  int err = errno;
  if (err == ESRCH) return false;
  throw os_error(err, "kill");
}

bool Process::kill_group(int sig) {
  if (pid_ <= 0 || !leads_group_) return false;
  if (::killpg(pid_, sig) == 0) return true;
  int err = errno;
  if (err == ESRCH) return false;
  throw os_error(err, "killpg");
}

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
      if (now >= deadline) return output;
      // Rounded up, so that poll() never wakes just before the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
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

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

pid_t current_pid() { return ::getpid(); }
pid_t parent_pid() { return ::getppid(); }

bool send_signal(pid_t pid, int sig) { return ::kill(pid, sig) == 0; }

bool is_superuser() { return ::geteuid() == 0; }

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
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return std::chrono::duration<double>(seconds(usage.ru_utime) + seconds(usage.ru_stime));
}

int sigkill() { return SIGKILL; }
int sigterm() { return SIGTERM; }
int sigint() { return SIGINT; }
int sigusr1() { return SIGUSR1; }
int sighup() { return SIGHUP; }

pid_t Process::release() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  return std::exchange(pid_, -1);
}

}  // namespace tavoxa::platform
