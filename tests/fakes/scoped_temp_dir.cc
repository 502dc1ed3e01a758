/*
 * Creates a uniquely named directory under the system temporary folder with mkdtemp, lets tests
 * write and read files inside it, and deletes the whole tree when the object goes out of scope.
 * read and mode_of are static and work on any path.
 */
#include "fakes/scoped_temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavoxa::testing {

ScopedTempDir::ScopedTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavoxa-test-XXXXXX").string();
  // mkdtemp fills in the trailing XXXXXX in place, which is why the pattern is a mutable string
  // passed through data(). On failure it throws rather than leave path_ empty.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  // Removal errors are swallowed so the destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ScopedTempDir::write(std::string_view name, std::string_view content) const {
  std::filesystem::path file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return file;
}

std::string ScopedTempDir::read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

unsigned ScopedTempDir::mode_of(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(file, ec);
  // A missing file reports 0. Otherwise the mask keeps the setuid, setgid, sticky and rwx bits, so
  // an executable script gives 0755u.
  if (ec) return 0;
  return static_cast<unsigned>(status.permissions()) & 07777;
}

}  // namespace tavoxa::testing
