// A stand-in for python3 and for the interpreter of the environment it "creates": it records
// each command line and fails on demand, so the steps can run without Python or a network.
#ifndef TAVOXA_TESTS_FAKES_FAKE_PYTHON_H_
#define TAVOXA_TESTS_FAKES_FAKE_PYTHON_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velunor::installer::testing {

// Writes the fake as `dir`/python3 (mode 0755) and returns its path. The fake:
// - appends "$0|arg1|arg2|..." as one line to $FAKE_PYTHON_LOG;
// - when the arguments joined by spaces equal a line of the file $FAKE_PYTHON_FAIL, writes
//   "failed: {arguments}" to standard error and exits 1;
// - for "-m venv DIR" copies itself to DIR/bin/python3 with mode $FAKE_VENV_PYTHON_MODE
//   (default 755), unless $FAKE_VENV_NO_PYTHON is set.
std::filesystem::path write_fake_python(const std::filesystem::path& dir);

// Writes an executable shell script `dir`/`name` with `body` after the #! line.
std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name,
                                   const std::string& body);

// The lines of a text file (empty when the file does not exist).
std::vector<std::string> read_lines(const std::filesystem::path& file);

// Sets an environment variable for the life of the object; restores the old value after.
class ScopedEnv final {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace velunor::installer::testing

#endif  // TAVOXA_TESTS_FAKES_FAKE_PYTHON_H_
