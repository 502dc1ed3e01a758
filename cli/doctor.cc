/*
 * Builds the `tavoxa doctor` report. doctor_command parses its flags, then gathers one Check after
 * another in report order: system, display, permissions, speech, credentials and Python. Each
 * check reads from the platform layer, the environment, the file system or a child interpreter.
 * The list then goes to format_report for the text and to ready for the exit status. Only a
 * kMissing verdict makes the status 1, while kNote lines inform without failing. The gathering
 * helpers catch their own exceptions and turn them into verdicts, so one failing probe does not
 * cut the report short.
 */
#include "doctor.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <thread>

#include "commands.h"
#include "tavoxa/client/aws_config.h"
#include "tavoxa/client/google_auth.h"
#include "tavoxa/platform/desktop.h"
#include "tavoxa/platform/fd.h"
#include "tavoxa/platform/permissions.h"
#include "tavoxa/platform/process.h"
#include "tavoxa/platform/speech.h"
#include "tavoxa/platform/system.h"
#include "tavoxa/tools/computer.h"

namespace fs = std::filesystem;

namespace tavoxa::cli::doctor {
namespace {

// Maps a verdict to its report word. kNote leaves the switch and shares the fallback return, so
// any value outside the three cases also reads "note".
std::string_view verdict_word(Check::Verdict verdict) {
  switch (verdict) {
    case Check::Verdict::kOk:
      return "ok";
    case Check::Verdict::kMissing:
      return "missing";
    case Check::Verdict::kNote:
      break;
  }
  return "note";
}

}  // namespace

std::string format_report(const std::vector<Check>& checks) {
  // Pads every topic to the longest one plus two spaces, and every verdict to nine columns, since
  // the longest word, "missing", has seven. With topics "display" and "credentials" the topic
  // column is 13 wide.
  size_t width = 0;
  for (const Check& check : checks) width = std::max(width, check.topic.size());
  std::ostringstream out;
  // Topics are collected in report order so the last line names each missing one, e.g. "Missing:
  // display, credentials.".
  std::vector<std::string> missing;
  for (const Check& check : checks) {
    out << std::left << std::setw(static_cast<int>(width) + 2) << check.topic << std::setw(9)
        << verdict_word(check.verdict) << check.text << '\n';
    if (check.verdict == Check::Verdict::kMissing) missing.push_back(check.topic);
  }
  if (missing.empty()) {
    out << "Everything the agent needs is here.\n";
  } else {
    out << "Missing: ";
    for (size_t i = 0; i < missing.size(); ++i) out << (i > 0 ? ", " : "") << missing[i];
    out << ".\n";
  }
  return out.str();
}

bool ready(const std::vector<Check>& checks) {
  return std::none_of(checks.begin(), checks.end(),
                      [](const Check& check) { return check.verdict == Check::Verdict::kMissing; });
}

std::optional<std::string> linux_display_problem(const Getenv& getenv) {
  // An empty variable counts as unset, the same as an absent one.
  auto set = [&](const char* name) {
    std::optional<std::string> value = getenv(name);
    return value && !value->empty();
  };
  const std::optional<std::string> session = getenv("XDG_SESSION_TYPE");
  // Checked before DISPLAY, so a Wayland session that also sets DISPLAY for XWayland is still
  // refused.
  if (set("WAYLAND_DISPLAY") || (session && *session == "wayland")) {
    return std::string(
        "this is a Wayland session, which lets no program move the pointer, press keys or "
        "capture the screen for other programs (XWayland reaches only X11 windows); log in "
        "to an X11 session (\"on Xorg\" at the login screen) or run the agent under Xvfb");
  }
  if (!set("DISPLAY")) {
    return std::string(
        "no X display (DISPLAY is not set); run the agent in an X11 session or under Xvfb");
  }
  return std::nullopt;
}

std::optional<std::string> module_python_version(std::string_view file_name) {
  constexpr std::string_view kTag = ".cpython-";
  const size_t at = file_name.find(kTag);
  if (at == std::string_view::npos) return std::nullopt;
  // Scans the digits right after the tag. For "_core.cpython-312-darwin.so" they are "312", giving
  // "3" + "." + "12" = "3.12"; the first digit is always taken as the major version.
  size_t end = at + kTag.size();
  while (end < file_name.size() && std::isdigit(static_cast<unsigned char>(file_name[end]))) ++end;
  const std::string_view digits = file_name.substr(at + kTag.size(), end - at - kTag.size());
  // A single digit or none ("cpython-3", "cpython-") cannot be split into major and minor.
  if (digits.size() < 2) return std::nullopt;
  return std::string(digits.substr(0, 1)) + "." + std::string(digits.substr(1));
}

std::string major_minor(std::string_view version) {
  const size_t first = version.find('.');
  if (first == std::string_view::npos) return std::string(version);
  // Cuts at the second dot, and with no second dot substr takes everything: "3.12.8" gives "3.12",
  // "3.12" stays "3.12" and "3" stays "3".
  const size_t second = version.find('.', first + 1);
  return std::string(version.substr(0, second));
}

namespace {

using Verdict = Check::Verdict;

// Adapts std::getenv to the Getenv type, keeping unset (nullopt) apart from set-but-empty.
std::optional<std::string> process_getenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Unlike process_getenv, an empty value counts as unset here.
bool is_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Four significant digits in the stream's default format, so a scale of 0.666666 prints as
// "0.6667" and 2 prints as "2".
std::string number(double value) {
  std::ostringstream out;
  out << std::setprecision(4) << value;
  return out.str();
}

// The display, its size and how the model sees it.
Check display_check(const std::string& system, const std::string& display_name) {
  // `system` arrives lowercased from doctor_command, so it is compared against lowercase names.
  const bool macos = system == "darwin";
  if (system == "linux") {
    if (std::optional<std::string> problem = linux_display_problem(process_getenv)) {
      return {"display", Verdict::kMissing, "refused: " + *problem};
    }
  }
  // Any exception from the platform, such as an unreachable display, becomes a kMissing line
  // carrying its message, and the tool's sizes are then not read.
  try {
    // Asked directly first: the tool falls back to 1024 x 768 without saying why.
    platform::make_default_desktop()->screen_size();
  } catch (const std::exception& e) {
    return {"display", Verdict::kMissing, e.what()};
  }
  // Built only after the direct probe succeeded, so its sizes are not the silent fallback ones.
  const ComputerTool tool;
  const std::string unit = macos ? "points" : "pixels";
  std::string text = macos ? "macOS main display" : "X11 on " + display_name;
  text += ", screen " + std::to_string(tool.width()) + " x " + std::to_string(tool.height()) + " " +
          unit + ", shown to the model as " + std::to_string(tool.target_width()) + " x " +
          std::to_string(tool.target_height()) + " (scale " + number(tool.scale_factor()) + ")";
  return {"display", Verdict::kOk, text};
}

// The permissions the desktop asks for (none on X11).
std::vector<Check> permission_checks(bool request) {
  std::vector<Check> checks;
  // One desktop object serves the queries and any requests, so the re-read after a request asks
  // the same object.
  std::unique_ptr<platform::DesktopAutomation> desktop = platform::make_default_desktop();
  for (platform::Permission which :
       {platform::Permission::kScreenRecording, platform::Permission::kAccessibility}) {
    platform::PermissionState state = desktop->permission(which);
    // Permissions that do not apply on this desktop (all of them on X11) produce no line at all.
    if (!state.applies) continue;
    // With --request-permissions, only a permission not yet granted is requested. Its state is
    // then read again, so the line reflects any change the request made.
    if (!state.granted && request) {
      desktop->request_permission(which);
      state = desktop->permission(which);
    }
    // The topic is the permission's display name lowercased, to match the other topics.
    const std::string topic = lower(std::string(platform::permission_name(which)));
    if (state.granted) {
      // The holder, when the platform names one, is appended as "granted to <holder>"; an empty
      // holder leaves just "granted".
      checks.push_back(
          {topic, Verdict::kOk, "granted" + (state.holder.empty() ? "" : " to " + state.holder)});
    } else {
      // The address opens the pane: `open "x-apple.systempreferences:..."`.
      checks.push_back({topic, Verdict::kMissing,
                        platform::missing_permission_message(which, state.holder) + " (" +
                            std::string(platform::permission_settings_url(which)) + ")"});
    }
  }
  return checks;
}

// A program's full path on PATH, or empty.
std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  // With PATH unset, only /usr/bin and /bin are searched.
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Empty PATH entries are skipped, so the current directory is never searched.
    if (dir.empty()) continue;
    std::error_code ec;
    const fs::path candidate = fs::path(dir) / program;
    // fs::status follows symbolic links. An error such as no such file or no access just moves on
    // to the next directory.
    const fs::file_status status = fs::status(candidate, ec);
    // A match needs a regular file with the others-execute bit set; the owner and group bits are
    // not consulted.
    if (!ec && fs::is_regular_file(status) &&
        (status.permissions() & fs::perms::others_exec) != fs::perms::none) {
      return candidate.string();
    }
  }
  return {};
}

Check speech_check(const std::string& system_name) {
  // Asks for the command that would speak an empty text, only to learn the program's name,
  // command[0].
  const std::vector<std::string> command = platform::speech_command(system_name, "");
  // Every outcome here is kOk or kNote, never kMissing, so speech never changes the exit status.
  if (command.empty()) return {"speech", Verdict::kNote, "no speech program on this system"};
  const std::string found = find_on_path(command[0]);
  if (found.empty()) {
    return {"speech", Verdict::kNote,
            command[0] + " is not on PATH: results are not read aloud (optional)"};
  }
  return {"speech", Verdict::kOk, command[0] + " (" + found + ")"};
}

// Which providers have what they need. Names of variables and files only, never values.
Check credentials_check() {
  std::vector<std::string> found;
  if (is_set("ANTHROPIC_API_KEY")) found.push_back("anthropic (ANTHROPIC_API_KEY)");
  const client::ClientSettings settings;
  // find_aws_credentials signals "none" by throwing, and the empty catch means bedrock is simply
  // not listed. The text names the variables when AWS_ACCESS_KEY_ID is set, otherwise the profile.
  try {
    client::find_aws_credentials(settings);
    found.push_back(is_set("AWS_ACCESS_KEY_ID")
                        ? "bedrock (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY)"
                        : "bedrock (profile " + client::aws_profile(settings) +
                              " in the AWS credentials or config file)");
  } catch (const std::exception&) {
  }
  try {
    const client::GoogleCredentials adc = client::find_application_default_credentials(settings);
    // Vertex needs a region and a project, the project coming from ANTHROPIC_VERTEX_PROJECT_ID or
    // the credentials file. Credentials found without both are left out silently.
    if (is_set("CLOUD_ML_REGION") && (is_set("ANTHROPIC_VERTEX_PROJECT_ID") || adc.project_id)) {
      found.push_back("vertex (CLOUD_ML_REGION, Application Default Credentials in " + adc.path +
                      ")");
    }
  } catch (const std::exception&) {
  }
  if (found.empty()) {
    return {"credentials", Verdict::kMissing,
            "none found: export ANTHROPIC_API_KEY (or enter the key in the web page's "
            "Settings), or set up AWS credentials (bedrock) or Google Application Default "
            "Credentials with CLOUD_ML_REGION and ANTHROPIC_VERTEX_PROJECT_ID (vertex)"};
  }
  std::string text;
  // Joins the providers with "; ", so two found give "anthropic (...); bedrock (...)".
  for (const std::string& item : found) text += (text.empty() ? "" : "; ") + item;
  return {"credentials", Verdict::kOk, text};
}

struct RunResult {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs a program to its end (at most `limit`), keeping up to 64 KB of each output stream.
// Throws std::system_error when it cannot be started.
RunResult run_program(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  platform::Process child = platform::Process::spawn({.argv = argv,
                                                      .search_path = false,
                                                      .stdin_mode = platform::Stdio::kNull,
                                                      .stdout_mode = platform::Stdio::kPipe,
                                                      .stderr_mode = platform::Stdio::kPipe});
  // Reads to end of file but keeps only the first 64 KB. The appended length shrinks to 65536
  // minus what is held: at 65000 bytes held, 536 of a 4096-byte chunk are kept, then zero. Reading
  // goes on regardless, so the child never blocks on a full pipe.
  auto drain = [](platform::UniqueFd& fd, std::string& into) {
    char chunk[4096];
    while (size_t n = platform::read_some(fd.get(), chunk, sizeof chunk)) {
      into.append(chunk, std::min(n, 65536 - std::min<size_t>(into.size(), 65536)));
    }
  };
  RunResult result;
  // One thread per pipe, so a child filling stderr while stdout is being read, or the reverse,
  // cannot stall both.
  std::thread err_reader([&] { drain(child.stderr_fd(), result.err); });
  std::thread out_reader([&] { drain(child.stdout_fd(), result.out); });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<int> status;
  // Polls every 20 ms until the child exits or the deadline passes.
  while (!(status = child.try_wait()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Past the deadline the child is killed and reaped, so status always holds a value below.
  if (!status) {
    child.kill(SIGKILL);
    status = child.wait();
  }
  // Joined after the child has been reaped; each reader returns at end of file on its pipe.
  out_reader.join();
  err_reader.join();
  result.status = *status;
  return result;
}

// Trailing whitespace, newlines included, is dropped first. So "3.12.8\n" gives "3.12.8", and a
// text ending in blank lines yields its last non-blank line.
std::string last_line(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) {
    trimmed.pop_back();
  }
  const size_t newline = trimmed.rfind('\n');
  return newline == std::string::npos ? trimmed : trimmed.substr(newline + 1);
}

// Whether `interpreter` imports the tavoxa package in `package_dir`, and is the Python that
// the compiled module there was built for.
Check python_check(const std::string& topic, const fs::path& package_dir,
                   const std::string& interpreter) {
  std::string module;
  std::error_code ec;
  // An unreadable or absent directory sets ec and yields no entries, which ends in the kMissing
  // below.
  for (const fs::directory_entry& entry : fs::directory_iterator(package_dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Any _core.*.so or _core.*.pyd counts. With several, the last one the iteration meets is
    // kept, and directory order is unspecified.
    if (name.starts_with("_core.") && (name.ends_with(".so") || name.ends_with(".pyd"))) {
      module = name;
    }
  }
  if (module.empty()) {
    return {topic, Verdict::kMissing, "no compiled module tavoxa._core in " + package_dir.string()};
  }
  const std::optional<std::string> built_for = module_python_version(module);
  const std::string what = "tavoxa._core (" + package_dir.string() + ") built for Python " +
                           built_for.value_or("(unknown)");
  RunResult run;
  try {
    // The script prints the version, flushed, before the import, so the version reaches stdout
    // even when the import fails. The package's parent directory goes first on sys.path so `import
    // tavoxa` finds this copy.
    run = run_program({interpreter, "-c",
                       "import sys; sys.path.insert(0, sys.argv[1]); "
                       "print('%d.%d.%d' % sys.version_info[:3], flush=True); import tavoxa",
                       package_dir.parent_path().string()},
                      std::chrono::seconds(60));
  } catch (const std::exception& e) {
    return {topic, Verdict::kMissing, what + "; cannot run " + interpreter + ": " + e.what()};
  }
  const std::string version = last_line(run.out);
  // A version mismatch is reported ahead of the exit status. For example, built for "3.12" but
  // running "3.11.4" gives "3.11", which differs from "3.12". With an unknown build version or no
  // printed version, the comparison is skipped.
  if (built_for && !version.empty() && major_minor(version) != *built_for) {
    return {topic, Verdict::kMissing,
            what + ", but " + interpreter + " is Python " + version +
                ": configure the build with -DPython3_EXECUTABLE= that interpreter's path"};
  }
  // A nonzero status, including one caused by the kill at the 60-second limit, counts as a failed
  // import; the line quotes the last stderr line.
  if (run.status != 0) {
    return {topic, Verdict::kMissing,
            what + "; " + interpreter + " cannot import it: " + last_line(run.err)};
  }
  return {topic, Verdict::kOk, what + "; " + interpreter + " (" + version + ") imports it"};
}

std::vector<Check> python_checks(const std::string& home) {
  std::vector<Check> checks;
  // The installed copy is looked for under the home directory's Applications folder, with the
  // python3 of its own venv beside it.
  const fs::path installed = fs::path(home) / "Applications" / "Velunor";
  std::error_code ec;
  // An empty home skips this check, since the path would otherwise be relative to the working
  // directory.
  if (!home.empty() && fs::is_directory(installed / "tavoxa", ec)) {
    checks.push_back(python_check("python (installed)", installed / "tavoxa",
                                  (installed / "venv" / "bin" / "python3").string()));
  }
#if defined(TAVOXA_BUILD_PYTHON_PACKAGE) && defined(TAVOXA_BUILD_PYTHON_INTERPRETER)
  // The build's package and interpreter paths are fixed at compile time, and both macros must be
  // defined for this check to exist.
  if (fs::is_directory(TAVOXA_BUILD_PYTHON_PACKAGE, ec)) {
    checks.push_back(python_check("python (build)", TAVOXA_BUILD_PYTHON_PACKAGE,
                                  TAVOXA_BUILD_PYTHON_INTERPRETER));
  }
#endif
  // Without either copy the result is a kNote, not kMissing, so a machine without the Python
  // package can still report ready.
  if (checks.empty()) {
    checks.push_back({"python", Verdict::kNote,
                      "no tavoxa package: Velunor is not installed in " + installed.string() +
                          " and this build has no Python module (the web page needs one, the "
                          "tavoxa command does not)"});
  }
  return checks;
}

}  // namespace
}  // namespace tavoxa::cli::doctor

namespace tavoxa::cli {

int doctor_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool request = false;
  // Arguments are taken in order. An unknown one before --help exits with 2, while --help before
  // it prints the usage and exits with 0.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      out << "usage: tavoxa doctor [--request-permissions]\n"
             "\n"
             "Prints what the agent can and cannot do on this machine: the display, the macOS\n"
             "permissions, speech, the model-service credentials it finds (names only) and\n"
             "the Python module. Exit status 0 when everything needed is there, 1 otherwise.\n"
             "\n"
             "  --request-permissions   on macOS, ask the system to show its prompts for the\n"
             "                          Screen Recording and Accessibility permissions\n";
      return 0;
    }
    if (arg == "--request-permissions") {
      request = true;
    } else {
      err << "tavoxa doctor: unknown argument '" << arg << "' (see tavoxa doctor --help)\n";
      return 2;
    }
  }
  using doctor::Check;
  const std::unique_ptr<platform::SystemInfo> system = platform::make_default_system_info();
  // The raw name feeds the "system" line and speech_check, while display_check gets it lowercased.
  const std::string name = system->system_name();
  std::vector<Check> checks;
  checks.push_back({"system", Check::Verdict::kNote, name + " " + system->machine()});
  // An unset DISPLAY becomes an empty name. On Linux, linux_display_problem has already refused
  // that case before the name is used.
  const char* display = std::getenv("DISPLAY");
  checks.push_back(doctor::display_check(doctor::lower(name), display != nullptr ? display : ""));
  for (Check& check : doctor::permission_checks(request)) checks.push_back(std::move(check));
  checks.push_back(doctor::speech_check(name));
  checks.push_back(doctor::credentials_check());
  for (Check& check : doctor::python_checks(system->home())) checks.push_back(std::move(check));
  // Flushed so the whole report is out before the exit status reaches the caller.
  out << doctor::format_report(checks) << std::flush;
  return doctor::ready(checks) ? 0 : 1;
}

}  // namespace tavoxa::cli
