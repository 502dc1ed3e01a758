// `tavoxa doctor`: what the agent can and cannot do on this machine. The checks that only read
// facts handed to them live here, apart from the gathering, so that tests can feed them.
#ifndef TAVOXA_CLI_DOCTOR_H_
#define TAVOXA_CLI_DOCTOR_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavoxa::cli::doctor {

// One line of the report.
struct Check {
  enum class Verdict {
    kOk,       // there and working
    kMissing,  // needed and not there: the exit status says so
    kNote,     // worth knowing, not needed
  };
  std::string topic;
  Verdict verdict = Verdict::kNote;
  std::string text;
};

// The report: one aligned line per check ("display      ok       X11 on :1, ..."), then a
// last line that names what is missing or says that nothing is.
std::string format_report(const std::vector<Check>& checks);

// True when no check is kMissing.
bool ready(const std::vector<Check>& checks);

using Getenv = std::function<std::optional<std::string>(const std::string& name)>;

// Why a Linux session's display cannot be driven, or nullopt when it looks like X11: a
// Wayland session (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland") is refused, because
// Wayland lets no program move the pointer, press keys or capture the screen for others, not
// even through XWayland; no DISPLAY means no X server to talk to.
std::optional<std::string> linux_display_problem(const Getenv& getenv);

// The Python version ("3.12") that a compiled module was built for, from its file name
// ("_core.cpython-312-darwin.so"); nullopt when the name does not say.
std::optional<std::string> module_python_version(std::string_view file_name);

// "3.12" of "3.12.8".
std::string major_minor(std::string_view version);

}  // namespace tavoxa::cli::doctor

#endif  // TAVOXA_CLI_DOCTOR_H_
