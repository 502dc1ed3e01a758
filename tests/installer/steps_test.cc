#include "installer/core/steps.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_python.h"
#include "fakes/scoped_temp_dir.h"
#include "tavoxa/platform/file.h"

namespace velunor::installer {
namespace {

namespace fs = std::filesystem;
using tavoxa::testing::ScopedTempDir;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

std::int64_t mtime_of(const fs::path& p) {
  const std::optional<tavoxa::platform::FileInfo> info = tavoxa::platform::file_info(p);
  EXPECT_TRUE(info) << p;
  return info ? info->modified.tv_sec : 0;
}

// Gives `p` a mode and a modification time far in the past, so a copy that dropped either
// shows.
void stamp(const fs::path& p, unsigned mode) {
  fs::permissions(p, fs::perms(mode));
  const std::timespec long_ago{.tv_sec = 1000000000, .tv_nsec = 0};
  tavoxa::platform::set_times(p, long_ago, long_ago);
}

class StepsTest : public ::testing::Test {
 protected:
  StepsTest()
      : home_(tmp_.path() / "home"),
        payload_(tmp_.path() / "payload"),
        bin_(tmp_.path() / "bin"),
        log_(tmp_.path() / "python.log"),
        fail_(tmp_.path() / "fail.txt"),
        path_env_("PATH", bin_.string() + ":/usr/bin:/bin"),
        log_env_("FAKE_PYTHON_LOG", log_.string()),
        fail_env_("FAKE_PYTHON_FAIL", fail_.string()) {
    testing::write_fake_python(bin_);
    fs::create_directories(home_);
    fs::create_directories(payload_);
    context_ = {.home = home_,
                .resource_dir = payload_,
                .system_name = "Linux",
                .preferred_python = tmp_.path() / "no-such-python3.12"};
  }

  Steps make_steps() {
    return Steps(context_,
                 {.venv_pause = std::chrono::milliseconds(0),
                  .out = &out_,
                  .log_warning = [this](const std::string& w) { warnings_.push_back(w); }});
  }

  void fail_on(const std::vector<std::string>& command_lines) {
    std::ofstream f(fail_);
    for (const std::string& l : command_lines) f << l << "\n";
  }

  fs::path install_dir() const { return home_ / "Applications" / "Velunor"; }
  fs::path venv_python() const { return install_dir() / "venv" / "bin" / "python3"; }

  ScopedTempDir tmp_;
  fs::path home_, payload_, bin_, log_, fail_;
  ScopedEnv path_env_, log_env_, fail_env_;
  InstallContext context_;
  std::ostringstream out_;
  std::vector<std::string> warnings_;
};

TEST_F(StepsTest, RunsEveryCommandInOrderAndWarnsAboutFailingOnes) {
  fs::create_directories(install_dir() / "venv" / "old");
  fail_on({"-m pip install --upgrade pip wheel setuptools",
           "-m pip install solana solana-sdk solders base58 construct based58",
           "-m pip install solana==0.35.0"});
  Steps steps = make_steps();
  steps.create_venv();
  steps.install_dependencies();

  EXPECT_FALSE(fs::exists(install_dir() / "venv" / "old"));
  const std::string v = venv_python().string();
  const std::string venv = (install_dir() / "venv").string();
  std::vector<std::string> expected = {
      (bin_ / "python3").string() + "|-m|venv|" + venv,
      v + "|-m|pip|install|--upgrade|pip",
      v + "|-m|pip|install|--upgrade|pip|wheel|setuptools",
      v + "|-m|pip|install|flask|python-dotenv|requests|PyJWT|Flask-Limiter",
      v + "|-m|pip|install|PyAutoGUI|pyttsx3|psutil|pillow",
      v + "|-m|pip|install|pyobjc-core|pyobjc",
      v + "|-m|pip|install|anthropic|google-auth",
      v + "|-m|pip|install|aiohttp|httpx|websockets|gunicorn",
      v + "|-m|pip|install|solana|solana-sdk|solders|base58|construct|based58",
      v + "|-m|pip|install|boto3|tqdm|rich|pydantic",
      v + "|-m|pip|install|solana==0.35.0",
      v + "|-m|pip|install|solana-sdk==0.25.6",
      v + "|-m|pip|install|solders==0.21.0",
  };
  EXPECT_THAT(testing::read_lines(log_), ElementsAreArray(expected));
  // The captured standard error keeps its own line end, so a blank line follows it.
  EXPECT_EQ(
      out_.str(),
      "Warning: Failed to upgrade pip: failed: -m pip install --upgrade pip wheel setuptools\n\n"
      "Installing flask, python-dotenv, requests, PyJWT, Flask-Limiter...\n"
      "Installing PyAutoGUI, pyttsx3, psutil, pillow...\n"
      "Installing pyobjc-core, pyobjc...\n"
      "Installing anthropic, google-auth...\n"
      "Installing aiohttp, httpx, websockets, gunicorn...\n"
      "Installing solana, solana-sdk, solders, base58, construct, based58...\n"
      "Warning: Failed to install group ['solana', 'solana-sdk', 'solders', 'base58', "
      "'construct', 'based58']: failed: -m pip install solana solana-sdk solders base58 "
      "construct based58\n\n"
      "Installing boto3, tqdm, rich, pydantic...\n"
      "Warning: Failed to install solana==0.35.0: failed: -m pip install solana==0.35.0\n\n");
  EXPECT_TRUE(warnings_.empty());
  for (const char* folder : {"client_app", "tavoxa", "logs", "routes", "screenshots", "static",
                             "templates", "uploads"}) {
    EXPECT_TRUE(fs::is_directory(install_dir() / folder)) << folder;
  }
  EXPECT_EQ(ScopedTempDir::mode_of(install_dir() / "logs"), 0700u);
}

TEST_F(StepsTest, PrefersTheFixedInterpreterWhenItExists) {
  context_.preferred_python = testing::write_fake_python(tmp_.path() / "opt");
  make_steps().create_venv();
  EXPECT_THAT(
      testing::read_lines(log_).at(0),
      StrEq(context_.preferred_python.string() + "|-m|venv|" + (install_dir() / "venv").string()));
}

TEST_F(StepsTest, CreateVenvFailures) {
  const std::string prefix = "Failed to create virtual environment: ";
  fs::path empty_bin = tmp_.path() / "empty";
  fs::create_directories(empty_bin);
  struct Case {
    std::string name;
    std::string path;
    std::string fail_line;
    bool no_interpreter;
    ::testing::Matcher<std::string> message;
  };
  const std::string venv = (install_dir() / "venv").string();
  const Case cases[] = {
      {"no python3 anywhere", empty_bin.string(), "", false,
       StrEq(prefix + "cannot run python3: No such file or directory")},
      {"venv command fails", bin_.string() + ":/usr/bin:/bin", "-m venv " + venv, false,
       StrEq(prefix + "'python3 -m venv " + venv + "' exited with status 1: failed: -m venv " +
             venv + "\n")},
      {"no interpreter in the new environment", bin_.string() + ":/usr/bin:/bin", "", true,
       StrEq(prefix + "Python executable not found at " + venv_python().string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path("PATH", c.path);
    ScopedEnv no_python("FAKE_VENV_NO_PYTHON",
                        c.no_interpreter ? std::optional<std::string>("1") : std::nullopt);
    fail_on({c.fail_line});
    EXPECT_THAT([&] { make_steps().create_venv(); }, ThrowsMessage<StepError>(c.message));
  }
}

TEST_F(StepsTest, AnInterpreterThatCannotStartOnlyWarnsInCreateVenvButStopsInstall) {
  ScopedEnv mode("FAKE_VENV_PYTHON_MODE", "644");
  Steps steps = make_steps();
  steps.create_venv();
  const std::string cannot_run = "cannot run " + venv_python().string() + ": Permission denied";
  EXPECT_THAT(warnings_, ElementsAreArray({"Failed to upgrade pip: " + cannot_run}));
  EXPECT_THAT([&] { steps.install_dependencies(); },
              ThrowsMessage<StepError>(StrEq("Failed to install dependencies: " + cannot_run)));
}

TEST_F(StepsTest, InstallDependenciesPlacesThePayload) {
  std::ofstream(fs::path(payload_ / "app.py")) << "app";
  std::ofstream(fs::path(payload_ / ".env")) << "KEY=1";
  std::ofstream(fs::path(payload_ / "run.sh")) << "#!/bin/sh";
  std::ofstream(fs::path(payload_ / "wsgi.py")) << "wsgi";
  std::ofstream(fs::path(payload_ / "guard.py")) << "guard";
  fs::create_directories(payload_ / "tavoxa" / "tools");
  std::ofstream(fs::path(payload_ / "tavoxa" / "__init__.py")) << "init";
  std::ofstream(fs::path(payload_ / "tavoxa" / "tools" / "bash.py")) << "bash";
  stamp(payload_ / "tavoxa" / "__init__.py", 0640);
  stamp(payload_ / "app.py", 0600);
  stamp(payload_ / "run.sh", 0644);
  // Left over from an earlier installation: a module the new package no longer has, and a
  // read-only copy of a payload file.
  fs::create_directories(install_dir() / "tavoxa");
  std::ofstream(fs::path(install_dir() / "tavoxa" / "old.py")) << "old";
  std::ofstream(fs::path(install_dir() / "app.py")) << "old app";
  fs::permissions(install_dir() / "app.py", fs::perms(0444));

  Steps steps = make_steps();
  steps.create_venv();
  steps.install_dependencies();

  const fs::path dir = install_dir();
  EXPECT_FALSE(fs::exists(dir / "tavoxa" / "old.py"));
  EXPECT_EQ(ScopedTempDir::read(dir / "tavoxa" / "tools" / "bash.py"), "bash");
  EXPECT_EQ(ScopedTempDir::read(dir / "app.py"), "app");
  EXPECT_EQ(ScopedTempDir::read(dir / ".env"), "KEY=1");
  EXPECT_EQ(ScopedTempDir::read(dir / "wsgi.py"), "wsgi");
  EXPECT_EQ(ScopedTempDir::read(dir / "guard.py"), "guard");  // app.py imports it
  EXPECT_EQ(ScopedTempDir::mode_of(dir / "tavoxa" / "__init__.py"), 0640u);
  EXPECT_EQ(mtime_of(dir / "tavoxa" / "__init__.py"), 1000000000);
  EXPECT_EQ(ScopedTempDir::mode_of(dir / "app.py"), 0600u);
  EXPECT_EQ(mtime_of(dir / "app.py"), 1000000000);
  EXPECT_EQ(ScopedTempDir::mode_of(dir / "run.sh"), 0755u);
  for (const char* absent : {"start.sh", "main.py", "generate_secret.py", "requirements.txt"}) {
    EXPECT_FALSE(fs::exists(dir / absent)) << absent;
  }

  // A payload without the package leaves the installed copy as it is.
  fs::remove_all(payload_ / "tavoxa");
  steps.install_dependencies();
  EXPECT_EQ(ScopedTempDir::read(dir / "tavoxa" / "tools" / "bash.py"), "bash");
}

TEST_F(StepsTest, ConfigureAppReplacesTemplatesAndStaticWhole) {
  const fs::path dir = install_dir();
  fs::create_directories(dir / "templates");
  fs::create_directories(dir / "static");
  std::ofstream(fs::path(dir / "templates" / "stale.html")) << "stale";
  std::ofstream(fs::path(dir / "static" / "old.css")) << "old";
  std::ofstream(fs::path(dir / ".env")) << "KEEP=1";
  fs::create_directories(payload_ / "templates");
  fs::create_directories(payload_ / "static" / "css");
  std::ofstream(fs::path(payload_ / "templates" / "index.html")) << "<html>";
  std::ofstream(fs::path(payload_ / "static" / "css" / "app.css")) << "body{}";
  std::ofstream(fs::path(payload_ / "app.py")) << "app";
  std::ofstream(fs::path(payload_ / "requirements.txt")) << "flask";
  stamp(payload_ / "templates" / "index.html", 0640);
  stamp(payload_ / "static" / "css", 0750);

  make_steps().configure_app();

  EXPECT_FALSE(fs::exists(dir / "templates" / "stale.html"));
  EXPECT_FALSE(fs::exists(dir / "static" / "old.css"));
  EXPECT_EQ(ScopedTempDir::read(dir / "templates" / "index.html"), "<html>");
  EXPECT_EQ(ScopedTempDir::mode_of(dir / "templates" / "index.html"), 0640u);
  EXPECT_EQ(mtime_of(dir / "templates" / "index.html"), 1000000000);
  EXPECT_EQ(ScopedTempDir::mode_of(dir / "static" / "css"), 0750u);
  EXPECT_EQ(mtime_of(dir / "static" / "css"), 1000000000);
  EXPECT_EQ(ScopedTempDir::read(dir / "static" / "css" / "app.css"), "body{}");
  EXPECT_EQ(ScopedTempDir::read(dir / "app.py"), "app");
  EXPECT_EQ(ScopedTempDir::read(dir / "requirements.txt"), "flask");
  EXPECT_EQ(ScopedTempDir::read(dir / ".env"), "KEEP=1");
}

TEST_F(StepsTest, ConfigureAppWithEmptyPayloadOnlyMakesTheInstallDirectory) {
  make_steps().configure_app();
  EXPECT_TRUE(fs::is_directory(install_dir()));
  EXPECT_TRUE(fs::is_empty(install_dir()));

  // A home that is a file leaves no place for the install directory.
  fs::remove_all(home_);
  std::ofstream(home_) << "not a folder";
  EXPECT_THAT([&] { make_steps().configure_app(); },
              ThrowsMessage<StepError>(StartsWith("Failed to configure application: ")));
}

}  // namespace
}  // namespace velunor::installer
