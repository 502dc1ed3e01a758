#include "tavoxa/platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

#include "tavoxa/platform/errors.h"
#include "tavoxa/platform/fd.h"

namespace tavoxa::platform {
namespace {

// The bare strerror text: callers put the path and the operation around it.
std::system_error errno_error(int code) { return std::system_error(code, std::generic_category()); }

void check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.type = S_ISREG(st.st_mode)   ? FileType::kRegular
              : S_ISDIR(st.st_mode) ? FileType::kDirectory
              : S_ISLNK(st.st_mode) ? FileType::kSymlink
                                    : FileType::kOther;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mode = static_cast<unsigned>(st.st_mode & 07777);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
#if defined(__APPLE__)
  info.accessed = st.st_atimespec;
  info.modified = st.st_mtimespec;
#else
  info.accessed = st.st_atim;
  info.modified = st.st_mtim;
#endif
  return info;
}

// close() whose failure (e.g. a deferred write error on a network file system) counts.
void close_checked(UniqueFd& fd) {
  if (::close(fd.release()) != 0 && errno != EINTR) throw errno_error(errno);
}

void write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), std::min<std::size_t>(data.size(), 1 << 30));
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      throw errno_error(err);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_pieces(int fd, std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) write_fully(fd, piece);
}

// Follows symbolic links from `path` to the file that a write should replace (which need not
// exist yet).
std::string resolve_links(const std::string& path) {
  std::string target = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT) return target;
      throw errno_error(err);
    }
    if (!S_ISLNK(st.st_mode)) return target;
    if (hops == 40) throw errno_error(ELOOP);
    std::string link(static_cast<std::size_t>(st.st_size) + 256, '\0');
    const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0) throw errno_error(errno);
    link.resize(static_cast<std::size_t>(n));
    target = link.starts_with('/') ? link : parent_of(target) + "/" + link;
  }
}

void write_fully_at(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n =
        ::pwrite(fd, data.data(), std::min<std::size_t>(data.size(), 1 << 30), offset);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      throw errno_error(err);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
}

// Makes sure that the first `size` bytes of the open file have disk blocks, so that writing
// them cannot fail for want of space. Changes no byte of the file.
void reserve_space(int fd, std::uint64_t size, std::uint64_t current) {
  auto refuse = [size](int err) {
    return std::system_error(err, std::generic_category(),
                             "cannot reserve " + std::to_string(size) +
                                 " bytes (the file is unchanged)");
  };
#if defined(__APPLE__)
  if (size <= current) return;
  fstore_t store{F_ALLOCATECONTIG | F_ALLOCATEALL, F_PEOFPOSMODE, 0,
                 static_cast<off_t>(size - current), 0};
  if (::fcntl(fd, F_PREALLOCATE, &store) == -1) {
    store.fst_flags = F_ALLOCATEALL;
    if (::fcntl(fd, F_PREALLOCATE, &store) == -1) throw refuse(errno);
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) throw refuse(errno);
#else
  (void)current;
  if (size == 0) return;
  int err;
  while ((err = ::posix_fallocate(fd, 0, static_cast<off_t>(size))) == EINTR) {
  }
  if (err != 0) throw refuse(err);
#endif
}

void rewrite_in_place(const std::string& target, std::initializer_list<std::string_view> pieces) {
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) throw errno_error(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw errno_error(errno);
  if (!S_ISREG(st.st_mode)) throw NotRegularFileError();
  std::uint64_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  reserve_space(fd.get(), size, static_cast<std::uint64_t>(st.st_size));
  off_t offset = 0;
  for (std::string_view piece : pieces) {
    write_fully_at(fd.get(), piece, offset);
    offset += static_cast<off_t>(piece.size());
  }
  if (::ftruncate(fd.get(), offset) != 0) throw errno_error(errno);
  if (::fsync(fd.get()) != 0) throw errno_error(errno);
  close_checked(fd);
}

std::string temp_name(const std::string& dir, const std::string& base) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string name = dir + "/." + base + ".";
  for (int i = 0; i < 10; ++i) name += kChars[random() % (sizeof kChars - 1)];
  return name + ".tmp";
}

void set_file_times(int fd, const ReplaceOptions& options) {
  if (!options.accessed && !options.modified) return;
  std::timespec times[2];
  times[0] = options.accessed.value_or(std::timespec{0, UTIME_OMIT});
  times[1] = options.modified.value_or(std::timespec{0, UTIME_OMIT});
  if (::futimens(fd, times) != 0) throw errno_error(errno);
}

}  // namespace

std::optional<FileInfo> file_info(const std::string& path, bool follow_links) {
  check_path(path);
  struct stat st;
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc == 0) return info_of(st);
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR || err == ELOOP) return std::nullopt;
  throw errno_error(err);
}

bool is_writable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string parent = path.substr(0, slash);
  // The parent of an entry in the root is the root, spelled as the path spells it.
  if (parent.find_first_not_of('/') == std::string::npos) return path.substr(0, slash + 1);
  return parent;
}

std::string current_directory() {
  char* cwd = ::getcwd(nullptr, 0);
  std::string here = cwd ? cwd : ".";
  std::free(cwd);
  return here;
}

FileTooLargeError::FileTooLargeError(std::uint64_t size, std::uint64_t limit)
    : std::runtime_error("the file is " + std::to_string(size) + " bytes, more than the " +
                         std::to_string(limit) + " bytes allowed"),
      size_(size),
      limit_(limit) {}

std::string read_regular_file(const std::string& path, std::optional<std::uint64_t> max_bytes) {
  check_path(path);
  // Look before opening: opening a FIFO waits for a writer, opening some devices acts.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw errno_error(errno);
  if (!S_ISREG(st.st_mode)) throw NotRegularFileError();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) throw errno_error(errno);
  // It may have been swapped for something else in between.
  if (::fstat(fd.get(), &st) != 0) throw errno_error(errno);
  if (!S_ISREG(st.st_mode)) throw NotRegularFileError();
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (max_bytes && file_size > *max_bytes) throw FileTooLargeError(file_size, *max_bytes);

  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t size = 0;
  for (;;) {
    if (size == bytes.size()) {
      if (max_bytes && size > *max_bytes) throw FileTooLargeError(size, *max_bytes);
      std::uint64_t grown = std::uint64_t{bytes.size()} * 2;
      if (max_bytes) grown = std::min(grown, *max_bytes + 1);
      bytes.resize(static_cast<std::size_t>(grown));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + size, bytes.size() - size);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      throw errno_error(err);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (max_bytes && size > *max_bytes) throw FileTooLargeError(size, *max_bytes);
  bytes.resize(size);
  return bytes;
}

void replace_file_atomically(const std::string& path,
                             std::initializer_list<std::string_view> pieces,
                             const ReplaceOptions& options) {
  check_path(path);
  const std::string target = options.follow_links ? resolve_links(path) : path;
  const std::string dir = parent_of(target);
  if (options.create_parents) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw std::system_error(ec);
  }

  struct stat st;
  const bool exists = ::lstat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) throw errno_error(errno);
  const bool replaces_link = exists && S_ISLNK(st.st_mode);
  // Renaming over a device or a FIFO would replace it; writing into one may block.
  if (exists && !replaces_link && !S_ISREG(st.st_mode)) throw NotRegularFileError();
  const bool keeps_old = exists && !replaces_link;
  if (keeps_old && options.keep_hard_links && st.st_nlink > 1) {
    return rewrite_in_place(target, pieces);
  }

  const std::string base = std::filesystem::path(target).filename().string();
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temp = temp_name(dir, base);
    // A new file gets 0666 less the umask, as a plain create would; other bits are set below.
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                    keeps_old || options.mode ? 0600 : 0666));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) {
    const int err = errno;
    // A writable file in a folder we may not write to: rewriting it in place is the only way.
    if (keeps_old && (err == EACCES || err == EPERM)) return rewrite_in_place(target, pieces);
    throw errno_error(err);
  }
  try {
    write_pieces(fd.get(), pieces);
    if (keeps_old) {
      // Owner first: chown clears set-user-id bits that fchmod then restores. Only root may
      // give a file away, so a failing chown leaves the file ours, which is fine.
      if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
        [[maybe_unused]] int ignored = ::fchown(fd.get(), st.st_uid, st.st_gid);
      }
    }
    if (options.mode || keeps_old) {
      const mode_t mode = options.mode ? static_cast<mode_t>(*options.mode) : (st.st_mode & 07777);
      if (::fchmod(fd.get(), mode) != 0) throw errno_error(errno);
    }
    set_file_times(fd.get(), options);
    if (options.sync && ::fsync(fd.get()) != 0) throw errno_error(errno);
    close_checked(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0) throw errno_error(errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

void rewrite_file_in_place(const std::string& path,
                           std::initializer_list<std::string_view> pieces) {
  check_path(path);
  rewrite_in_place(path, pieces);
}

void write_file(const std::string& path, std::string_view text, std::optional<unsigned> mode) {
  check_path(path);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644));
  if (!fd) throw errno_error(errno);
  write_fully(fd.get(), text);
  close_checked(fd);
  if (mode) set_mode(path, *mode);
}

bool create_file_exclusively(const std::string& path, std::string_view text, unsigned mode) {
  check_path(path);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                     static_cast<mode_t>(mode)));
  if (!fd) {
    if (errno == EEXIST) return false;
    throw errno_error(errno);
  }
  try {
    write_fully(fd.get(), text);
    close_checked(fd);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
  return true;
}

void make_directory(const std::string& path, unsigned mode) {
  check_path(path);
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) throw errno_error(errno);
}

void make_fifo(const std::string& path, unsigned mode) {
  check_path(path);
  if (::mkfifo(path.c_str(), static_cast<mode_t>(mode)) != 0) throw errno_error(errno);
}

unsigned file_creation_mask() {
  try {
    const std::string status = read_regular_file("/proc/self/status");
    const std::size_t at = status.find("\nUmask:");
    if (at != std::string::npos)
      return static_cast<unsigned>(std::stoul(status.substr(at + 7), nullptr, 8));
  } catch (const std::exception&) {
    // No /proc here: fall back to setting and restoring.
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<unsigned>(mask);
}

void set_mode(const std::string& path, unsigned mode) {
  check_path(path);
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) throw errno_error(errno);
}

void set_times(const std::string& path, const std::timespec& accessed,
               const std::timespec& modified) {
  check_path(path);
  const std::timespec times[2] = {accessed, modified};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw errno_error(errno);
}

bool remove_file(const std::string& path) noexcept {
  return path.find('\0') == std::string::npos && ::unlink(path.c_str()) == 0;
}

DirectoryLock::DirectoryLock(const std::string& folder) {
  check_path(folder);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw os_error(errno, "open " + folder);
  while (::flock(dir.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw os_error(errno, "flock " + folder);
  }
  fd_ = dir.release();
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirectoryLock::~DirectoryLock() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tavoxa::platform
