// A fresh directory under the system's temporary folder, removed with everything in it.
#ifndef TESTS_FAKES_SCOPED_TEMP_DIR_H_
#define TESTS_FAKES_SCOPED_TEMP_DIR_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace tavoxa::testing {

class ScopedTempDir final {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to path()/name (creating parent folders) and returns the full path.
  std::filesystem::path write(std::string_view name, std::string_view content) const;
  // Reads a whole file.
  static std::string read(const std::filesystem::path& file);
  // The permission bits (07777) of `file`, links followed; 0 when it is not there.
  static unsigned mode_of(const std::filesystem::path& file);

 private:
  std::filesystem::path path_;
};

}  // namespace tavoxa::testing

#endif  // TESTS_FAKES_SCOPED_TEMP_DIR_H_
