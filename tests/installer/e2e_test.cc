// The real velunor-installer program on its own Xvfb display, driven from outside with xdotool
// the way a user would: press Install, answer the success box, and look at what was installed.

// posix_spawn with a chosen environment, output to a file and an extra descriptor (3) for the
// program under test: more than the agent's Process offers, for this one end-to-end test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_python.h"
#include "fakes/scoped_temp_dir.h"
#include "installer/core/run.h"

extern char** environ;

namespace velunor::installer {
namespace {

namespace fs = std::filesystem;
using tavoxa::testing::ScopedTempDir;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A child started with its own environment; killed and reaped if still running at the end.
class Child final {
 public:
  // stdout and stderr go to `output` (or /dev/null); `pass_fd`, when set, becomes the child's
  // descriptor 3.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const fs::path& output, int pass_fd = -1) {
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = output.empty() ? "/dev/null" : output.string();
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
    start_error_ = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (start_error_ != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int start_error() const { return start_error_; }
  // The exit status once the child has ended within `limit`; nullopt if it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!status_) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      } else if (Clock::now() > end) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int start_error_ = 0;
  std::optional<int> status_;
};

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// An X server of our own: Xvfb picks a free display number and reports it (-displayfd), so this
// never collides with another server on the machine.
class OwnXvfb final {
 public:
  OwnXvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    child_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0",
                                            "1024x768x24", "-nolisten", "tcp", "-noreset"},
                   current_environment(), fs::path(), fds[1]);
    ::close(fds[1]);
    if (child_->start_error() != 0) {
      reason_ = "Xvfb cannot be started: " + std::string(std::strerror(child_->start_error()));
      ::close(fds[0]);
      return;
    }
    std::string number;
    auto end = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < end) {
      pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      ssize_t n = ::read(fds[0], &c, 1);
      if (n <= 0 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
      reason_ = "Xvfb did not report a display";
      return;
    }
    display_ = ":" + number;
  }

  const std::string& display() const { return display_; }
  const std::string& reason() const { return reason_; }

 private:
  std::optional<Child> child_;
  std::string display_;
  std::string reason_;
};

// The id of a visible window with exactly this title, waiting up to `limit` for it.
std::string find_window(const std::string& title, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  do {
    CommandResult r =
        run_command({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    if (r.exit_code == 0 && !r.standard_output.empty()) {
      return r.standard_output.substr(0, r.standard_output.find('\n'));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (Clock::now() < end);
  return "";
}

bool appears_within(const fs::path& file, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!fs::exists(file)) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(InstallerProgram, SaysSoWhenThereIsNoDisplay) {
  CommandResult r = run_command({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                                 "QT_QPA_PLATFORM", VELUNOR_INSTALLER_PROGRAM});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.standard_error, HasSubstr("velunor-installer: no display found."));
}

TEST(InstallerProgram, InstallsFromItsFolderWhenInstallIsClicked) {
  OwnXvfb x;
  if (x.display().empty()) GTEST_SKIP() << x.reason();
  testing::ScopedEnv display("DISPLAY", x.display());

  ScopedTempDir tmp;
  const fs::path dist = tmp.path() / "dist";
  const fs::path home = tmp.path() / "home";
  const fs::path log = tmp.path() / "python.log";
  fs::create_directories(dist / "tavoxa");
  fs::create_directories(dist / "templates");
  fs::create_directories(home);
  fs::copy_file(VELUNOR_INSTALLER_PROGRAM, dist / "velunor-installer");
  std::ofstream(dist / "tavoxa" / "__init__.py") << "agent";
  std::ofstream(dist / "templates" / "index.html") << "<html>";
  std::ofstream(dist / "app.py") << "app";
  testing::write_fake_python(tmp.path() / "bin");

  std::map<std::string, std::string> env = current_environment();
  env.erase("QT_QPA_PLATFORM");
  env.erase("WAYLAND_DISPLAY");
  env["DISPLAY"] = x.display();
  env["HOME"] = home.string();
  env["PATH"] = (tmp.path() / "bin").string() + ":/usr/bin:/bin";
  env["FAKE_PYTHON_LOG"] = log.string();
  Child installer({(dist / "velunor-installer").string()}, env, tmp.path() / "output.txt");
  ASSERT_EQ(installer.start_error(), 0);

  const std::string window = find_window("Velunor Installer", std::chrono::seconds(20));
  ASSERT_FALSE(window.empty()) << ScopedTempDir::read(tmp.path() / "output.txt");
  const fs::path lock = home / "Applications" / "Velunor" / ".installer.lock";
  EXPECT_TRUE(fs::exists(lock));

  // The button's height depends on the fonts: try its usual place first, then walk down the
  // window's middle until a click starts the installation.
  std::vector<int> rows = {169};
  for (int y = 120; y < 300; y += 8) rows.push_back(y);
  bool started = false;
  for (int y : rows) {
    run_command(
        {"xdotool", "mousemove", "--window", window, "200", std::to_string(y), "click", "1"});
    if ((started = appears_within(log, std::chrono::milliseconds(700)))) break;
  }
  ASSERT_TRUE(started) << "no click on Install started the installation";

  const std::string box = find_window("Success", std::chrono::seconds(30));
  ASSERT_FALSE(box.empty()) << ScopedTempDir::read(tmp.path() / "output.txt");
  run_command({"xdotool", "windowfocus", "--sync", box, "key", "Return"});
  EXPECT_EQ(installer.wait(std::chrono::seconds(20)), 0);

  const fs::path dir = home / "Applications" / "Velunor";
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_TRUE(fs::exists(dir / "venv" / "bin" / "python3"));
  EXPECT_EQ(ScopedTempDir::read(dir / "tavoxa" / "__init__.py"), "agent");
  EXPECT_EQ(ScopedTempDir::read(dir / "templates" / "index.html"), "<html>");
  EXPECT_EQ(ScopedTempDir::read(dir / "app.py"), "app");
  for (const char* folder : {"client_app", "logs", "routes", "screenshots", "static", "uploads"}) {
    EXPECT_TRUE(fs::is_directory(dir / folder)) << folder;
  }
  // No launchers away from macOS.
  EXPECT_FALSE(fs::exists(dir / "launch.sh"));
  EXPECT_FALSE(fs::exists(home / "Applications" / "Velunor.app"));
  EXPECT_EQ(testing::read_lines(log).size(), 13u);
  EXPECT_THAT(ScopedTempDir::read(tmp.path() / "output.txt"),
              HasSubstr("Installing flask, python-dotenv, requests, PyJWT, Flask-Limiter...\n"));
}

}  // namespace
}  // namespace velunor::installer
