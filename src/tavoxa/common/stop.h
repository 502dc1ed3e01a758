// Stopping a running step: the error that says the person stopped it, the note a stopped tool
// adds to what it had produced, and waits that end early when a stop is requested.
#ifndef TAVOXA_COMMON_STOP_H_
#define TAVOXA_COMMON_STOP_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string_view>
#include <thread>

namespace tavoxa {

// The note that ends the result of a tool call the person stopped while it ran; what the call
// had produced by then comes before it.
inline constexpr std::string_view kInterruptedByUser =
    "Stopped by the user while this tool call was running.";

// A stop request ended the work (a model request, a command run by the runner). The sampling
// loop ends its call quietly on it; it is never retried.
class StoppedError : public std::runtime_error {
 public:
  StoppedError() : std::runtime_error("Stopped by the user.") {}
  using std::runtime_error::runtime_error;
};

// Waits `duration`, or less when `stop` is requested first. Returns false when it ended
// because of the stop request (also when it was requested before the call).
template <typename Rep, typename Period>
bool wait_unless_stopped(std::chrono::duration<Rep, Period> duration, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (duration <= duration.zero()) return true;
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(duration);
    return true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

// The same until the time point `deadline`.
template <typename Clock, typename Duration>
bool wait_unless_stopped_until(std::chrono::time_point<Clock, Duration> deadline,
                               std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (!stop.stop_possible()) {
    std::this_thread::sleep_until(deadline);
    return true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace tavoxa

#endif  // TAVOXA_COMMON_STOP_H_
