/*
 * Tests how the installer context is derived. resource_dir_for maps an executable path to its
 * resource folder, and context_from_process combines that with the home and system name from a
 * system-info source, which reads the real environment when none is given.
 */
#include "installer/core/context.h"

#include <gtest/gtest.h>

#include "fakes/fake_python.h"
#include "fakes/fake_system_info.h"

namespace velunor::installer {
namespace {

TEST(ResourceDir, IsTheBundlesResourcesOrTheProgramsFolder) {
  struct Case {
    const char* executable;
    const char* resources;
  };
  // Only a full bundle layout, Contents/MacOS under a .app, maps to the sibling
  // Contents/Resources. The last two cases show that a lone MacOS or Contents folder is not
  // enough, so the executable's own folder is used.
  const Case cases[] = {
      {"/Applications/Velunor Installer.app/Contents/MacOS/velunor-installer",
       "/Applications/Velunor Installer.app/Contents/Resources"},
      {"/opt/velunor/dist/velunor-installer", "/opt/velunor/dist"},
      {"/opt/MacOS/velunor-installer", "/opt/MacOS"},
      {"/opt/Contents/bin/velunor-installer", "/opt/Contents/bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(resource_dir_for(c.executable), c.resources);
  }
}

TEST(InstallContext, TakesHomeAndSystemFromTheSystem) {
  tavoxa::testing::FakeSystemInfo system(
      tavoxa::testing::FakeSystemInfo::Facts{.system_name = "Darwin", .home = "/Users/someone"});
  InstallContext context = context_from_process("/opt/dist/velunor-installer", &system);
  EXPECT_EQ(context.home, "/Users/someone");
  EXPECT_EQ(context.resource_dir, "/opt/dist");
  EXPECT_EQ(context.system_name, "Darwin");
  EXPECT_EQ(context.preferred_python, "/opt/homebrew/bin/python3.12");
  // Both install_dir and lock_file are built from home: home/Applications/Velunor, and
  // .installer.lock inside it.
  EXPECT_EQ(context.install_dir(), "/Users/someone/Applications/Velunor");
  EXPECT_EQ(context.lock_file(), "/Users/someone/Applications/Velunor/.installer.lock");
}

TEST(InstallContext, RefusesToGuessAMissingHome) {
  // An empty home must raise an error instead of falling back to some default folder.
  tavoxa::testing::FakeSystemInfo system(tavoxa::testing::FakeSystemInfo::Facts{.home = ""});
  EXPECT_THROW(context_from_process("/opt/dist/velunor-installer", &system), std::runtime_error);
}

TEST(InstallContext, ReadsHomeFromTheEnvironmentByDefault) {
  testing::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(context_from_process("/opt/dist/velunor-installer").home, "/home/someone");
}

}  // namespace
}  // namespace velunor::installer
