// Files and folders: facts about a path, whole-file reads, and writes that never leave a file
// half written. Paths are byte strings as the system takes them.
#ifndef TAVOXA_PLATFORM_FILE_H_
#define TAVOXA_PLATFORM_FILE_H_

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavoxa::platform {

// Thrown where a regular file is needed and the path names something else (a folder, a FIFO,
// a device, a socket). what() is "Not a regular file".
class NotRegularFileError : public std::runtime_error {
 public:
  NotRegularFileError() : std::runtime_error("Not a regular file") {}
};

// Thrown by read_regular_file when the file holds more than the bytes the caller takes.
class FileTooLargeError : public std::runtime_error {
 public:
  FileTooLargeError(std::uint64_t size, std::uint64_t limit);
  // The file's size when the read began (at least limit + 1), and the limit.
  std::uint64_t size() const { return size_; }
  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t size_;
  std::uint64_t limit_;
};

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

struct FileInfo {
  FileType type = FileType::kOther;
  std::uint64_t size = 0;
  unsigned mode = 0;  // permission bits (07777)
  std::uint64_t links = 1;
  std::uint64_t device = 0;  // with inode, names the file on this machine
  std::uint64_t inode = 0;
  std::timespec accessed{};
  std::timespec modified{};
};

// Facts about `path`, symbolic links followed (or not, with follow_links = false).
// nullopt when nothing is there (ENOENT, ENOTDIR, ELOOP); throws std::system_error for any
// other failure and std::invalid_argument("embedded null byte") for a path holding a NUL.
std::optional<FileInfo> file_info(const std::string& path, bool follow_links = true);

// Whether the calling process may write `path` (access(W_OK)).
bool is_writable(const std::string& path);

// The folder holding `path` as the path spells it: "." for a bare name, the root for an entry
// of the root.
std::string parent_of(const std::string& path);

// The process's working directory, or "." when it cannot be named.
std::string current_directory();

// The whole content of the regular file `path`, read without blocking on FIFOs or acting on
// devices: throws NotRegularFileError for anything else, std::system_error when it cannot be
// opened or read. With `max_bytes`, throws FileTooLargeError, without reading or allocating
// the content, when the file holds more (also when it grows past it during the read).
std::string read_regular_file(const std::string& path,
                              std::optional<std::uint64_t> max_bytes = std::nullopt);

struct ReplaceOptions {
  // Permission bits of the result. Default: those of the file replaced, or 0666 less the umask
  // for a new file.
  std::optional<unsigned> mode;
  // Access and modification times of the result. Default: now.
  std::optional<std::timespec> accessed;
  std::optional<std::timespec> modified;
  // Writes through symbolic links to the file they name (the link stays). When false, a link
  // at `path` is replaced by the file.
  bool follow_links = true;
  // Flushes the data to the disk before the new file takes the old one's place.
  bool sync = true;
  // Creates the missing folders above `path`.
  bool create_parents = true;
  // A file with more than one name (hard links) is rewritten in place, as by
  // rewrite_file_in_place, so that every name keeps showing the same text; a rename would
  // give the new text to `path` alone.
  bool keep_hard_links = false;
};

// Replaces (or creates) the file `path` with the concatenation of `pieces`: the text is
// written to a new file beside it, which then takes its place by rename, so a reader sees the
// old or the new text, never a mix. A file replaced keeps its owner (when we may give it) and
// its permission bits. A writable file in a folder that we may not write to is rewritten in
// place instead (rewrite_file_in_place), since that is the only way. Refuses to replace
// anything but a regular file (NotRegularFileError). Throws std::system_error on any failure;
// the old file is then unchanged except after an in-place rewrite that failed past its
// reservation (an I/O error).
void replace_file_atomically(const std::string& path,
                             std::initializer_list<std::string_view> pieces,
                             const ReplaceOptions& options = {});

// Rewrites the existing regular file `path` in place (same inode, owner, mode and names) with
// the concatenation of `pieces`. First reserves the disk space of the new size
// (posix_fallocate; F_PREALLOCATE on macOS) and writes nothing unless that succeeded, so a
// full disk or quota leaves the file exactly as it was; then writes from the start, cuts the
// file to the new size and flushes it to the disk. Throws NotRegularFileError, and
// std::system_error ("cannot reserve N bytes (the file is unchanged)" for the reservation).
// On file systems that copy blocks on write (APFS, btrfs) the reservation cannot promise
// that overwriting the old blocks finds room.
void rewrite_file_in_place(const std::string& path,
                           std::initializer_list<std::string_view> pieces);

// Creates or truncates `path` and writes `text`; with `mode`, sets those bits afterwards.
// Never creates folders. Throws std::system_error.
void write_file(const std::string& path, std::string_view text,
                std::optional<unsigned> mode = std::nullopt);

// Creates `path` only when nothing is there (O_EXCL, links not followed) and writes `text`.
// Returns false when something is there already; throws std::system_error on other failures
// (a half-written file is removed).
bool create_file_exclusively(const std::string& path, std::string_view text, unsigned mode);

// Creates the folder `path` with `mode` (less the umask). Throws std::system_error, also when
// it exists.
void make_directory(const std::string& path, unsigned mode);

// Creates a FIFO (named pipe) at `path` with `mode` (less the umask). Throws std::system_error.
void make_fifo(const std::string& path, unsigned mode);

// The permission bits that the umask takes away from new files, read without changing it
// (Linux: /proc/self/status; elsewhere set and restored, which is racy with other threads).
unsigned file_creation_mask();

// Sets the permission bits of `path`. Throws std::system_error.
void set_mode(const std::string& path, unsigned mode);

// Sets the access and modification times of `path` (links followed). Throws std::system_error.
void set_times(const std::string& path, const std::timespec& accessed,
               const std::timespec& modified);

// Removes the file `path`; false when it was not there or could not be removed.
bool remove_file(const std::string& path) noexcept;

// Holds an exclusive advisory lock (flock) on a folder for as long as it lives, so that
// cooperating processes take turns. Move-only.
class DirectoryLock final {
 public:
  // Blocks until the lock is ours. Throws std::system_error when the folder cannot be opened
  // or locked.
  explicit DirectoryLock(const std::string& folder);
  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

 private:
  int fd_ = -1;
};

}  // namespace tavoxa::platform

#endif  // TAVOXA_PLATFORM_FILE_H_
