#include "installer/core/run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

#include "installer/core/os.h"

extern char** environ;

namespace velunor::installer {
namespace {

struct Pipe {
  Fd read_end;
  Fd write_end;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) throw os_error(errno, "pipe");
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  // Close-on-exec on the parent's ends keeps them out of the child; the child's ends are
  // duplicated onto 1 and 2, which clears the flag for those copies.
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) throw os_error(errno, "fcntl FD_CLOEXEC");
  }
  return p;
}

class FileActions final {
 public:
  FileActions() {
    if (int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) {
      throw os_error(rc, "posix_spawn_file_actions_init");
    }
  }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  void dup2(int fd, int target) {
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, fd, target); rc != 0) {
      throw os_error(rc, "posix_spawn_file_actions_adddup2");
    }
  }
  void open(int target, const char* path, int flags) {
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, target, path, flags, 0); rc != 0) {
      throw os_error(rc, "posix_spawn_file_actions_addopen");
    }
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr final {
 public:
  SpawnAttr() {
    if (int rc = ::posix_spawnattr_init(&attr_); rc != 0)
      throw os_error(rc, "posix_spawnattr_init");
    // A host that ignores SIGPIPE would hand that to the child across exec; the child should
    // see the usual defaults and an empty signal mask.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    check(::posix_spawnattr_setsigmask(&attr_, &empty));
    check(::posix_spawnattr_setsigdefault(&attr_, &defaults));
    check(::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  static void check(int rc) {
    if (rc != 0) throw os_error(rc, "posix_spawnattr");
  }
  posix_spawnattr_t attr_;
};

// Reads both pipes until each reaches end of file; one poll() loop so that neither can fill
// up and stall the child while the other is being read.
void drain(Fd& out, Fd& err, std::string& out_text, std::string& err_text) {
  std::array<char, 65536> buffer;
  while (out || err) {
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    Fd* owners[2];
    std::string* sinks[2];
    if (out) {
      fds[n] = {.fd = out.get(), .events = POLLIN};
      owners[n] = &out;
      sinks[n++] = &out_text;
    }
    if (err) {
      fds[n] = {.fd = err.get(), .events = POLLIN};
      owners[n] = &err;
      sinks[n++] = &err_text;
    }
    if (::poll(fds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, "poll");
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw os_error(errno, "read");
      }
      if (got == 0) {
        owners[i]->reset();
      } else {
        sinks[i]->append(buffer.data(), static_cast<size_t>(got));
      }
    }
  }
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw os_error(errno, "waitpid");
  }
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("run_command: empty argument list");
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  FileActions actions;
  actions.open(0, "/dev/null", O_RDONLY);
  actions.dup2(out.write_end.get(), 1);
  actions.dup2(err.write_end.get(), 2);
  SpawnAttr attr;

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp searches PATH for a bare name and reports a failed exec (ENOENT, EACCES) as
  // its return value, so a missing program is a start failure rather than exit status 127.
  int rc = ::posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
  if (rc != 0) throw os_error(rc, "cannot run " + argv[0]);
  out.write_end.reset();
  err.write_end.reset();

  CommandResult result;
  try {
    drain(out.read_end, err.read_end, result.standard_output, result.standard_error);
  } catch (...) {
    ::kill(pid, SIGKILL);
    wait_for(pid);
    throw;
  }
  result.exit_code = wait_for(pid);
  return result;
}

std::string command_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& a : argv) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

}  // namespace velunor::installer
