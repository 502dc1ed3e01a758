/*
 * Implements the four installation steps that the step table calls, together with the message text
 * and the package lists they use. Each step builds paths below the context's install directory,
 * runs external commands through run_command and copies payload files from resource_dir. Any
 * exception is wrapped in a StepError carrying that step's prefix. install_dependencies runs pip
 * as venv/bin/python3, so create_venv must come first. Progress and non-fatal warnings go through
 * print or the log_warning option, and a failed package install only warns.
 */
#include "installer/core/steps.h"

#include <iostream>
#include <thread>

#include "installer/core/files.h"
#include "installer/core/launchers.h"
#include "installer/core/run.h"

namespace velunor::installer {
namespace {

namespace fs = std::filesystem;

// rwxr-xr-x, for the scripts and launchers that are run directly.
constexpr unsigned kExecutableMode = 0755;
// Owner-only access, applied to the logs folder.
constexpr unsigned kPrivateFolderMode = 0700;

// A command that ran and exited with a status other than 0, carrying its standard error.
class CommandFailed : public std::runtime_error {
 public:
  // Example: {python3, -m, venv, /x/venv} exiting 1 gives 'python3 -m venv /x/venv' exited with
  // status 1: followed by its standard error. A death by signal shows as a negative status.
  CommandFailed(const std::vector<std::string>& argv, const CommandResult& result)
      : std::runtime_error("'" + command_text(argv) + "' exited with status " +
                           std::to_string(result.exit_code) + ": " + result.standard_error) {}
};

// Turns a non-zero exit into CommandFailed. A program that cannot start at all still throws
// run_command's std::system_error.
void run_checked(const std::vector<std::string>& argv) {
  CommandResult result = run_command(argv);
  if (result.exit_code != 0) throw CommandFailed(argv, result);
}

// Example: /x/venv/bin/python3 with {"--upgrade", "pip"} gives /x/venv/bin/python3 -m pip install
// --upgrade pip.
std::vector<std::string> pip_install(const fs::path& python, std::vector<std::string> args) {
  std::vector<std::string> argv = {python.string(), "-m", "pip", "install"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Example: {"flask", "rich"} with quote ' gives 'flask', 'rich', and with an empty quote gives
// flask, rich. No names give an empty text.
std::string joined(const std::vector<std::string>& names, std::string_view quote) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += std::string(quote) + name + std::string(quote);
  }
  return text;
}

// True for a dangling symbolic link, which fs::exists on the path would report as absent. An error
// while reading the status counts as absent.
bool exists_no_follow(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

void copy_files_if_present(const fs::path& from_dir, const fs::path& to_dir,
                           std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // fs::exists follows links, so a missing or dangling source is skipped silently. An existing
    // target is replaced.
    if (fs::exists(from_dir / name)) copy_file_with_metadata(from_dir / name, to_dir / name);
  }
}

// The whole tree is replaced, so files that only the old copy had are gone afterwards.
void replace_tree_if_present(const fs::path& from_dir, const fs::path& to_dir, const char* name) {
  if (!fs::exists(from_dir / name)) return;
  // copy_tree refuses an existing target, so the old entry, even a dangling link, is removed
  // first.
  if (exists_no_follow(to_dir / name)) fs::remove_all(to_dir / name);
  copy_tree(from_dir / name, to_dir / name);
}

}  // namespace

const std::vector<StepRow>& step_table() {
  // Members are called in row order. The last row has no step and only moves progress to 100.
  static const std::vector<StepRow> rows = {
      {"Creating virtual environment...", 20, &InstallSteps::create_venv},
      {"Installing dependencies...", 40, &InstallSteps::install_dependencies},
      {"Configuring application...", 60, &InstallSteps::configure_app},
      {"Setting up services...", 80, &InstallSteps::setup_services},
      {"Finalizing installation...", 100, nullptr},
  };
  return rows;
}

std::string success_message(const fs::path& install_dir) {
  return "Velunor has been installed successfully!\n"
         "\n"
         "Installation Directory:\n" +
         install_dir.string() +
         "\n"
         "\n"
         "You can start the application by:\n"
         "1. Double-clicking 'Velunor' in Applications\n"
         "2. Using the Desktop shortcut\n"
         "3. Running launch.sh in the installation directory\n"
         "\n"
         "The web interface will be available at:\n" +
         std::string(kAppUrl);
}

const std::vector<std::vector<std::string>>& package_groups() {
  static const std::vector<std::vector<std::string>> groups = {
      {"flask", "python-dotenv", "requests", "PyJWT", "Flask-Limiter"},
      {"PyAutoGUI", "pyttsx3", "psutil", "pillow"},
      {"pyobjc-core", "pyobjc"},
      {"anthropic", "google-auth"},
      {"aiohttp", "httpx", "websockets", "gunicorn"},
      {"solana", "solana-sdk", "solders", "base58", "construct", "based58"},
      {"boto3", "tqdm", "rich", "pydantic"},
  };
  return groups;
}

// Installed one at a time after the groups, so pip moves these packages to the pinned versions
// whatever version the group install chose.
const std::vector<std::string>& pinned_packages() {
  static const std::vector<std::string> pinned = {"solana==0.35.0", "solana-sdk==0.25.6",
                                                  "solders==0.21.0"};
  return pinned;
}

void log_warning_to_stderr(const std::string& text) {
  std::cerr << "WARNING: " << text << std::endl;
}

Steps::Steps(InstallContext context, StepOptions options)
    : context_(std::move(context)), options_(std::move(options)) {}

void Steps::print(std::string_view line) {
  std::ostream& out = options_.out != nullptr ? *options_.out : std::cout;
  // Flushed at once: the next command may hold the thread for minutes.
  out << line << std::endl;
}

void Steps::create_venv() {
  const fs::path venv = context_.install_dir() / "venv";
  const fs::path python = venv / "bin" / "python3";
  try {
    // Checking without following links also clears a dangling venv link, so venv always builds a
    // fresh tree.
    if (exists_no_follow(venv)) fs::remove_all(venv);
    // The preferred interpreter is used only when its path exists. Otherwise the bare name is
    // looked up on PATH.
    std::string base = fs::exists(context_.preferred_python) ? context_.preferred_python.string()
                                                             : std::string("python3");
    run_checked({base, "-m", "venv", venv.string()});
    // Later commands run venv/bin/python3 directly, so a missing interpreter fails this step
    // instead of the next.
    if (!fs::exists(python)) {
      throw std::runtime_error("Python executable not found at " + python.string());
    }
    std::this_thread::sleep_for(options_.venv_pause);
  } catch (const std::exception& e) {
    // CommandFailed, system_error and the missing-interpreter error all end here, so the message
    // is the prefix followed by the inner what().
    throw StepError(std::string("Failed to create virtual environment: ") + e.what());
  }
  try {
    // Its exit status does not matter: an old pip still installs the packages.
    run_command(pip_install(python, {"--upgrade", "pip"}));
  } catch (const std::exception& e) {
    // Only a failure to start pip reaches this handler. An empty log_warning drops the warning.
    if (options_.log_warning)
      options_.log_warning(std::string("Failed to upgrade pip: ") + e.what());
  }
}

void Steps::install_dependencies() {
  const fs::path dir = context_.install_dir();
  const fs::path python = dir / "venv" / "bin" / "python3";
  try {
    // Made before any pip command, so these folders exist even when every install fails.
    for (const char* folder : {"client_app", "tavoxa", "logs", "routes", "screenshots", "static",
                               "templates", "uploads"}) {
      fs::create_directories(dir / folder);
    }
    // The front end's log may name what the agent did: for the owner's eyes only.
    set_mode(dir / "logs", kPrivateFolderMode);

    // A non-zero status only prints a warning. A missing interpreter still throws and aborts the
    // step.
    CommandResult upgrade =
        run_command(pip_install(python, {"--upgrade", "pip", "wheel", "setuptools"}));
    if (upgrade.exit_code != 0) print("Warning: Failed to upgrade pip: " + upgrade.standard_error);

    // One command per group, so a failing group does not stop the groups after it.
    for (const std::vector<std::string>& group : package_groups()) {
      print("Installing " + joined(group, "") + "...");
      CommandResult result = run_command(pip_install(python, group));
      if (result.exit_code != 0) {
        print("Warning: Failed to install group [" + joined(group, "'") +
              "]: " + result.standard_error);
      }
    }
    for (const std::string& package : pinned_packages()) {
      CommandResult result = run_command(pip_install(python, {package}));
      if (result.exit_code != 0) {
        print("Warning: Failed to install " + package + ": " + result.standard_error);
      }
    }

    const fs::path& resources = context_.resource_dir;
    // Replaces the tavoxa folder created above with the payload's tree, so files that only the old
    // copy had are gone. Without a payload tree, the empty folder stays.
    replace_tree_if_present(resources, dir, "tavoxa");
    copy_files_if_present(resources, dir,
                          {"app.py", "main.py", "requirements.txt", ".env", "run.sh", "start.sh",
                           "wsgi.py", "generate_secret.py", "sessions.py", "store.py",
                           "guard.py"});
    // Checked on the target, so only scripts the payload provided get mode 0755.
    for (const char* script : {"run.sh", "start.sh"}) {
      if (fs::exists(dir / script)) set_mode(dir / script, kExecutableMode);
    }
  } catch (const std::exception& e) {
    throw StepError(std::string("Failed to install dependencies: ") + e.what());
  }
}

void Steps::configure_app() {
  const fs::path dir = context_.install_dir();
  try {
    // Does nothing when dir already exists. On a fresh path it lets the copies below succeed.
    fs::create_directories(dir);
    const fs::path& resources = context_.resource_dir;
    // install_dependencies already copied these three files. This copy overwrites them again from
    // the payload.
    copy_files_if_present(resources, dir, {"app.py", "requirements.txt", ".env"});
    replace_tree_if_present(resources, dir, "templates");
    replace_tree_if_present(resources, dir, "static");
  } catch (const std::exception& e) {
    throw StepError(std::string("Failed to configure application: ") + e.what());
  }
}

void Steps::setup_services() {
  // An exact comparison, so any other system name, including an empty one, skips the step without
  // error.
  if (context_.system_name != "Darwin") return;
  const fs::path dir = context_.install_dir();
  const fs::path bundle = context_.home / "Applications" / "Velunor.app";
  const fs::path launch_script = dir / "launch.sh";
  const fs::path executable = bundle / "Contents" / "MacOS" / "Velunor";
  try {
    // The bundle script only embeds launch.sh's path as text, so writing launch.sh here is what
    // makes that path valid.
    write_text_file(launch_script, launch_script_text(dir), kExecutableMode);
    fs::create_directories(context_.home / "Applications");
    fs::create_directories(bundle / "Contents" / "MacOS");
    write_text_file(bundle / "Contents" / "Info.plist", info_plist_text());
    // The desktop shortcut below embeds this path, so both point at the same bundle.
    write_text_file(executable, bundle_start_script_text(launch_script), kExecutableMode);
    // The desktop folder belongs to the system; without one the shortcut cannot be placed.
    write_text_file(context_.home / "Desktop" / "Velunor.command",
                    desktop_shortcut_text(executable), kExecutableMode);
  } catch (const std::exception& e) {
    throw StepError(std::string("Failed to setup services: ") + e.what());
  }
}

}  // namespace velunor::installer
