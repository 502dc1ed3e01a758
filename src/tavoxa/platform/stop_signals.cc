/*
 * Installs handlers for SIGINT, SIGTERM and SIGHUP that count signals in a process-wide counter
 * and, on the first, write a byte to a pipe. A watcher thread reads the pipe and requests the
 * object's stop. The destructor sends 'q' to end the watcher, and the handlers stay installed.
 */
#include "tavoxa/platform/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "tavoxa/platform/process_tree.h"

namespace tavoxa::platform {
namespace {

std::atomic<int> g_signals_seen{0};
std::atomic<int> g_wake_fd{-1};

void on_stop_signal(int sig) {
  // fetch_add returns the earlier count, so every signal after the first kills the remembered
  // groups and exits; SIGINT (2) gives status 130.
  if (g_signals_seen.fetch_add(1) > 0) {
    kill_remembered_groups();
    ::_exit(128 + sig);
  }
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const char byte = 's';
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
}

}  // namespace

StopOnSignals::StopOnSignals() {
  int fds[2];
  // Without a pipe no handler is installed, so signals keep their earlier disposition.
  if (::pipe(fds) != 0) return;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  // Published before the handlers are installed, so the first signal finds the pipe.
  g_wake_fd.store(write_fd_);
  watcher_ = std::thread([this] {
    char byte = 0;
    while (true) {
      const ssize_t n = ::read(read_fd_, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      // The 'q' from the destructor, end of file or an error ends the watcher; any other byte
      // comes from a signal.
      if (n <= 0 || byte == 'q') break;
      stop_.request_stop();
    }
  });
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  ::sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

StopOnSignals::~StopOnSignals() {
  if (write_fd_ < 0) return;
  const char byte = 'q';
  [[maybe_unused]] ssize_t n = ::write(write_fd_, &byte, 1);
  watcher_.join();
  // A signal from now on still counts: a second one still ends the process.
  g_wake_fd.store(-1);
  ::close(read_fd_);
  ::close(write_fd_);
}

bool StopOnSignals::signalled() const { return g_signals_seen.load() > 0; }

}  // namespace tavoxa::platform
