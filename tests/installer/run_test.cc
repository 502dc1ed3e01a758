#include "installer/core/run.h"

#include <string>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velunor::installer {
namespace {

TEST(RunCommand, CapturesBothStreamsAndTheExitStatus) {
  struct Case {
    std::string name;
    std::string script;
    int exit_code;
    size_t out_size;
    size_t err_size;
  };
  // Far more than a pipe holds on both streams at once: reading one stream to its end before
  // the other would leave the child stuck on a full pipe.
  const Case cases[] = {
      {"plain", "printf out; printf err >&2; exit 3", 3, 3, 3},
      {"a megabyte on each stream", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2", 0,
       1048576, 1048576},
      {"a megabyte of errors before any output", "head -c 1048576 /dev/zero >&2; printf out", 0, 3,
       1048576},
      {"standard input is empty, not the terminal", "cat; exit 0", 0, 0, 0},
      {"ended by a signal", "kill -9 $$", -9, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = run_command({"/bin/sh", "-c", c.script});
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.standard_output.size(), c.out_size);
    EXPECT_EQ(r.standard_error.size(), c.err_size);
  }
}

TEST(RunCommand, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  CommandResult r = run_command({"/usr/bin/printf", "%s|", "a b", "$HOME", "'q'", ";ls"});
  EXPECT_EQ(r.standard_output, "a b|$HOME|'q'|;ls|");
}

TEST(RunCommand, AProgramThatCannotStartThrows) {
  EXPECT_THROW(run_command({"velunor-no-such-program"}), std::system_error);
}

}  // namespace
}  // namespace velunor::installer
