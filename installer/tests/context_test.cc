/*
 * Checks how the install context is derived from the executable path and the process environment.
 * It covers where resources are found for a bundle layout and for plain layouts. It also covers
 * which home, system and paths context_from_process yields.
 */
#include "installer/core/context.h"

#include <gtest/gtest.h>

#include "fake_python.h"

namespace velunor::installer {
namespace {

// Only the full .app/Contents/MacOS layout maps to Contents/Resources. A lone MacOS or Contents
// folder falls back to the executable's own folder.
TEST(ResourceDir, IsTheBundlesResourcesOrTheProgramsFolder) {
  struct Case {
    const char* executable;
    const char* resources;
  };
  const Case cases[] = {
      {"/Applications/Velunor Installer.app/Contents/MacOS/velunor-installer",
       "/Applications/Velunor Installer.app/Contents/Resources"},
      {"/opt/velunor/dist/velunor-installer", "/opt/velunor/dist"},
      {"/opt/MacOS/velunor-installer", "/opt/MacOS"},
      {"/opt/Contents/bin/velunor-installer", "/opt/Contents/bin"},
  };
  for (const Case& c : cases) {
    // Makes a failing expectation name the executable path of its case.
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(resource_dir_for(c.executable), c.resources);
  }
}

TEST(InstallContext, TakesHomeAndSystemFromTheProcess) {
  // HOME is set for this test only, so the expected paths do not depend on who runs it.
  testing::ScopedEnv home("HOME", "/home/someone");
  InstallContext context = context_from_process("/opt/dist/velunor-installer");
  EXPECT_EQ(context.home, "/home/someone");
  EXPECT_EQ(context.resource_dir, "/opt/dist");
  EXPECT_EQ(context.system_name, "Linux");
  EXPECT_EQ(context.preferred_python, "/opt/homebrew/bin/python3.12");
  // Both paths lie under HOME, and the lock file sits inside the install directory.
  EXPECT_EQ(context.install_dir(), "/home/someone/Applications/Velunor");
  EXPECT_EQ(context.lock_file(), "/home/someone/Applications/Velunor/.installer.lock");
}

}  // namespace
}  // namespace velunor::installer
