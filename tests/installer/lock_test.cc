#include "installer/core/lock.h"

// fork, pipe, waitpid: the race test needs several processes that each call create_lock
// themselves, which no spawn of a program can do; the platform layer offers no fork.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/scoped_temp_dir.h"

namespace velunor::installer {
namespace {

namespace fs = std::filesystem;
using tavoxa::testing::ScopedTempDir;

// The id of a process that has ended and been reaped.
pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(ParseLockPid, ReadsDecimalIntegersAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<pid_t> pid;
  };
  const Case cases[] = {
      {"4242", 4242},
      {" 4242\n", 4242},
      {"\t+17 ", 17},
      {"-3", -3},
      {"0", 0},
      {"007", 7},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"", std::nullopt},
      {"  \n", std::nullopt},
      {"abc", std::nullopt},
      {"42x", std::nullopt},
      {"4 2", std::nullopt},
      {"-", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_lock_pid(c.text), c.pid);
  }
  for (const char* too_big : {"2147483648", "-2147483649", "99999999999999999999999999"}) {
    SCOPED_TRACE(too_big);
    EXPECT_THROW(parse_lock_pid(too_big), LockValueError);
  }
}

class LockTest : public ::testing::Test {
 protected:
  fs::path lock() const { return tmp_.path() / "Applications" / "Velunor" / ".installer.lock"; }
  void write_lock(const std::string& text) const {
    fs::create_directories(lock().parent_path());
    std::ofstream(lock()) << text;
  }
  std::string lock_text() const { return ScopedTempDir::read(lock()); }

  ScopedTempDir tmp_;
};

TEST_F(LockTest, TakesAFreeOrStaleLock) {
  const std::string dead = std::to_string(dead_pid());
  const std::optional<std::string> before[] = {std::nullopt, "", "not a pid", dead,
                                               " " + dead + "\n"};
  for (const std::optional<std::string>& text : before) {
    SCOPED_TRACE(text.value_or("(no lock file)"));
    fs::remove_all(tmp_.path() / "Applications");
    if (text) write_lock(*text);
    ASSERT_TRUE(create_lock(lock(), 31337));
    // The id alone, no line end.
    EXPECT_EQ(lock_text(), "31337");
    remove_lock(lock());
    EXPECT_FALSE(fs::exists(lock()));
  }
}

TEST_F(LockTest, RefusesWhileTheNamedProcessRuns) {
  // Any live process counts, whatever it runs; 0 probes our own process group.
  for (const std::string& text : {std::to_string(::getpid()), std::to_string(::getppid()),
                                  std::string("0"), "+" + std::to_string(::getpid())}) {
    SCOPED_TRACE(text);
    write_lock(text);
    EXPECT_TRUE(is_running(lock()));
    EXPECT_FALSE(create_lock(lock(), 31337));
    EXPECT_EQ(lock_text(), text);
  }
}

TEST_F(LockTest, AnIdBeyondThirtyTwoBitsIsAnErrorAndTheFileStays) {
  write_lock("4294967296");
  EXPECT_THROW(create_lock(lock(), 31337), LockValueError);
  EXPECT_EQ(lock_text(), "4294967296");
}

TEST_F(LockTest, FailsWhenTheLockCannotBeWritten) {
  // The install directory's place is taken by a file.
  std::ofstream(tmp_.path() / "Applications") << "file";
  EXPECT_THROW(create_lock(lock(), 31337), std::system_error);
  fs::remove(tmp_.path() / "Applications");
  // The lock's own place is taken by a folder, which no stale-lock removal deletes.
  fs::create_directories(lock());
  EXPECT_THROW(create_lock(lock(), 31337), std::system_error);
  EXPECT_TRUE(fs::is_directory(lock()));
}

TEST_F(LockTest, RemoveOwnLocksLeavesOtherLocksAlone) {
  fs::path other = tmp_.path() / "other.lock";
  std::ofstream(other) << "1";
  ASSERT_TRUE(create_lock(lock(), 31337));
  remove_own_locks();
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_TRUE(fs::exists(other));
}

// Installers started at the same moment, with no lock and with a stale one: exactly one may
// take the lock. Each child holds on (stays alive) until every child has answered.
TEST_F(LockTest, OnlyOneOfInstallersStartedTogetherWins) {
  constexpr int kChildren = 8;
  const std::string dead = std::to_string(dead_pid());
  for (const std::optional<std::string>& before :
       {std::optional<std::string>(), std::optional(dead)}) {
    SCOPED_TRACE(before.value_or("(no lock file)"));
    fs::remove_all(tmp_.path() / "Applications");
    if (before) write_lock(*before);
    int go[2], hold[2], answers[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(hold), 0);
    ASSERT_EQ(::pipe(answers), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        ::close(hold[1]);
        ::close(answers[0]);
        char c;
        (void)::read(go[0], &c, 1);  // end of file: everyone starts now
        char answer = 'e';
        try {
          answer = create_lock(lock(), ::getpid()) ? 'w' : 'l';
        } catch (const std::exception&) {
        }
        (void)::write(answers[1], &answer, 1);
        (void)::read(hold[0], &c, 1);
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(hold[0]);
    ::close(answers[1]);
    ::close(go[1]);
    std::string got;
    char buffer[kChildren];
    while (got.size() < kChildren) {
      ssize_t n = ::read(answers[0], buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    ::close(hold[1]);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    ::close(answers[0]);
    EXPECT_EQ(std::count(got.begin(), got.end(), 'w'), 1) << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), 'l'), kChildren - 1) << got;
  }
}

}  // namespace
}  // namespace velunor::installer
