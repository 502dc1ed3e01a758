#include "tavoxa/platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tavoxa::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Process spawn_sh(const std::string& script) {
  return Process::spawn({.argv = {"sh", "-c", script},
                         .stdin_mode = Stdio::kNull,
                         .stdout_mode = Stdio::kPipe,
                         .stderr_mode = Stdio::kPipe});
}

TEST(ProcessDrain, ReadsBothStreamsWhenTheChildFillsStandardErrorFirst) {
  // 1 MiB to standard error before a byte of output: reading one stream to its end first
  // would leave the child stuck on a full pipe (the command runner and the installer rely on
  // this).
  Process child = spawn_sh("head -c 1048576 /dev/zero | tr '\\0' e >&2; printf out");
  Process::Output output = child.drain(Clock::now() + 30s);
  EXPECT_TRUE(output.complete);
  EXPECT_EQ(output.standard_error, std::string(1048576, 'e'));
  EXPECT_EQ(output.standard_output, "out");
  EXPECT_EQ(child.wait(), 0);
}

TEST(ProcessDrain, GivesBackWhatArrivedWhenTheDeadlinePasses) {
  Process child = spawn_sh("printf early; exec sleep 30");
  Process::Output output = child.drain(Clock::now() + 300ms);
  EXPECT_FALSE(output.complete);
  EXPECT_EQ(output.standard_output, "early");
  EXPECT_FALSE(child.wait_until(Clock::now() + 10ms));
  EXPECT_TRUE(child.kill(sigkill()));
  EXPECT_EQ(child.wait_until(Clock::now() + 30s), -sigkill());
}

TEST(Process, ProbesWhetherAProcessExists) {
  EXPECT_TRUE(process_exists(current_pid()));
  Process child = spawn_sh("exit 3");
  const pid_t pid = child.pid();
  EXPECT_EQ(child.wait(), 3);
  EXPECT_FALSE(process_exists(pid));  // reaped: the id names nothing (until it is reused)
}

}  // namespace
}  // namespace tavoxa::platform
