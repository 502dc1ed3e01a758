// `tavoxa doctor`: its checks on given facts, and the command itself on this machine's X
// server, as a user runs it.
#include "doctor.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli_process.h"
#include "fakes/scoped_temp_dir.h"
#ifdef TAVOXA_TEST_X11
#include "platform/desktop_test_display.h"
#endif
#include "tavoxa/platform/fd.h"
#include "tavoxa/platform/process.h"

namespace tavoxa::cli::doctor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(DoctorTest, ReportAlignsLinesAndNamesWhatIsMissing) {
  const std::vector<Check> checks = {
      {"system", Check::Verdict::kNote, "Linux x86_64"},
      {"display", Check::Verdict::kOk, "X11 on :1"},
      {"credentials", Check::Verdict::kMissing, "none found"},
      {"python (build)", Check::Verdict::kMissing, "cannot import"},
  };
  EXPECT_EQ(format_report(checks),
            "system          note     Linux x86_64\n"
            "display         ok       X11 on :1\n"
            "credentials     missing  none found\n"
            "python (build)  missing  cannot import\n"
            "Missing: credentials, python (build).\n");
  EXPECT_FALSE(ready(checks));
  const std::vector<Check> fine = {{"speech", Check::Verdict::kNote, "espeak is not on PATH"},
                                   {"display", Check::Verdict::kOk, "X11"}};
  EXPECT_TRUE(ready(fine));
  EXPECT_THAT(format_report(fine), HasSubstr("\nEverything the agent needs is here.\n"));
}

TEST(DoctorTest, WaylandIsRefusedEvenWithXWayland) {
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(linux_display_problem(env({{"DISPLAY", ":0"}})), std::nullopt);
  EXPECT_EQ(linux_display_problem(env({{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}})),
            std::nullopt);
  for (const auto& vars : std::vector<std::map<std::string, std::string>>{
           {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}},
           {{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "wayland"}},
           {{"WAYLAND_DISPLAY", "wayland-0"}}}) {
    const std::optional<std::string> problem = linux_display_problem(env(vars));
    ASSERT_TRUE(problem);
    EXPECT_THAT(*problem, HasSubstr("Wayland session"));
  }
  EXPECT_THAT(linux_display_problem(env({})).value_or(""), HasSubstr("DISPLAY is not set"));
  EXPECT_THAT(linux_display_problem(env({{"DISPLAY", ""}})).value_or(""),
              HasSubstr("DISPLAY is not set"));
}

TEST(DoctorTest, ModuleFileNameTellsItsPython) {
  EXPECT_EQ(module_python_version("_core.cpython-312-darwin.so"), "3.12");
  EXPECT_EQ(module_python_version("_core.cpython-311-x86_64-linux-gnu.so"), "3.11");
  EXPECT_EQ(module_python_version("_core.cpython-39-darwin.so"), "3.9");
  EXPECT_EQ(module_python_version("_core.so"), std::nullopt);
  EXPECT_EQ(module_python_version("_core.abi3.so"), std::nullopt);
  EXPECT_EQ(major_minor("3.12.8"), "3.12");
  EXPECT_EQ(major_minor("3.9"), "3.9");
}

using Outcome = testing::CliOutcome;

// The report with each run of spaces (the column padding) made one, so that expectations do
// not depend on the widest topic.
std::string squeezed(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

// Runs `tavoxa doctor` with this environment, in a home without credentials or an install.
class DoctorCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    for (const char* name :
         {"ANTHROPIC_API_KEY", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_PROFILE",
          "AWS_DEFAULT_PROFILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE",
          "GOOGLE_APPLICATION_CREDENTIALS", "CLOUDSDK_CONFIG", "CLOUD_ML_REGION",
          "ANTHROPIC_VERTEX_PROJECT_ID", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) {
      ::unsetenv(name);
    }
  }

  // `assignments` (NAME=value) reach the command through env(1): the credential variables never
  // pass to a child through our own environment.
  static Outcome doctor(std::vector<std::string> args = {},
                        const std::vector<std::string>& assignments = {}) {
    args.insert(args.begin(), {TAVOXA_CLI_PATH, "doctor"});
    args.insert(args.begin(), assignments.begin(), assignments.end());
    args.insert(args.begin(), "/usr/bin/env");
    Outcome outcome = testing::run_process(args);
    outcome.out = squeezed(outcome.out);
    return outcome;
  }

  testing::ScopedTempDir home_;
};

#ifdef TAVOXA_TEST_X11
TEST_F(DoctorCommandTest, ReportsX11ScreenAndNoMacLines) {
  std::string why;
  const std::optional<std::string> display = tavoxa::testing::test_display(1440, 900, &why);
  if (!display) GTEST_SKIP() << why;
  ::setenv("DISPLAY", display->c_str(), 1);

  Outcome outcome = doctor();
  EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;  // no credentials here
  EXPECT_THAT(outcome.out, HasSubstr("\ndisplay ok X11 on " + *display +
                                     ", screen 1440 x 900 pixels, shown to the model as "
                                     "1280 x 800 (scale 0.8889)\n"));
  EXPECT_THAT(outcome.out, HasSubstr("\ncredentials missing none found: export "
                                     "ANTHROPIC_API_KEY"));
  EXPECT_THAT(outcome.out, HasSubstr("\nMissing: credentials.\n"));
  EXPECT_THAT(outcome.out, Not(HasSubstr("screen recording")));
  EXPECT_THAT(outcome.out, Not(HasSubstr("accessibility")));
  EXPECT_EQ(outcome.err, "");

  // A key: names only, never the value.
  outcome = doctor({}, {"ANTHROPIC_API_KEY=sk-ant-doctor-secret"});
  EXPECT_THAT(outcome.out, HasSubstr("\ncredentials ok anthropic (ANTHROPIC_API_KEY)\n"));
  EXPECT_THAT(outcome.out, Not(HasSubstr("sk-ant-doctor-secret")));
#ifdef TAVOXA_TEST_PYTHON_BUILT
  // The build's module and the interpreter it was built for, importing it for real.
  EXPECT_THAT(outcome.out, ::testing::ContainsRegex("\npython \\(build\\) ok tavoxa._core"));
#endif
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  EXPECT_THAT(outcome.out, HasSubstr("\nEverything the agent needs is here.\n"));
}
#endif

TEST_F(DoctorCommandTest, RefusesWaylandAndMissingDisplayWithTheReason) {
  ::setenv("DISPLAY", ":0", 1);
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  Outcome outcome = doctor({}, {"ANTHROPIC_API_KEY=sk-ant-x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(outcome.out, HasSubstr("\ndisplay missing refused: this is a Wayland session"));
  EXPECT_THAT(outcome.out, HasSubstr("\nMissing: display.\n"));

  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DISPLAY");
  outcome = doctor({}, {"ANTHROPIC_API_KEY=sk-ant-x"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(outcome.out, HasSubstr("\ndisplay missing refused: no X display (DISPLAY is "
                                     "not set)"));
}

TEST_F(DoctorCommandTest, InstalledPackageForAnotherPythonIsMissing) {
  // An install whose module was built for a Python that its environment does not have.
  const std::filesystem::path dir = home_.path() / "Applications" / "Velunor";
  std::filesystem::create_directories(dir / "tavoxa");
  std::filesystem::create_directories(dir / "venv" / "bin");
  { std::ofstream(dir / "tavoxa" / "_core.cpython-30-x86_64-linux-gnu.so") << "not a module"; }
  std::filesystem::create_symlink("/usr/bin/python3", dir / "venv" / "bin" / "python3");
  Outcome outcome = doctor();
  EXPECT_THAT(outcome.out, ::testing::ContainsRegex(
                               "\npython \\(installed\\) missing tavoxa._core \\(.*\\) built for "
                               "Python 3.0, but .*venv/bin/python3 is Python 3\\."));
  EXPECT_EQ(outcome.status, 1);
}

TEST_F(DoctorCommandTest, UnknownArgumentIsABadCall) {
  const Outcome outcome = doctor({"--frobnicate"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_THAT(outcome.err, HasSubstr("unknown argument '--frobnicate'"));
}

}  // namespace
}  // namespace tavoxa::cli::doctor
