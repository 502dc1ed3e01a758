#include "tavoxa/tools/bash.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iostream>
#include <system_error>
#include <utility>
#include <vector>

#include "tavoxa/common/stop.h"
#include "tavoxa/common/text.h"
#include "tavoxa/platform/process_tree.h"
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

void OutputBuffer::expect(std::vector<std::string> sentinels) {
  if (found_ < 0 && !held_.empty()) keep(std::exchange(held_, std::string()));
  sentinels_ = std::move(sentinels);
}

void OutputBuffer::append(std::string_view bytes) {
  if (!find_sentinel_ || sentinels_.empty()) {
    keep(bytes);
    return;
  }
  if (found_ >= 0) return;
  std::string joined;
  if (!held_.empty()) {
    joined = held_;
    joined.append(bytes);
    held_.clear();
    bytes = joined;
  }
  // Only the new bytes (and the few held back) are searched: a scan of everything collected
  // at every look would make a long output quadratic.
  std::size_t first = std::string_view::npos;
  for (std::size_t k = 0; k < sentinels_.size(); ++k) {
    if (std::size_t at = bytes.find(sentinels_[k]); at < first) {
      first = at;
      found_ = static_cast<int>(k);
    }
  }
  if (first != std::string_view::npos) {
    keep(bytes.substr(0, first));
    return;
  }
  std::size_t held = 0;
  for (const std::string& sentinel : sentinels_) {
    std::size_t n = std::min(sentinel.size() - 1, bytes.size());
    while (n > held && !bytes.ends_with(std::string_view(sentinel).substr(0, n))) --n;
    held = std::max(held, n);
  }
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
  if (found_ < 0 && !held_.empty()) keep(std::exchange(held_, std::string()));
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
  found_ = -1;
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
  if (process_) platform::forget_group(process_->pid());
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
  platform::remember_group(process_->pid());
  platform::set_pipe_capacity(process_->stdout_fd().get(), kPipeCapacity);
  platform::set_pipe_capacity(process_->stderr_fd().get(), kPipeCapacity);
  // Writes wait for room with a deadline, so a shell that stops reading cannot hang us.
  platform::set_nonblocking(process_->stdin_fd().get(), true);
  {
    std::lock_guard lock(mu_);
    open_streams_ = 2;
  }
  // Copies of the shell's own output and error, kept where a command rarely looks: the end
  // marker goes there when a command has closed or redirected the shell's output.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            options_.timeout);
  platform::write_all_until(process_->stdin_fd().get(), "exec 62>&1 61>&2\n", deadline);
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
      if (n == 0) {
        std::lock_guard lock(mu_);
        if (&buffer == &stdout_) stdout_ended_ = true;
        break;
      }
    }
  } catch (const std::system_error&) {
    // A failed poll or read ends this stream like end of file; the shell's state tells the rest.
    std::lock_guard lock(mu_);
    if (&buffer == &stdout_) stdout_ended_ = true;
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

std::string BashSession::new_marker() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string marker = "<<exit-";
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = random_();
    for (int k = 0; k < 8; ++k, word >>= 4) marker += kHex[word & 0xF];
  }
  return marker + ">>";
}

namespace {

// The command as an ANSI-C quoted word ($'...'), which bash turns back into exactly these
// bytes: only the backslash and the quote need an escape.
std::string quoted_for_eval(std::string_view text) {
  std::string out = "$'";
  out.reserve(text.size() + text.size() / 16 + 4);
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

std::pair<std::string, std::string> BashSession::take_output(std::unique_lock<std::mutex>& lock) {
  // The command's writes to standard error returned before the marker was printed, so its
  // bytes are at least in the pipe: give the reader the moment it needs to move them over.
  // Bounded, as a background job may keep writing; it only lasts while bytes are pending, so
  // it does not follow the look interval, which tests shorten to a millisecond.
  readers_changed_.wait_for(lock, kSettleLimit, [&] { return stderr_settled(); });
  // Whatever followed the marker is dropped with the rest; a character on standard error
  // whose last bytes are still on their way stays for the next command.
  std::string out = stdout_.take(false);
  std::string err = stderr_.take(true);
  strip_one_line_feed(out);
  strip_one_line_feed(err);
  return {std::move(out), std::move(err)};
}

std::pair<std::string, std::string> BashSession::take_all_output() {
  std::string out = stdout_.take(false);
  std::string err = stderr_.take(false);
  strip_one_line_feed(out);
  strip_one_line_feed(err);
  return {std::move(out), std::move(err)};
}

ToolResult BashSession::abandon(std::string output, std::string error, std::string_view reason) {
  // SIGKILL to the whole group: the shell and everything still running in it.
  try {
    process_->kill_group(platform::sigkill());
  } catch (const std::system_error&) {
  }
  platform::kill_command_processes({.root = process_->pid(), .group = process_->pid()});
  needs_restart_ = true;
  if (!error.empty() && error.back() != '\n') error += '\n';
  error += reason;
  return ToolResult({.output = output.empty() ? std::nullopt : std::optional(std::move(output)),
                     .error = std::move(error),
                     .system = "tool has been restarted."});
}

ToolResult BashSession::stop_command(std::unique_lock<std::mutex>& lock) {
  using Clock = std::chrono::steady_clock;
  const platform::CommandProcesses command{
      .root = process_->pid(), .group = process_->pid(), .since = command_start_};
  // The shell abandons the rest of the command at its next step (its trap breaks out of the
  // loop around the command); what the command started is ended from here.
  try {
    process_->kill(platform::sigusr1());
  } catch (const std::system_error&) {
  }
  const auto give_up =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(options_.stop_grace);
  while (true) {
    lock.unlock();
    platform::kill_command_processes(command);
    lock.lock();
    if (stdout_.sentinel_seen()) break;
    if (std::optional<int> code = exit_code()) {
      // The shell itself ended meanwhile: say so, and that the person had stopped the call.
      const ToolResult ended = ended_result(*code, lock);
      return ended.replace(
          {.error = *ended.error() + "\n" + std::string(kInterruptedByUser)});
    }
    if (Clock::now() >= give_up) {
      auto [out, err] = take_all_output();
      lock.unlock();
      return abandon(std::move(out), std::move(err),
                     std::string(kInterruptedByUser) +
                         " The shell did not give control back, so it was ended and restarted: "
                         "its variables and working directory are reset.");
    }
    readers_changed_.wait_for(lock, std::chrono::milliseconds(5),
                              [&] { return stdout_.sentinel_seen(); });
  }
  const bool output_closed = stdout_.found_sentinel() == 1;
  auto [out, err] = take_output(lock);
  lock.unlock();
  if (output_closed) {
    return abandon(std::move(out), std::move(err),
                   std::string(kInterruptedByUser) +
                       " The command had closed or redirected the shell's own output, so the "
                       "shell was restarted: its variables and working directory are reset.");
  }
  after_stop_ = true;
  if (!err.empty()) err += '\n';
  err += kInterruptedByUser;
  err += " The command and the processes it started were ended; the shell keeps its state.";
  return ToolResult({.output = std::move(out), .error = std::move(err)});
}

ToolResult BashSession::run(std::string_view command_text, const std::stop_token& stop) {
  if (!started_) throw ToolError("Session has not started.");
  if (std::optional<int> code = exit_code()) {
    return ToolResult({.error = "bash has exited with returncode " + std::to_string(*code),
                       .system = "tool must be restarted"});
  }
  if (timed_out_) throw timed_out_error();
  if (command_text.find('\0') != std::string_view::npos) {
    throw ToolError("the command contains a NUL character, which bash cannot take");
  }
  if (stop.stop_requested()) {
    return ToolResult({.error = std::string(kInterruptedByUser) + " The command was not started."});
  }

  // A marker of 128 random bits, new for every command: no output can end an answer early or
  // shift the next one. The second one says that the command had closed or redirected the
  // shell's own output, so that the marker could only reach us through the saved copy.
  const std::string done = new_marker();
  const std::string closed = new_marker();
  {
    std::lock_guard lock(mu_);
    stdout_.expect({done, closed});
  }
  // The command runs in the shell itself (its directory, variables and functions stay), from
  // a quoted word, so that bash parses it only now: a quote or here-document left open ends
  // with bash's message instead of swallowing the lines after it. The one-pass loop around
  // it is what the stop trap breaks out of; a stray `continue` or `break` only ends it.
  // After an eval that failed to parse, bash does not take a reserved word at the start of
  // the next line (`if`, `for`): the marker's test shares the command's line, and a plain
  // no-op line comes first in every payload.
  // After a stop that line also takes bash's notes about the jobs the stop ended ("Killed"),
  // which it would otherwise print into this command's answer.
  std::string payload = after_stop_ ? "builtin jobs >/dev/null 2>&1\n" : "builtin :\n";
  after_stop_ = false;
  payload += "builtin trap 'builtin break 1000 2>/dev/null' USR1\n";
  payload += "for _ in 1; do builtin eval ";
  payload += quoted_for_eval(command_text);
  payload += " </dev/null; done; ";
  payload += "if builtin test /dev/fd/1 -ef /dev/fd/62 && builtin test /dev/fd/2 -ef /dev/fd/61; ";
  payload += "then builtin printf '%s\\n' '" + done + "'; ";
  payload += "else builtin printf '%s\\n' '" + closed + "' >&62; fi\n";

  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(options_.timeout);
  const auto delay = std::chrono::duration_cast<Clock::duration>(options_.output_delay);
  command_start_ = platform::start_mark_now();
  // kClosed means the shell is gone; the loop below notices that at its first look.
  if (platform::write_all_until(process_->stdin_fd().get(), payload, deadline) ==
      platform::WriteOutcome::kTimedOut) {
    timed_out_ = true;
    throw timed_out_error();
  }
  std::optional<Clock::time_point> output_ended_at;
  while (true) {
    const bool stopped = !wait_unless_stopped_until(std::min(Clock::now() + delay, deadline), stop);
    std::unique_lock lock(mu_);
    if (stopped && !stdout_.sentinel_seen()) return stop_command(lock);
    if (stdout_.sentinel_seen()) {
      const bool output_closed = stdout_.found_sentinel() == 1;
      auto [out, err] = take_output(lock);
      lock.unlock();
      if (output_closed) {
        return abandon(std::move(out), std::move(err),
                       "The command closed or redirected the shell's own output, so the shell "
                       "was restarted: its variables and working directory are reset.");
      }
      return CLIResult({.output = std::move(out), .error = std::move(err)});
    }
    if (std::optional<int> code = exit_code()) return ended_result(*code, lock);
    if (stdout_ended_) {
      // Nobody holds the shell's output any more, yet the shell runs: the command closed it
      // (and its saved copy). Give the shell a moment in case it is on its way out.
      if (!output_ended_at) output_ended_at = Clock::now();
      if (Clock::now() - *output_ended_at > std::chrono::milliseconds(200)) {
        auto [out, err] = take_all_output();
        lock.unlock();
        return abandon(std::move(out), std::move(err),
                       "The command closed the shell's own output, so the shell was restarted: "
                       "its variables and working directory are reset.");
      }
    }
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
  if (!command) throw ToolError("no command provided.");
  ToolResult result = session_->run(*command, stop_token());
  if (session_->needs_restart()) {
    session_ = std::make_unique<detail::BashSession>(options);
    session_->start();
  }
  return result;
}

Json BashTool::to_params() const {
  return Json{{"type", std::string(api_type)}, {"name", std::string(name)}};
}

}  // namespace tavoxa
