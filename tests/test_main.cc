#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavoxa/platform/process.h"

int main(int argc, char** argv) {
  // A write to a child that has gone must come back as EPIPE, not end the test run.
  tavoxa::platform::ignore_broken_pipe_signal();
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
