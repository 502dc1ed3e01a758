// The installation steps and the table that runs them.
//
// Every step takes no argument, works below the install directory and reports failure by
// throwing StepError whose message begins with the step's own prefix; the caller shows that
// message unchanged. Nothing a step did is undone after a failure.
#ifndef INSTALLER_CORE_STEPS_H_
#define INSTALLER_CORE_STEPS_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "installer/core/context.h"

namespace velunor::installer {

class StepError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The four steps, as the window's step table calls them. Implementations may throw only
// StepError (any other failure is a bug of the implementation).
class InstallSteps {
 public:
  virtual ~InstallSteps() = default;
  virtual void create_venv() = 0;
  virtual void install_dependencies() = 0;
  virtual void configure_app() = 0;
  virtual void setup_services() = 0;
};

// One row of the step table; `step` is empty for the last row, which only shows progress.
struct StepRow {
  std::string_view status;
  int percentage;
  void (InstallSteps::*step)();
};

// The rows in the order they run: 20, 40, 60, 80 percent for the four steps, then 100.
const std::vector<StepRow>& step_table();

// The text of the success box for an installation into `install_dir`; its last line is the
// web address, with no line end after it.
std::string success_message(const std::filesystem::path& install_dir);

// Package groups, one install command each, in order.
const std::vector<std::vector<std::string>>& package_groups();
// Pinned versions, one install command each, after the groups.
const std::vector<std::string>& pinned_packages();

// Writes "WARNING: {text}" to standard error: the installer's one logged warning.
void log_warning_to_stderr(const std::string& text);

struct StepOptions {
  // Pause after the environment has been created, before pip is upgraded in it.
  std::chrono::milliseconds venv_pause{1000};
  // Where progress lines and "Warning: " lines go; one flushed write per line.
  std::ostream* out = nullptr;  // nullptr: std::cout
  // The logging facility for the warning of a pip upgrade that could not run at all.
  std::function<void(const std::string&)> log_warning = log_warning_to_stderr;
};

// The real steps. External commands run on the calling thread and block it until they end.
class Steps final : public InstallSteps {
 public:
  explicit Steps(InstallContext context, StepOptions options = {});

  // Removes any old `venv`, builds a new one with the base interpreter (kPreferredPython when
  // it exists, else "python3" from PATH), checks for venv/bin/python3, pauses, then upgrades
  // pip in it (only a failure to run that command at all is logged; nothing else is checked).
  // Throws StepError "Failed to create virtual environment: ...".
  void create_venv() override;

  // Creates the app's folders, upgrades pip/wheel/setuptools, installs each package group and
  // pinned version (a failing command only prints a warning), replaces `tavoxa` with the
  // payload's tree, copies the payload files and makes run.sh and start.sh executable.
  // Throws StepError "Failed to install dependencies: ...".
  void install_dependencies() override;

  // Copies app.py, requirements.txt, .env and replaces the `templates` and `static` trees.
  // Throws StepError "Failed to configure application: ...".
  void configure_app() override;

  // On macOS writes launch.sh, the bundle ~/Applications/Velunor.app and the desktop
  // shortcut; on any other system does nothing. Throws StepError "Failed to setup services: ...".
  void setup_services() override;

  const InstallContext& context() const { return context_; }

 private:
  void print(std::string_view line);

  InstallContext context_;
  StepOptions options_;
};

}  // namespace velunor::installer

#endif  // INSTALLER_CORE_STEPS_H_
