/*
 * Builds the text of the three launchers (launch.sh, the bundle's Info.plist and start script, and
 * the desktop shortcut), plus the quoting helpers that embed an install path in them.
 * double_quoted wraps the paths in the bash lines of launch.sh and the shortcut. The bundle start
 * script nests shell_word inside applescript_string inside single_quoted, so its path passes
 * through three parsers. Each function only returns a new string and writes no file.
 */
#include "installer/core/launchers.h"

namespace velunor::installer {

// Example: /x/a"b$c becomes "/x/a\"b\$c". A space or a single quote needs no escape inside double
// quotes, so it passes through unchanged.
std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so each one closes the span, adds
      // an escaped quote and reopens it. For example, it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string shell_word(std::string_view text) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  };
  // Starting from !empty sends an empty text down the quoted branch, so it becomes '' instead of
  // disappearing as a word.
  bool all_plain = !text.empty();
  for (char c : text) all_plain = all_plain && plain(c);
  // Example: /Users/a/launch.sh stays bare, while /Users/a b/launch.sh becomes '/Users/a
  // b/launch.sh'.
  return all_plain ? std::string(text) : single_quoted(text);
}

// Unlike double_quoted, this leaves $ and ` alone. In the start script they already sit inside
// shell_word's single quotes, because neither is a plain character.
std::string applescript_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string launch_script_text(const std::filesystem::path& install_dir) {
  const std::string dir = install_dir.string();
  std::string text;
  text += "#!/bin/bash\n";
  text += "echo \"Starting Velunor...\"\n";
  text += "cd " + double_quoted(dir) + "\n";
  text += "source " + double_quoted(dir + "/venv/bin/activate") + "\n";
  text += "export FLASK_APP=app.py\n";
  text += "export FLASK_ENV=development\n";
  text += "echo \"Starting Flask server...\"\n";
  // The trailing & backgrounds the server so the script goes on to sleep and open. Both standard
  // output and standard error go to the log.
  text +=
      "python3 -m flask run --port=5001 > " + double_quoted(dir + "/logs/flask.log") + " 2>&1 &\n";
  text += "sleep 2  # Wait for server to start\n";
  text += "open " + std::string(kAppUrl) + "\n";
  return text;
}

std::string info_plist_text() {
  std::string text;
  text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  text += "<plist version=\"1.0\">\n";
  text += "<dict>\n";
  text += "    <key>CFBundleExecutable</key>\n";
  text += "    <string>Velunor</string>\n";
  text += "    <key>CFBundleIdentifier</key>\n";
  text += "    <string>" + std::string(kBundleIdentifier) + "</string>\n";
  text += "    <key>CFBundleName</key>\n";
  text += "    <string>Velunor</string>\n";
  text += "    <key>CFBundlePackageType</key>\n";
  text += "    <string>APPL</string>\n";
  text += "    <key>CFBundleShortVersionString</key>\n";
  text += "    <string>1.0</string>\n";
  text += "    <key>LSMinimumSystemVersion</key>\n";
  text += "    <string>10.10</string>\n";
  text += "</dict>\n";
  text += "</plist>\n";
  return text;
}

std::string bundle_start_script_text(const std::filesystem::path& launch_script) {
  // Three layers: Terminal runs the AppleScript string as a shell command line, so the path is
  // a shell word inside an AppleScript string inside a single-quoted bash argument.
  std::string script = "tell application \"Terminal\" to do script " +
                       applescript_string(shell_word(launch_script.string()));
  std::string text;
  text += "#!/bin/bash\n";
  // single_quoted shields the AppleScript's double quotes and backslashes from bash, which hands
  // the script to osascript as one -e argument. open runs as soon as osascript returns, without
  // the 2-second wait that launch.sh has.
  text += "osascript -e " + single_quoted(script) + "\n";
  text += "open " + std::string(kAppUrl) + "\n";
  return text;
}

std::string desktop_shortcut_text(const std::filesystem::path& executable) {
  // The executable path alone forms the second line, so the shortcut runs it as a command.
  return "#!/bin/bash\n" + double_quoted(executable.string()) + "\n";
}

}  // namespace velunor::installer
