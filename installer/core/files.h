// File placement for the installer: copies that keep permission bits and times, whole-tree
// copies, and text files written with a given mode.
#ifndef INSTALLER_CORE_FILES_H_
#define INSTALLER_CORE_FILES_H_

#include <filesystem>
#include <optional>
#include <string_view>

namespace velunor::installer {

// Copies the file `from` (symbolic links followed) to `to`, keeping its permission bits and its
// access and modification times. The copy is written beside `to` and renamed over it, so an
// existing `to` is replaced even when it is read-only, and never left half written (the same
// atomic replace as the agent's file editor).
// Throws std::system_error (std::filesystem::filesystem_error) on any failure, and for a source
// that is no regular file.
void copy_file_with_metadata(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the directory tree `from` to `to`, which must not exist yet: every file as
// copy_file_with_metadata does, every folder with its permission bits and times. Symbolic links
// are followed; a link back into its own ancestry fails with ELOOP. Throws std::system_error.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates or truncates `file` and writes `text`; then, when `mode` is given, sets that mode.
// Never creates folders. Throws std::system_error.
void write_text_file(const std::filesystem::path& file, std::string_view text,
                     std::optional<unsigned> mode = std::nullopt);

// chmod; throws std::system_error.
void set_mode(const std::filesystem::path& file, unsigned mode);

}  // namespace velunor::installer

#endif  // INSTALLER_CORE_FILES_H_
