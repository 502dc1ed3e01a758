/*
 * Writes shell scripts that stand in for python3, reads their logs back, and swaps environment
 * variables for a scope. The fake script logs its command line to $FAKE_PYTHON_LOG joined by "|"
 * and fails when its space-joined arguments equal a whole line of $FAKE_PYTHON_FAIL. On "-m venv
 * DIR" it copies itself to DIR/bin/python3, so the interpreter of the created environment is the
 * same fake writing to the same log.
 */
#include "fakes/fake_python.h"

#include <stdlib.h>

#include <fstream>

namespace velunor::installer::testing {

namespace fs = std::filesystem;

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir);
  fs::path file = dir / name;
  // The temporary stream is flushed and closed at the end of this statement, before the
  // permissions change.
  std::ofstream(file) << "#!/bin/sh\n" << body;
  fs::permissions(file, fs::perms(0755));
  return file;
}

fs::path write_fake_python(const fs::path& dir) {
  // ${FAKE_PYTHON_LOG:?} aborts the script when the variable is unset or empty. grep -xF matches
  // the arguments as a fixed string against whole lines only.
  return write_script(dir, "python3", R"(line="$0"
for a in "$@"; do line="$line|$a"; done
printf '%s\n' "$line" >> "${FAKE_PYTHON_LOG:?}"
if [ -n "${FAKE_PYTHON_FAIL:-}" ] && [ -f "$FAKE_PYTHON_FAIL" ] && grep -qxF -e "$*" "$FAKE_PYTHON_FAIL"; then
  echo "failed: $*" >&2
  exit 1
fi
if [ "$1" = "-m" ] && [ "$2" = "venv" ] && [ -z "${FAKE_VENV_NO_PYTHON:-}" ]; then
  mkdir -p "$3/bin" && cp "$0" "$3/bin/python3" && chmod "${FAKE_VENV_PYTHON_MODE:-755}" "$3/bin/python3"
fi
exit 0
)");
}

std::vector<std::string> read_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // The previous value is captured before any change, so the destructor can put it back or unset a
  // variable that did not exist.
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace velunor::installer::testing
