#include "installer/core/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "installer/core/os.h"

namespace velunor::installer {
namespace {

std::filesystem::filesystem_error fs_error(int code, const char* what,
                                           const std::filesystem::path& path) {
  return std::filesystem::filesystem_error(what, path,
                                           std::error_code(code, std::generic_category()));
}

std::array<timespec, 2> times_of(const struct stat& st) {
#if defined(__APPLE__)
  return {st.st_atimespec, st.st_mtimespec};
#else
  return {st.st_atim, st.st_mtim};
#endif
}

void copy_contents(int in, int out, const std::filesystem::path& from) {
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fs_error(errno, "cannot read", from);
    if (n == 0) return;
    write_all(out, std::string_view(buffer, static_cast<size_t>(n)), from.string());
  }
}

void copy_tree_at(const std::filesystem::path& from, const std::filesystem::path& to,
                  std::set<std::pair<dev_t, ino_t>>& ancestors) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw fs_error(errno, "cannot copy", from);
  if (!ancestors.insert({st.st_dev, st.st_ino}).second) throw fs_error(ELOOP, "cannot copy", from);
  if (::mkdir(to.c_str(), 0700) != 0) throw fs_error(errno, "cannot create directory", to);

  std::vector<std::filesystem::path> entries;
  for (const auto& entry : std::filesystem::directory_iterator(from))
    entries.push_back(entry.path());
  for (const std::filesystem::path& entry : entries) {
    std::filesystem::path target = to / entry.filename();
    if (std::filesystem::is_directory(entry)) {
      copy_tree_at(entry, target, ancestors);
    } else {
      copy_file_with_metadata(entry, target);
    }
  }
  ancestors.erase({st.st_dev, st.st_ino});

  // The folder's own mode and times last: writing its entries changed its times, and a
  // read-only mode would have kept them from being written.
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) throw fs_error(errno, "cannot chmod", to);
  std::array<timespec, 2> times = times_of(st);
  if (::utimensat(AT_FDCWD, to.c_str(), times.data(), 0) != 0) {
    throw fs_error(errno, "cannot set times", to);
  }
}

}  // namespace

void copy_file_with_metadata(const std::filesystem::path& from, const std::filesystem::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw fs_error(errno, "cannot open", from);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw fs_error(errno, "cannot stat", from);
  if (!S_ISREG(st.st_mode)) throw fs_error(EINVAL, "not a regular file", from);

  std::string temp_name = ".";
  temp_name += to.filename().string();
  temp_name += ".XXXXXX";
  std::string temp = (to.parent_path() / temp_name).string();
  Fd out(::mkstemp(temp.data()));
  if (!out) throw fs_error(errno, "cannot create file in", to.parent_path());
  try {
    copy_contents(in.get(), out.get(), from);
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) throw fs_error(errno, "cannot chmod", to);
    std::array<timespec, 2> times = times_of(st);
    if (::futimens(out.get(), times.data()) != 0) throw fs_error(errno, "cannot set times", to);
    if (::close(out.release()) != 0) throw fs_error(errno, "cannot write", to);
    if (::rename(temp.c_str(), to.c_str()) != 0) throw fs_error(errno, "cannot replace", to);
  } catch (const std::system_error&) {
    ::unlink(temp.c_str());
    throw;
  }
}

void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::set<std::pair<dev_t, ino_t>> ancestors;
  copy_tree_at(from, to, ancestors);
}

void write_text_file(const std::filesystem::path& file, std::string_view text,
                     std::optional<mode_t> mode) {
  Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) throw fs_error(errno, "cannot write", file);
  write_all(out.get(), text, file.string());
  if (::close(out.release()) != 0) throw fs_error(errno, "cannot write", file);
  if (mode) set_mode(file, *mode);
}

void set_mode(const std::filesystem::path& file, mode_t mode) {
  if (::chmod(file.c_str(), mode) != 0) throw fs_error(errno, "cannot chmod", file);
}

}  // namespace velunor::installer
