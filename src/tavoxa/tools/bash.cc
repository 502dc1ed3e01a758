#include "tavoxa/tools/bash.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iostream>
#include <system_error>
#include <utility>
#include <vector>

#include "tavoxa/common/text.h"
#include "tavoxa/platform/system.h"

namespace tavoxa {
namespace detail {
namespace {

constexpr std::size_t kReadChunk = std::size_t{1} << 20;
// Room for a fast writer (seq, cat of a big file) to run ahead while a reader waits for a CPU.
constexpr std::size_t kPipeCapacity = std::size_t{1} << 20;
// A buffer that grew past this for one big output gives its memory back when emptied.
constexpr std::size_t kKeepCapacity = std::size_t{1} << 20;
// The longest wait for standard error to catch up once a command's sentinel has been seen.
constexpr std::chrono::milliseconds kSettleLimit{500};

void strip_one_line_feed(std::string& text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
}

void release_if_large(std::string& s) {
  if (s.capacity() > kKeepCapacity) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

}  // namespace

OutputBuffer::OutputBuffer(std::size_t max_kept_bytes, bool find_sentinel)
    : head_limit_(max_kept_bytes / 4 * 3),
      tail_limit_(std::max<std::size_t>(max_kept_bytes / 8, 4)),
      find_sentinel_(find_sentinel) {}

void OutputBuffer::append(std::string_view bytes) {
  if (!find_sentinel_) {
    keep(bytes);
    return;
  }
  if (sentinel_seen_) return;
  constexpr std::string_view kSentinel = BashSession::sentinel;
  std::string joined;
  if (!held_.empty()) {
    joined = held_;
    joined.append(bytes);
    held_.clear();
    bytes = joined;
  }
  // Only the new bytes (and the few held back) are searched: a scan of everything collected
  // at every look would make a long output quadratic.
  if (std::size_t at = bytes.find(kSentinel); at != std::string_view::npos) {
    keep(bytes.substr(0, at));
    sentinel_seen_ = true;
    return;
  }
  std::size_t held = std::min(kSentinel.size() - 1, bytes.size());
  while (held > 0 && !bytes.ends_with(kSentinel.substr(0, held))) --held;
  keep(bytes.substr(0, bytes.size() - held));
  held_ = bytes.substr(bytes.size() - held);
}

void OutputBuffer::keep(std::string_view bytes) {
  if (!head_full_) {
    std::size_t room = head_limit_ - head_.size();
    if (bytes.size() <= room) {
      // One allocation for a big output instead of a chain of doublings, each copying all;
      // take() appends the note and the tail to it in place.
      if (head_.size() + bytes.size() > kKeepCapacity && head_.capacity() < head_limit_) {
        head_.reserve(head_limit_ + tail_limit_ + 256);
      }
      head_.append(bytes);
      return;
    }
    // End the head on a character boundary, so that the note does not split a character.
    std::size_t cut = room;
    for (int i = 0;
         i < 3 && cut > 0 && is_utf8_continuation(static_cast<unsigned char>(bytes[cut])); ++i) {
      --cut;
    }
    head_.append(bytes.substr(0, cut));
    bytes.remove_prefix(cut);
    head_full_ = true;
  }
  // The tail is a ring of tail_limit_ bytes: the oldest bytes make room for the newest
  // without moving what stays.
  const std::size_t limit = tail_limit_;
  if (tail_.size() != limit) tail_.resize(limit);
  if (bytes.size() >= limit) {
    dropped_ += tail_size_ + bytes.size() - limit;
    std::memcpy(tail_.data(), bytes.data() + bytes.size() - limit, limit);
    tail_start_ = 0;
    tail_size_ = limit;
    return;
  }
  if (std::size_t overflow = tail_size_ + bytes.size(); overflow > limit) {
    overflow -= limit;
    dropped_ += overflow;
    tail_start_ = (tail_start_ + overflow) % limit;
    tail_size_ -= overflow;
  }
  std::size_t end = (tail_start_ + tail_size_) % limit;
  std::size_t first = std::min(bytes.size(), limit - end);
  std::memcpy(tail_.data() + end, bytes.data(), first);
  std::memcpy(tail_.data(), bytes.data() + first, bytes.size() - first);
  tail_size_ += bytes.size();
}

std::string OutputBuffer::linear_tail() const {
  std::string tail;
  if (tail_size_ == 0) return tail;
  tail.reserve(tail_size_);
  std::size_t first = std::min(tail_size_, tail_.size() - tail_start_);
  tail.append(tail_, tail_start_, first);
  tail.append(tail_, 0, tail_size_ - first);
  return tail;
}

std::string OutputBuffer::take(bool keep_partial_tail) {
  if (!sentinel_seen_ && !held_.empty()) keep(std::exchange(held_, std::string()));
  std::string tail = linear_tail();
  std::string partial;
  if (keep_partial_tail) {
    std::string& last = head_full_ ? tail : head_;
    std::size_t n = incomplete_utf8_tail(last);
    partial = last.substr(last.size() - n);
    last.resize(last.size() - n);
  }
  std::string text;
  if (dropped_ == 0) {
    head_.append(tail);
    text = decode_utf8_replacing(std::move(head_));
  } else {
    // Start the kept tail on a character boundary.
    std::size_t skip = 0;
    while (skip < 3 && skip < tail.size() &&
           is_utf8_continuation(static_cast<unsigned char>(tail[skip]))) {
      ++skip;
    }
    dropped_ += skip;
    tail.erase(0, skip);
    text = decode_utf8_replacing(std::move(head_));
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += "[... " + std::to_string(dropped_) + " bytes of output left out ...]\n";
    text += decode_utf8_replacing(std::move(tail));
  }
  head_ = std::string();
  clear();
  head_ = std::move(partial);
  return text;
}

void OutputBuffer::clear() {
  release_if_large(head_);
  release_if_large(tail_);
  tail_start_ = 0;
  tail_size_ = 0;
  head_full_ = false;
  dropped_ = 0;
  held_.clear();
  sentinel_seen_ = false;
}

BashSession::BashSession(BashOptions options)
    : options_(std::move(options)),
      is_linux_(lower_ascii((options_.system_info ? options_.system_info
                                                  : platform::make_default_system_info())
                                ->system_name()) == "linux"),
      stdout_(options.max_kept_bytes, /*find_sentinel=*/true),
      stderr_(options.max_kept_bytes, /*find_sentinel=*/false) {}

BashSession::~BashSession() {
  if (wake_.write_end) platform::write_all(wake_.write_end.get(), "x");
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  // Process's destructor SIGKILLs the shell's whole group (commands it left running in the
  // background included) and reaps the shell; peek_exit() never reaped it, so its group id
  // cannot have been reused by an unrelated process.
  process_.reset();
}

pid_t BashSession::pid() const { return process_ ? process_->pid() : -1; }

void BashSession::start() {
  if (started_) return;
  wake_ = platform::make_pipe();
  // The system shell starts /bin/bash for us. "exec" makes bash replace it (dash would fork
  // and wait otherwise), so our child is the shell itself: its exit status is bash's, a signal
  // shows as -N, and signalling the child reaches bash. setsid (POSIX_SPAWN_SETSID) makes it
  // lead a new session and process group without a controlling terminal.
  process_ = platform::Process::spawn({
      .argv = {"/bin/sh", "-c", "exec " + std::string(command)},
      .search_path = false,
      .new_session = true,
      .stdin_mode = platform::Stdio::kPipe,
      .stdout_mode = platform::Stdio::kPipe,
      .stderr_mode = platform::Stdio::kPipe,
  });
  platform::set_pipe_capacity(process_->stdout_fd().get(), kPipeCapacity);
  platform::set_pipe_capacity(process_->stderr_fd().get(), kPipeCapacity);
  // Writes wait for room with a deadline, so a shell that stops reading cannot hang us.
  platform::set_nonblocking(process_->stdin_fd().get(), true);
  {
    std::lock_guard lock(mu_);
    open_streams_ = 2;
  }
  stdout_reader_ = std::thread(&BashSession::read_stream, this, process_->stdout_fd().get(),
                               std::ref(stdout_), std::ref(stdout_reading_));
  stderr_reader_ = std::thread(&BashSession::read_stream, this, process_->stderr_fd().get(),
                               std::ref(stderr_), std::ref(stderr_reading_));
  started_ = true;
}

void BashSession::read_stream(int fd, OutputBuffer& buffer, bool& reading) {
  std::vector<char> chunk(kReadChunk);
  try {
    while (platform::wait_readable(fd, wake_.read_end.get())) {
      {
        std::lock_guard lock(mu_);
        reading = true;
      }
      std::size_t n = platform::read_some(fd, chunk.data(), chunk.size());
      {
        std::lock_guard lock(mu_);
        buffer.append(std::string_view(chunk.data(), n));
        reading = false;
      }
      readers_changed_.notify_all();
      if (n == 0) break;
    }
  } catch (const std::system_error&) {
    // A failed poll or read ends this stream like end of file; the shell's state tells the rest.
  }
  {
    std::lock_guard lock(mu_);
    reading = false;
    --open_streams_;
  }
  readers_changed_.notify_all();
}

bool BashSession::stderr_settled() {
  return !stderr_reading_ && platform::readable_bytes(process_->stderr_fd().get()) == 0;
}

std::optional<int> BashSession::exit_code() { return process_->peek_exit(); }

void BashSession::stop() {
  if (!started_) throw ToolError("Session has not started.");
  if (exit_code()) return;
  try {
    // The group reaches what the shell started in it; elsewhere only the shell is asked.
    if (is_linux_) {
      process_->kill_group(platform::sigterm());
    } else {
      process_->kill(platform::sigterm());
    }
  } catch (const std::system_error& e) {
    std::ostream& console = options_.console ? *options_.console : std::cout;
    console << "Warning: Failed to terminate process: " << e.what() << '\n' << std::flush;
  }
}

ToolError BashSession::timed_out_error() const {
  return ToolError("timed out: bash has not returned in " +
                   python_float_text(options_.timeout.count()) + " seconds and must be restarted");
}

ToolResult BashSession::ended_result(int code, std::unique_lock<std::mutex>& lock) {
  // The shell ended while running the command: what it wrote first is still worth reading.
  readers_changed_.wait_for(lock, options_.output_delay, [&] { return open_streams_ == 0; });
  std::string out = stdout_.take(false);
  std::string err = stderr_.take(false);
  strip_one_line_feed(out);
  strip_one_line_feed(err);
  if (!err.empty()) err += '\n';
  return ToolResult({
      .output = out.empty() ? std::nullopt : std::optional(out),
      .error = err + "bash has exited with returncode " + std::to_string(code),
      .system = "tool must be restarted",
  });
}

ToolResult BashSession::run(std::string_view command_text) {
  if (!started_) throw ToolError("Session has not started.");
  if (std::optional<int> code = exit_code()) {
    return ToolResult({.error = "bash has exited with returncode " + std::to_string(*code),
                       .system = "tool must be restarted"});
  }
  if (timed_out_) throw timed_out_error();

  // The echo goes on a line of its own: appended after "; " on the command's last line it
  // would be commented out by a trailing "# ...", swallowed by an unterminated here-document
  // and a syntax error after a trailing "&" (which ends a non-interactive bash).
  std::string payload(command_text);
  payload += "\necho '";
  payload += sentinel;
  payload += "'\n";
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(options_.timeout);
  const auto delay = std::chrono::duration_cast<Clock::duration>(options_.output_delay);
  // kClosed means the shell is gone; the loop below notices that at its first look.
  if (platform::write_all_until(process_->stdin_fd().get(), payload, deadline) ==
      platform::WriteOutcome::kTimedOut) {
    timed_out_ = true;
    throw timed_out_error();
  }
  while (true) {
    std::this_thread::sleep_until(std::min(Clock::now() + delay, deadline));
    std::unique_lock lock(mu_);
    if (stdout_.sentinel_seen()) {
      // The command's writes to standard error returned before the sentinel was echoed, so
      // its bytes are at least in the pipe: give the reader the moment it needs to move them
      // over. Bounded, as a background job may keep writing; it only lasts while bytes are
      // pending, so it does not follow the look interval, which tests shorten to a millisecond.
      readers_changed_.wait_for(lock, kSettleLimit, [&] { return stderr_settled(); });
      // Whatever followed the sentinel is dropped with the rest; a character on standard
      // error whose last bytes are still on their way stays for the next command.
      std::string out = stdout_.take(false);
      std::string err = stderr_.take(true);
      strip_one_line_feed(out);
      strip_one_line_feed(err);
      return CLIResult({.output = std::move(out), .error = std::move(err)});
    }
    if (std::optional<int> code = exit_code()) return ended_result(*code, lock);
    if (Clock::now() >= deadline) {
      // Buffers stay as they are and the shell is not signalled: it may still finish.
      timed_out_ = true;
      throw timed_out_error();
    }
  }
}

}  // namespace detail

BashTool::BashTool(detail::BashOptions options) : options_(std::move(options)) {}

ToolResult BashTool::operator()(const Json& input) {
  Inputs inputs(name, input);
  const std::optional<std::string> command = inputs.optional_string("command");
  const bool restart = inputs.optional_bool("restart").value_or(false);

  console() << "### Running bash command: "
            << (command   ? *command
                : restart ? "(restart)"
                          : "(none)")
            << '\n'
            << std::flush;

  detail::BashOptions options = options_;
  options.console = &console();
  if (restart) {
    if (session_) session_->stop();
    // Replacing the session ends the old shell's group and reaps it.
    session_ = std::make_unique<detail::BashSession>(options);
    session_->start();
    return ToolResult({.system = "tool has been restarted."});
  }
  if (!session_) {
    session_ = std::make_unique<detail::BashSession>(options);
    session_->start();
  }
  if (command) return session_->run(*command);
  throw ToolError("no command provided.");
}

Json BashTool::to_params() const {
  return Json{{"type", std::string(api_type)}, {"name", std::string(name)}};
}

}  // namespace tavoxa
