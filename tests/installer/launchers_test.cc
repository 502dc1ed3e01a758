/*
 * Tests the setup_services step. On Darwin it writes launch.sh, a minimal app bundle and a desktop
 * .command file, each mode 0755; on other systems it writes nothing. The last test runs the
 * written scripts with stub commands on PATH, following the chain from shortcut to bundle script
 * to AppleScript command to launch.sh, to show the quoting survives an awkward home path.
 */
#include "installer/core/launchers.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_python.h"
#include "fakes/scoped_temp_dir.h"
#include "installer/core/run.h"
#include "installer/core/steps.h"

namespace velunor::installer {
namespace {

namespace fs = std::filesystem;
using tavoxa::testing::ScopedTempDir;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

InstallContext context_for(const fs::path& home, const std::string& system) {
  // Only home and system_name matter here. The payload folder is not created.
  return {.home = home, .resource_dir = home / "payload", .system_name = system};
}

TEST(SetupServices, WritesTheLaunchersOnMacOS) {
  ScopedTempDir tmp;
  const fs::path home = tmp.path();
  const std::string h = home.string();
  fs::create_directories(home / "Desktop");
  // A second run overwrites whatever an earlier one (or the user) left there.
  fs::create_directories(home / "Applications" / "Velunor");
  std::ofstream(home / "Applications" / "Velunor" / "launch.sh") << "old";
  // Starting from mode 0600 shows that the step resets permissions as well as content.
  fs::permissions(home / "Applications" / "Velunor" / "launch.sh", fs::perms(0600));

  Steps(context_for(home, "Darwin")).setup_services();

  // Every path in the script is the home path inside double quotes, built from h.
  EXPECT_EQ(ScopedTempDir::read(home / "Applications/Velunor/launch.sh"),
            "#!/bin/bash\n"
            "echo \"Starting Velunor...\"\n"
            "cd \"" +
                h +
                "/Applications/Velunor\"\n"
                "source \"" +
                h +
                "/Applications/Velunor/venv/bin/activate\"\n"
                "export FLASK_APP=app.py\n"
                "export FLASK_ENV=development\n"
                "echo \"Starting Flask server...\"\n"
                "python3 -m flask run --port=5001 > \"" +
                h +
                "/Applications/Velunor/logs/flask.log\" 2>&1 &\n"
                "sleep 2  # Wait for server to start\n"
                "open http://127.0.0.1:5001/\n");
  EXPECT_EQ(ScopedTempDir::read(home / "Applications/Velunor.app/Contents/Info.plist"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "    <key>CFBundleExecutable</key>\n"
            "    <string>Velunor</string>\n"
            "    <key>CFBundleIdentifier</key>\n"
            "    <string>com.velunor.app</string>\n"
            "    <key>CFBundleName</key>\n"
            "    <string>Velunor</string>\n"
            "    <key>CFBundlePackageType</key>\n"
            "    <string>APPL</string>\n"
            "    <key>CFBundleShortVersionString</key>\n"
            "    <string>1.0</string>\n"
            "    <key>LSMinimumSystemVersion</key>\n"
            "    <string>10.10</string>\n"
            "</dict>\n"
            "</plist>\n");
  EXPECT_EQ(ScopedTempDir::read(home / "Applications/Velunor.app/Contents/MacOS/Velunor"),
            "#!/bin/bash\n"
            "osascript -e 'tell application \"Terminal\" to do script \"" +
                h +
                "/Applications/Velunor/launch.sh\"'\n"
                "open http://127.0.0.1:5001/\n");
  EXPECT_EQ(ScopedTempDir::read(home / "Desktop/Velunor.command"),
            "#!/bin/bash\n\"" + h + "/Applications/Velunor.app/Contents/MacOS/Velunor\"\n");
  // Each script must be 0755 so it can be run directly.
  EXPECT_EQ(ScopedTempDir::mode_of(home / "Applications/Velunor/launch.sh"), 0755u);
  EXPECT_EQ(ScopedTempDir::mode_of(home / "Applications/Velunor.app/Contents/MacOS/Velunor"),
            0755u);
  EXPECT_EQ(ScopedTempDir::mode_of(home / "Desktop/Velunor.command"), 0755u);
}

TEST(SetupServices, WritesNothingOnOtherSystems) {
  ScopedTempDir tmp;
  fs::create_directories(tmp.path() / "Desktop");
  // An existing, empty Desktop stays empty, and no Applications folder is made.
  Steps(context_for(tmp.path(), "Linux")).setup_services();
  EXPECT_FALSE(fs::exists(tmp.path() / "Applications"));
  EXPECT_TRUE(fs::is_empty(tmp.path() / "Desktop"));
}

TEST(SetupServices, WithoutADesktopFolderFailsAfterWritingTheRest) {
  ScopedTempDir tmp;
  fs::create_directories(tmp.path() / "Applications" / "Velunor");
  // Without Desktop the step throws a StepError prefixed "Failed to setup services: ". The checks
  // below show launch.sh and the bundle were written before the failure.
  EXPECT_THAT([&] { Steps(context_for(tmp.path(), "Darwin")).setup_services(); },
              ThrowsMessage<StepError>(StartsWith("Failed to setup services: ")));
  EXPECT_TRUE(fs::exists(tmp.path() / "Applications/Velunor/launch.sh"));
  EXPECT_TRUE(fs::exists(tmp.path() / "Applications/Velunor.app/Contents/Info.plist"));
  EXPECT_TRUE(fs::exists(tmp.path() / "Applications/Velunor.app/Contents/MacOS/Velunor"));
  // The step does not create the Desktop folder itself.
  EXPECT_FALSE(fs::exists(tmp.path() / "Desktop"));
}

// Undoes one AppleScript string literal: the text between the quotes, \x read as x.
std::string applescript_unquote(std::string_view literal) {
  // Expects a quoted literal. A malformed one records a test failure but still returns whatever it
  // extracts.
  EXPECT_TRUE(literal.size() >= 2 && literal.front() == '"' && literal.back() == '"') << literal;
  std::string text;
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    // A backslash is dropped and the next character is kept as is, so the literal "a\"b", quotes
    // included, gives a"b.
    if (literal[i] == '\\') ++i;
    text += literal[i];
  }
  return text;
}

std::vector<std::string> wait_for_lines(const fs::path& file, size_t count) {
  // Polls up to 200 times at 25 ms, about five seconds, for writers running in the background. On
  // timeout it returns what is there so the caller's assertion shows it.
  for (int i = 0; i < 200; ++i) {
    std::vector<std::string> lines = testing::read_lines(file);
    if (lines.size() >= count) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return testing::read_lines(file);
}

// A home folder whose path holds a space, both quotes, a dollar sign and a backquote: the
// desktop shortcut runs the bundle script, whose AppleScript command line (run here by bash, as
// Terminal would) runs launch.sh, which starts the server in the install directory and opens
// the page.
TEST(Launchers, WorkForAPathWithSpacesQuotesAndDollars) {
  ScopedTempDir tmp;
  // Each character breaks a careless quoting level: the apostrophe ends single quotes, the double
  // quotes end double-quoted strings, and $HOME and `id` would expand inside double quotes.
  const fs::path home = tmp.path() / "it's a \"home\" $HOME `id`";
  const fs::path dir = home / "Applications" / "Velunor";
  const fs::path stubs = tmp.path() / "stubs";
  const fs::path record = tmp.path() / "record.txt";
  fs::create_directories(home / "Desktop");
  fs::create_directories(dir / "logs");
  fs::create_directories(dir / "venv" / "bin");
  std::ofstream(dir / "venv" / "bin" / "activate") << "export VELUNOR_VENV_ACTIVE=yes\n";
  // Records all arguments as one line. single_quoted keeps the record path literal for the shell.
  const std::string log = "printf '%s\\n' \"$*\" >> " + single_quoted(record.string()) + "\n";
  testing::write_script(
      stubs, "python3",
      "printf '%s\\n' \"python3 $* in $PWD app=$FLASK_APP venv=$VELUNOR_VENV_ACTIVE\" >> " +
          single_quoted(record.string()) + "\necho served\n");
  testing::write_script(stubs, "open",
                        "printf '%s\\n' \"open $*\" >> " + single_quoted(record.string()) + "\n");
  testing::write_script(stubs, "osascript", log);
  // sleep is stubbed so the "sleep 2" in launch.sh returns at once.
  testing::write_script(stubs, "sleep", "exit 0\n");
  // Stubs come first on PATH, so python3, open, osascript and sleep resolve to them.
  testing::ScopedEnv path("PATH", stubs.string() + ":/usr/bin:/bin");

  Steps(context_for(home, "Darwin")).setup_services();

  CommandResult shortcut =
      run_command({"/bin/bash", (home / "Desktop" / "Velunor.command").string()});
  ASSERT_EQ(shortcut.exit_code, 0) << shortcut.standard_error;
  std::vector<std::string> lines = testing::read_lines(record);
  // Two lines: the osascript call carrying the AppleScript, then the bundle script's own open.
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix = "-e tell application \"Terminal\" to do script ";
  ASSERT_THAT(lines[0], StartsWith(prefix));
  EXPECT_EQ(lines[1], "open http://127.0.0.1:5001/");
  // Unquoting recovers the shell command Terminal would receive.
  const std::string terminal_command = applescript_unquote(lines[0].substr(prefix.size()));
  fs::remove(record);

  // Running that command under bash stands in for Terminal.
  CommandResult launched = run_command({"/bin/bash", "-c", terminal_command});
  ASSERT_EQ(launched.exit_code, 0) << launched.standard_error;
  EXPECT_EQ(launched.standard_output, "Starting Velunor...\nStarting Flask server...\n");
  // The server line comes from a background job and may land before or after open, so order is not
  // checked. It shows launch.sh changed into the install directory, exported FLASK_APP and sourced
  // the venv.
  EXPECT_THAT(wait_for_lines(record, 2),
              ::testing::UnorderedElementsAre(
                  "python3 -m flask run --port=5001 in " + dir.string() + " app=app.py venv=yes",
                  "open http://127.0.0.1:5001/"));
  // The backgrounded python3 may write flask.log after the script has exited, so the test waits up
  // to about five seconds.
  for (int i = 0; i < 200 && ScopedTempDir::read(dir / "logs" / "flask.log").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(ScopedTempDir::read(dir / "logs" / "flask.log"), "served\n");
}

}  // namespace
}  // namespace velunor::installer
