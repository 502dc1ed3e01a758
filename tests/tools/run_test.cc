/*
 * Tests the helpers that shape command output and the run function that starts a child process.
 * maybe_truncate cuts text after a limit counted in code points and appends TRUNCATED_MESSAGE, and
 * check_utf8 throws DecodeError naming the label and the offset of the first bad byte. run takes
 * an argument list, an optional timeout, a per-stream output limit and a stop token, in that
 * order. It returns the exit status and both streams, or throws TimeoutError, StoppedError,
 * DecodeError or std::system_error.
 */
#include "tavoxa/tools/run.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/scoped_temp_dir.h"
#include "tavoxa/common/text.h"
#include "tavoxa/common/stop.h"
#include "tavoxa/platform/errors.h"
#include "tavoxa/platform/process.h"
#include "tavoxa/platform/process_tree.h"

namespace tavoxa {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;
using namespace std::chrono_literals;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(MaybeTruncate, CutsAtTheLimitCountingCodePoints) {
  const std::string message(TRUNCATED_MESSAGE);
  // The marker is 240 code points long but sits outside the limit, so the kept text is exactly
  // limit code points.
  EXPECT_EQ(count_code_points(TRUNCATED_MESSAGE), 240u);
  struct Case {
    std::string_view name;
    std::string content;
    std::optional<std::size_t> limit;
    std::string expected;
  };
  // MAX_RESPONSE_LEN is 16000 here: 16000 characters pass untouched and 16001 keep 16000 plus the
  // marker. Multi-byte text at the limit passes too, because the count is in code points, not
  // bytes.
  const Case cases[] = {
      {"one under the limit", repeat("a", 15999), MAX_RESPONSE_LEN, repeat("a", 15999)},
      {"at the limit", repeat("a", 16000), MAX_RESPONSE_LEN, repeat("a", 16000)},
      {"one over the limit", repeat("a", 16001), MAX_RESPONSE_LEN, repeat("a", 16000) + message},
      {"multi-byte text at the limit", repeat("\xE2\x82\xAC", 16000), MAX_RESPONSE_LEN,
       repeat("\xE2\x82\xAC", 16000)},
      {"multi-byte text over the limit", repeat("\xF0\x9F\x99\x82", 4), 3,
       repeat("\xF0\x9F\x99\x82", 3) + message},
      {"null never cuts", repeat("a", 20000), std::nullopt, repeat("a", 20000)},
      {"zero never cuts", repeat("a", 20000), 0, repeat("a", 20000)},
      {"empty text", "", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(maybe_truncate(c.content, c.limit), c.expected);
  }
}

TEST(CheckUtf8, RefusesMalformedSequencesAtTheirFirstByte) {
  EXPECT_NO_THROW(detail::check_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82 text", "x"));
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string_view message;
  };
  // Each bad sequence is reported at its lead byte, not at the continuation byte where it goes
  // wrong, and the byte is printed in lowercase hex.
  const Case cases[] = {
      {"stray byte after ascii run", "abcdefghij\xFF",
       "Invalid UTF-8 in x (byte 0xff at position 10)"},
      {"overlong", "\xC0\x80", "Invalid UTF-8 in x (byte 0xc0 at position 0)"},
      {"surrogate", "a\xED\xA0\x80", "Invalid UTF-8 in x (byte 0xed at position 1)"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "Invalid UTF-8 in x (byte 0xf4 at position 0)"},
      {"cut at the end", "ok\xE2\x82", "Invalid UTF-8 in x (byte 0xe2 at position 2)"},
      {"lone continuation", "\x80", "Invalid UTF-8 in x (byte 0x80 at position 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { detail::check_utf8(c.bytes, "x"); },
                ThrowsMessage<DecodeError>(StrEq(std::string(c.message))));
  }
}

TEST(Run, ReturnsStatusAndBothStreams) {
  RunResult quiet = run({"sh", "-c", "exit 2"});
  EXPECT_EQ(quiet.returncode, 2);
  EXPECT_EQ(quiet.output, "");
  EXPECT_EQ(quiet.error, "");

  RunResult both = run({"sh", "-c", "printf out; printf err >&2; exit 0"});
  EXPECT_EQ(both.returncode, 0);
  EXPECT_EQ(both.output, "out");
  EXPECT_EQ(both.error, "err");

  // A child killed by a signal reports the negated signal number as its return code.
  EXPECT_EQ(run({"sh", "-c", "kill -9 $$"}).returncode, -platform::sigkill());
}

TEST(Run, PassesEachArgumentUnchangedWithoutAShell) {
  // Quotes, globs, $HOME, separators and an empty argument all reach printf literally, since no
  // shell takes part.
  RunResult result = run({"printf", "[%s]", "two words", "'quoted\"", "*", "$HOME", "a;b|c", ""});
  EXPECT_EQ(result.output, "[two words]['quoted\"][*][$HOME][a;b|c][]");
}

TEST(Run, DrainsBothPipesTogether) {
  // Writes 1 MiB to standard error before anything to standard output, then interleaves:
  // reading one stream to its end first would leave the child stuck on the other.
  const char* script =
      "head -c 1048576 /dev/zero | tr '\\0' e >&2; "
      "for i in 1 2 3 4; do head -c 262144 /dev/zero | tr '\\0' o; "
      "head -c 262144 /dev/zero | tr '\\0' e >&2; done";
  // The limit is nullopt, so neither stream is cut: output is 4 times 262144 bytes, or 1 MiB, and
  // error is 1 MiB plus 4 times 262144, or 2 MiB.
  RunResult result = run({"sh", "-c", script}, 30s, std::nullopt);
  EXPECT_EQ(result.returncode, 0);
  EXPECT_EQ(result.output, std::string(1048576, 'o'));
  EXPECT_EQ(result.error, std::string(2 * 1048576, 'e'));
}

TEST(Run, TruncatesEachStream) {
  // The limit of 4 applies to each stream on its own, and each gets its own marker.
  RunResult result = run({"sh", "-c", "printf 0123456789; printf abcdefghij >&2"}, kRunTimeout, 4);
  EXPECT_EQ(result.output, "0123" + std::string(TRUNCATED_MESSAGE));
  EXPECT_EQ(result.error, "abcd" + std::string(TRUNCATED_MESSAGE));
}

TEST(Run, KillsTheChildAtTheTimeLimit) {
  testing::ScopedTempDir dir;
  const auto pid_file = dir.path() / "pid";
  // The shell writes its pid before exec replaces it with sleep, so the file names the process
  // that must be killed.
  const std::string script = "echo $$ > '" + pid_file.string() + "'; exec sleep 30";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(
      [&] {
        run({"sh", "-c", script}, 1.5s);
      },
      ThrowsMessage<TimeoutError>(
          StrEq("Command 'sh -c " + script + "' timed out after 1.5 seconds")));
  // Returning well under the 30-second sleep shows that run killed the child instead of waiting
  // for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // On a machine too busy to start the shell within the limit there is no pid to look at.
  const std::string pid_text = testing::ScopedTempDir::read(pid_file);
  if (!pid_text.empty()) {
    EXPECT_FALSE(platform::process_exists(std::stoi(pid_text)))
        << "the child outlived its time limit";
  }

  // Closing both streams early does not escape the limit: waiting for the exit is under it.
  EXPECT_THROW(run({"sh", "-c", "exec >&- 2>&-; sleep 30"}, 0.3s), TimeoutError);
}

TEST(Run, StopEndsTheChildAndEverythingInItsGroup) {
  testing::ScopedTempDir dir;
  const std::string pid_file = (dir.path() / "pid").string();
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto begin = std::chrono::steady_clock::now();
  // The pid written is the shell's own. It is read back as a group id, so run must start the child
  // as leader of its own process group. The backgrounded sleep is in that group too.
  EXPECT_THROW(run({"/bin/sh", "-c", "echo $$ > '" + pid_file + "'; sleep 60 & sleep 60"},
                   kRunTimeout, MAX_RESPONSE_LEN, stop.get_token()),
               StoppedError);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
  std::ifstream in(pid_file);
  // Starting at 0 makes the assertion fail when the file is empty or unreadable.
  pid_t group = 0;
  in >> group;
  ASSERT_GT(group, 0);
  // No process may remain in the group, so the background sleep was ended along with the shell.
  EXPECT_THAT(platform::list_command_processes({.group = group}), ::testing::IsEmpty());
}

TEST(Run, ReportsStartAndDecodingFailures) {
  try {
    run({"/nonexistent/program"});
    ADD_FAILURE() << "started a missing program";
  } catch (const std::system_error& e) {
    // A missing program surfaces the start error's errno instead of a nonzero return code.
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  EXPECT_THROW(run({"tavoxa-no-such-program-on-path"}), std::system_error);
  EXPECT_THAT(
      [] {
        // printf turns the octal escape into a single byte right after "ok", so decoding fails at
        // position 2 of the stream labelled standard output.
        run({"printf", "ok\\377"});
      },
      ThrowsMessage<DecodeError>(
          StrEq("Invalid UTF-8 in standard output (byte 0xff at position 2)")));
}

TEST(Run, ChildSharesOurStandardInput) {
  if (!std::filesystem::exists("/proc/self/fd/0")) GTEST_SKIP() << "no /proc on this system";
  std::error_code ignored;
  // The error_code overload does not throw; a failed read leaves an empty path, which would not
  // match the child's output.
  const auto ours = std::filesystem::read_symlink("/proc/self/fd/0", ignored);
  // The child resolves its own descriptor 0 to the same target, so run leaves standard input as it
  // is; readlink adds the trailing newline.
  EXPECT_EQ(run({"readlink", "/proc/self/fd/0"}).output, ours.string() + "\n");
}

}  // namespace
}  // namespace tavoxa
