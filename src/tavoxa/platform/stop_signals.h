// Turning the signals that ask a command-line program to stop (Ctrl-C, SIGTERM, SIGHUP) into a
// stop request, and ending the program at once on the second one.
#ifndef TAVOXA_PLATFORM_STOP_SIGNALS_H_
#define TAVOXA_PLATFORM_STOP_SIGNALS_H_

#include <stop_token>
#include <thread>

namespace tavoxa::platform {

// While it lives, the first SIGINT, SIGTERM or SIGHUP requests its stop source (from a watcher
// thread: the handler itself only counts and writes one byte into a pipe, both
// async-signal-safe). A second one ends the process at once with status 128 + the signal,
// after sending SIGKILL to the remembered process groups (process_tree.h), so the shell
// sessions do not outlive it. One at a time per process.
class StopOnSignals final {
 public:
  StopOnSignals();
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  std::stop_token token() const { return stop_.get_token(); }
  // Whether a stop signal has arrived.
  bool signalled() const;

 private:
  std::stop_source stop_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread watcher_;
};

}  // namespace tavoxa::platform

#endif  // TAVOXA_PLATFORM_STOP_SIGNALS_H_
