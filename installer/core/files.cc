/*
 * Copies files and folder trees together with their mode and access and modification times, and
 * writes text files. Every system failure is turned into a std::filesystem::filesystem_error that
 * names the operation and the path. copy_tree walks the tree depth first through copy_tree_at,
 * which tracks the device and inode of each folder on the current path to refuse cycles. Each
 * entry that is not a folder goes to copy_file_with_metadata, which reads the whole file and then
 * replaces the target atomically.
 */
#include "installer/core/files.h"

#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tavoxa/platform/file.h"

namespace velunor::installer {
namespace platform = tavoxa::platform;
namespace {

// The code is placed in generic_category, so it compares equal to the matching std::errc values.
std::filesystem::filesystem_error fs_error(int code, const char* what,
                                           const std::filesystem::path& path) {
  return std::filesystem::filesystem_error(what, path,
                                           std::error_code(code, std::generic_category()));
}

// Runs `action`; a failure of the system becomes a filesystem_error naming `what` and `path`.
template <typename Action>
void on(const char* what, const std::filesystem::path& path, Action action) {
  try {
    action();
  } catch (const std::filesystem::filesystem_error&) {
    // filesystem_error derives from system_error, so without this rethrow the next handler would
    // replace its own message and path.
    throw;
  } catch (const std::system_error& e) {
    throw fs_error(e.code().value(), what, path);
  }
}

void copy_tree_at(const std::filesystem::path& from, const std::filesystem::path& to,
                  std::set<std::pair<std::uint64_t, std::uint64_t>>& ancestors) {
  std::optional<platform::FileInfo> info;
  on("cannot copy", from, [&] { info = platform::file_info(from); });
  if (!info) throw fs_error(ENOENT, "cannot copy", from);
  // A folder whose device and inode pair is already on the path from the root means a loop,
  // refused as ELOOP.
  if (!ancestors.insert({info->device, info->inode}).second) {
    throw fs_error(ELOOP, "cannot copy", from);
  }
  // Created with mode 0700 so the owner can fill it whatever the source's mode; the real mode is
  // set at the end.
  on("cannot create directory", to, [&] { platform::make_directory(to, 0700); });

  std::vector<std::filesystem::path> entries;
  // The listing is collected in full before any entry is copied.
  for (const auto& entry : std::filesystem::directory_iterator(from))
    entries.push_back(entry.path());
  for (const std::filesystem::path& entry : entries) {
    std::filesystem::path target = to / entry.filename();
    // is_directory follows symbolic links; every other entry goes to copy_file_with_metadata,
    // which throws for anything that is not a regular file and so ends the whole copy.
    if (std::filesystem::is_directory(entry)) {
      copy_tree_at(entry, target, ancestors);
    } else {
      copy_file_with_metadata(entry, target);
    }
  }
  // The pair leaves the set once the folder is done, so only ancestors count: the same folder
  // reached along separate branches is copied again rather than refused.
  ancestors.erase({info->device, info->inode});

  // The folder's own mode and times last: writing its entries changed its times, and a
  // read-only mode would have kept them from being written.
  on("cannot chmod", to, [&] { platform::set_mode(to, info->mode); });
  on("cannot set times", to, [&] { platform::set_times(to, info->accessed, info->modified); });
}

}  // namespace

void copy_file_with_metadata(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::optional<platform::FileInfo> info;
  std::string bytes;
  on("cannot open", from, [&] { info = platform::file_info(from); });
  if (!info) throw fs_error(ENOENT, "cannot open", from);
  if (info->type != platform::FileType::kRegular)
    throw fs_error(EINVAL, "not a regular file", from);
  // read_regular_file may still throw NotRegularFileError after the type check; it is mapped to
  // the same error.
  try {
    bytes = platform::read_regular_file(from);
  } catch (const platform::NotRegularFileError&) {
    throw fs_error(EINVAL, "not a regular file", from);
  } catch (const std::system_error& e) {
    throw fs_error(e.code().value(), "cannot read", from);
  }
  on("cannot write", to, [&] {
    // The target gets the source's mode and times along with its bytes; copy_tree_at creates each
    // parent folder before calling this.
    platform::replace_file_atomically(to, {bytes},
                                      {.mode = info->mode,
                                       .accessed = info->accessed,
                                       .modified = info->modified,
                                       .follow_links = false,
                                       .create_parents = false});
  });
}

void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> ancestors;
  copy_tree_at(from, to, ancestors);
}

void write_text_file(const std::filesystem::path& file, std::string_view text,
                     std::optional<unsigned> mode) {
  on("cannot write", file, [&] { platform::write_file(file, text); });
  // The mode changes only after the write succeeded; with no mode, the file keeps whatever
  // write_file gave it.
  if (mode) set_mode(file, *mode);
}

void set_mode(const std::filesystem::path& file, unsigned mode) {
  on("cannot chmod", file, [&] { platform::set_mode(file, mode); });
}

}  // namespace velunor::installer
