// The texts of the three launchers and the quoting that keeps any install path working in
// them (spaces, quotes, $ and backquotes included). For an ordinary path (letters, digits and
// _@%+=:,./-) every path appears exactly as given, between the plain double quotes of each line.
#ifndef INSTALLER_CORE_LAUNCHERS_H_
#define INSTALLER_CORE_LAUNCHERS_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace velunor::installer {

// Where the installed web front end answers.
inline constexpr std::string_view kAppUrl = "http://127.0.0.1:5001/";

// The bundle identifier written into Info.plist.
inline constexpr std::string_view kBundleIdentifier = "com.velunor.app";

// `text` as one bash word between double quotes: \ " $ ` are escaped with a backslash; spaces,
// single quotes and every other character stand as they are.
std::string double_quoted(std::string_view text);

// `text` as one word for a POSIX shell command line: unchanged when it holds only characters
// that no shell treats specially, otherwise between single quotes (a quote inside as '\'').
std::string shell_word(std::string_view text);

// `text` as an AppleScript string literal: between double quotes, with \ and " escaped.
std::string applescript_string(std::string_view text);

// `text` as one bash word between single quotes (a quote inside as '\'').
std::string single_quoted(std::string_view text);

// launch.sh: enters the install directory, activates its environment, starts the web front end
// in the background with its output in logs/flask.log, waits 2 seconds and opens the page.
std::string launch_script_text(const std::filesystem::path& install_dir);

// Contents/Info.plist of the application bundle.
std::string info_plist_text();

// Contents/MacOS/Velunor: has Terminal run `launch_script`, then opens the page at once.
std::string bundle_start_script_text(const std::filesystem::path& launch_script);

// ~/Desktop/Velunor.command: runs the bundle start script at `executable`.
std::string desktop_shortcut_text(const std::filesystem::path& executable);

}  // namespace velunor::installer

#endif  // INSTALLER_CORE_LAUNCHERS_H_
