#include "tavoxa/platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>

#include "tavoxa/common/stop.h"
#include "tavoxa/platform/launch.h"
#include "tavoxa/platform/process_tree.h"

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

TEST(ProcessTree, FindsACommandsProcessesByGroupParentageAndStartAndEndsThem) {
  // A leader of its own group with a child in the group, one that left it (setsid) and one
  // started before the mark.
  Process earlier = Process::spawn({.argv = {"sleep", "60"}, .stdin_mode = Stdio::kNull});
  std::this_thread::sleep_for(30ms);  // start times count in clock ticks
  const StartMark since = start_mark_now();
  Process leader = Process::spawn({.argv = {"sh", "-c", "sleep 60 & setsid sleep 60 & wait"},
                                   .new_group = true,
                                   .stdin_mode = Stdio::kNull});
  const CommandProcesses command{.root = leader.pid(), .group = leader.pid(), .since = since};
  const auto until = Clock::now() + 10s;
  while (list_command_processes(command).size() < 2 && Clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  const std::vector<pid_t> found = list_command_processes(command);
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(std::count(found.begin(), found.end(), earlier.pid()), 0);
  EXPECT_GE(kill_command_processes(command), 2);
  EXPECT_TRUE(list_command_processes(command).empty());
  EXPECT_TRUE(leader.try_wait() || leader.wait_until(Clock::now() + 5s));
  EXPECT_FALSE(earlier.try_wait());  // not the command's: left alone
}

TEST(Launch, StopEndsTheWaitForALauncher) {
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto begin = Clock::now();
  EXPECT_THROW(launch_program({"sleep", "60"}, /*wait_for_exit=*/true, stop.get_token()),
               StoppedError);
  stopper.join();
  EXPECT_LT(Clock::now() - begin, 30s);
}

}  // namespace
}  // namespace tavoxa::platform

namespace tavoxa::platform {
namespace {

TEST(Process, ChildrenStartWithoutTheCredentialVariables) {
  for (const std::string& name : credential_variables()) ::setenv(name.c_str(), "secret-value", 1);
  ::setenv("TAVOXA_TEST_PLAIN", "kept", 1);
  Process child = spawn_sh("env");
  const std::string env = child.drain(Clock::now() + 30s).standard_output;
  for (const std::string& name : credential_variables()) ::unsetenv(name.c_str());
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(env.find("secret-value"), std::string::npos) << env;
  EXPECT_NE(env.find("TAVOXA_TEST_PLAIN=kept"), std::string::npos);
  for (const char* name : {"ANTHROPIC_API_KEY", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                           "AWS_SESSION_TOKEN", "GOOGLE_APPLICATION_CREDENTIALS"}) {
    EXPECT_NE(std::find(credential_variables().begin(), credential_variables().end(), name),
              credential_variables().end())
        << name;
  }
}

}  // namespace
}  // namespace tavoxa::platform
