/*
 * Tests the file helpers on real files in a scratch directory: atomic replacement with its mode,
 * time, link and hard-link options, in-place rewriting when the disk is full, bounded reads of
 * regular files, file_info, exclusive creation and parent_of. FileSizeLimit imitates a full disk
 * for its scope by lowering RLIMIT_FSIZE and ignoring SIGXFSZ, so writes past the limit fail with
 * EFBIG instead of ending the process. FIFOs come from the mkfifo program started through
 * Process::spawn.
 */
#include "tavoxa/platform/file.h"

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/scoped_temp_dir.h"
#include "tavoxa/platform/process.h"

namespace tavoxa::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTempDir;

TEST(ReplaceFileAtomically, KeepsTheModeAndWritesThroughALink) {
  // The editor's view: the file keeps its bits and a link to it stays a link.
  ScopedTempDir dir;
  const fs::path real = dir.write("real.txt", "old");
  fs::permissions(real, fs::perms(0640));
  const fs::path link = dir.path() / "link.txt";
  // The relative target "real.txt" resolves against the link's own folder.
  fs::create_symlink("real.txt", link);

  // With default options the new text goes through the link into real.txt.
  replace_file_atomically(link, {"new ", "text"});

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ScopedTempDir::read(real), "new text");
  EXPECT_EQ(ScopedTempDir::mode_of(real), 0640u);
  // A count of 1 shows that real.txt was rewritten under its own name and gained no second one.
  EXPECT_EQ(fs::hard_link_count(real), 1u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(ReplaceFileAtomically, TakesTheGivenModeTimesAndReplacesALinkWhenAsked) {
  // The installer's view: a payload copy gets the source's bits and times, and whatever lies at
  // the target (here a link to a file elsewhere) is replaced, never written through.
  ScopedTempDir dir;
  const fs::path elsewhere = dir.write("elsewhere.txt", "keep me");
  const fs::path target = dir.path() / "app.py";
  fs::create_symlink(elsewhere, target);
  // A whole-second time, so comparing tv_sec is enough.
  const std::timespec modified{1'000'000'000, 0};

  // follow_links = false puts a regular file where the link was, so the file it named keeps its
  // text.
  replace_file_atomically(
      target, {"print()"},
      {.mode = 0755, .accessed = modified, .modified = modified, .follow_links = false});

  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(ScopedTempDir::read(target), "print()");
  EXPECT_EQ(ScopedTempDir::read(elsewhere), "keep me");
  EXPECT_EQ(ScopedTempDir::mode_of(target), 0755u);
  // Only the modification time is checked, though the access time is passed as well.
  EXPECT_EQ(file_info(target)->modified.tv_sec, modified.tv_sec);
}

TEST(ReplaceFileAtomically, ReplacesAReadOnlyFileAndRefusesOtherKinds) {
  ScopedTempDir dir;
  const fs::path read_only = dir.write("ro.txt", "old");
  fs::permissions(read_only, fs::perms(0444));
  // A file without write bits is still replaced, and keeps its 0444 mode.
  replace_file_atomically(read_only, {"new"});
  EXPECT_EQ(ScopedTempDir::read(read_only), "new");
  EXPECT_EQ(ScopedTempDir::mode_of(read_only), 0444u);

  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(Process::spawn({.argv = {"mkfifo", fifo.string()}}).wait(), 0);
  // A FIFO and a directory are both refused with NotRegularFileError, and the FIFO is left in
  // place as kOther.
  EXPECT_THROW(replace_file_atomically(fifo, {"x"}), NotRegularFileError);
  EXPECT_THROW(replace_file_atomically(dir.path(), {"x"}), NotRegularFileError);
  EXPECT_EQ(file_info(fifo)->type, FileType::kOther);
}

TEST(ReadRegularFile, ReadsBytesAndRefusesWhatIsNoFileWithoutBlocking) {
  ScopedTempDir dir;
  // Six bytes with a NUL, CR LF and 0xff; the explicit length keeps the string from stopping at
  // the NUL.
  const std::string bytes("a\0b\r\n\xff", 6);
  EXPECT_EQ(read_regular_file(dir.write("bin", bytes)), bytes);

  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(Process::spawn({.argv = {"mkfifo", fifo.string()}}).wait(), 0);
  EXPECT_THROW(read_regular_file(fifo), NotRegularFileError);  // opening it would wait
  EXPECT_THROW(read_regular_file(dir.path()), NotRegularFileError);
  // A missing file gives std::system_error, not NotRegularFileError.
  EXPECT_THROW(read_regular_file((dir.path() / "missing").string()), std::system_error);
  // A path with an embedded NUL cannot be passed to the OS as a C string, so it is refused with
  // invalid_argument.
  EXPECT_THROW(read_regular_file(std::string("a\0b", 3)), std::invalid_argument);
}

// The process may write files of at most `bytes` while it lives: past that, writes and
// reservations fail with EFBIG as on a full disk (SIGXFSZ is ignored meanwhile).
class FileSizeLimit final {
 public:
  // Only the soft limit is lowered, and the hard limit is kept, so the destructor may raise the
  // soft limit back.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
    // By default SIGXFSZ would end the process when a write crosses the limit; ignored, the write
    // returns EFBIG instead.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

TEST(RewriteFileInPlace, ReservesTheNewSizeFirstSoAFullDiskLeavesTheFileAsItWas) {
  ScopedTempDir dir;
  // 3014 bytes of old text, under the 8192-byte limit, so only the new 12000 bytes overflow it.
  const std::string old_text = "the only copy\n" + std::string(3000, 'o');
  const fs::path file = dir.write("f.txt", old_text);
  // The inode is compared at the end to show that the same file was rewritten rather than
  // replaced.
  const auto inode = file_info(file)->inode;
  {
    FileSizeLimit limit(8192);
    try {
      // Two parts of 6000 bytes give the 12000 that the message names; the reservation fails
      // before any old byte is overwritten.
      rewrite_file_in_place(file, {std::string(6000, 'a'), std::string(6000, 'b')});
      ADD_FAILURE() << "the rewrite did not fail";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::file_too_large);
      EXPECT_THAT(e.what(), ::testing::StartsWith("cannot reserve 12000 bytes (the file is "
                                                  "unchanged)"));
    }
    // The failed rewrite left the old text whole.
    EXPECT_EQ(ScopedTempDir::read(file), old_text);
    // What fits is written, over the same file, and a shorter text cuts it.
    rewrite_file_in_place(file, {"short", " text"});
  }
  EXPECT_EQ(ScopedTempDir::read(file), "short text");
  // Same inode: the short text was written over the existing file, not into a new one.
  EXPECT_EQ(file_info(file)->inode, inode);
}

TEST(ReplaceFileAtomically, KeepsHardLinksTogetherWhenAsked) {
  ScopedTempDir dir;
  const fs::path file = dir.write("f.txt", "old");
  const fs::path other = dir.path() / "other.txt";
  fs::create_hard_link(file, other);

  // keep_hard_links writes into the shared file, so the other name sees the new text and the count
  // stays 2.
  replace_file_atomically(file, {"new"}, {.keep_hard_links = true});
  EXPECT_EQ(ScopedTempDir::read(other), "new");
  EXPECT_EQ(fs::hard_link_count(file), 2u);
  {
    // 10000 bytes exceed the 4096-byte limit, so the write fails, and other.txt still reads "new".
    FileSizeLimit limit(4096);
    EXPECT_THROW(replace_file_atomically(file, {std::string(10000, 'x')}, {.keep_hard_links = true}),
                 std::system_error);
  }
  EXPECT_EQ(ScopedTempDir::read(other), "new");

  // By default the name written gets a file of its own (the installer's payload copy).
  replace_file_atomically(file, {"newer"});
  // Without keep_hard_links, f.txt gets a new file, so other.txt keeps the old text and is left
  // with one link.
  EXPECT_EQ(ScopedTempDir::read(other), "new");
  EXPECT_EQ(fs::hard_link_count(other), 1u);
}

TEST(ReadRegularFile, RefusesAFileAboveTheLimitWithoutReadingIt) {
  ScopedTempDir dir;
  const fs::path sparse = dir.write("sparse.bin", "");
  // Growing an empty file this way leaves a hole rather than writing 8589934592 bytes (8 << 30),
  // the size that the message reports.
  fs::resize_file(sparse, std::uint64_t{8} << 30);  // 8 GiB of nothing
  try {
    // The size is judged before anything is read, so the call fails at once.
    read_regular_file(sparse, 1000);
    ADD_FAILURE() << "read a file above the limit";
  } catch (const FileTooLargeError& e) {
    EXPECT_EQ(e.size(), std::uint64_t{8} << 30);
    EXPECT_EQ(e.limit(), 1000u);
    EXPECT_STREQ(e.what(), "the file is 8589934592 bytes, more than the 1000 bytes allowed");
  }
  // A 5-byte file with a limit of 5 is read, so the limit is inclusive.
  EXPECT_EQ(read_regular_file(dir.write("fits.txt", "12345"), 5), "12345");
}

TEST(FileInfo, TellsAbsentFromFailing) {
  ScopedTempDir dir;
  const fs::path file = dir.write("f", "12345");
  EXPECT_EQ(file_info(file)->size, 5u);
  EXPECT_EQ(file_info(file)->type, FileType::kRegular);
  EXPECT_EQ(file_info(dir.path())->type, FileType::kDirectory);
  // A missing name gives an empty result instead of throwing.
  EXPECT_FALSE(file_info(dir.path() / "missing"));
  EXPECT_FALSE(file_info(file / "below-a-file"));  // ENOTDIR counts as absent
}

TEST(CreateFileExclusively, CreatesOnceAndNeverFollowsALink) {
  ScopedTempDir dir;
  const fs::path lock = dir.path() / "lock";
  EXPECT_TRUE(create_file_exclusively(lock, "42", 0644));
  // A second call on an existing name returns false rather than throwing, and the first contents
  // stay.
  EXPECT_FALSE(create_file_exclusively(lock, "43", 0644));
  EXPECT_EQ(ScopedTempDir::read(lock), "42");

  const fs::path target = dir.write("target", "untouched");
  fs::create_symlink(target, dir.path() / "link");
  // The link's target exists, yet the call fails and the target is untouched, so the link is
  // neither followed nor replaced.
  EXPECT_FALSE(create_file_exclusively(dir.path() / "link", "x", 0644));
  EXPECT_EQ(ScopedTempDir::read(target), "untouched");
}

TEST(ParentOf, SpellsTheFolderAsThePathDoes) {
  struct Case {
    const char* path;
    const char* parent;
  };
  // The root stays the root, a doubled leading slash is kept as written, a bare name gets ".", and
  // for "a/b/" only the empty name after the last slash is removed.
  const Case cases[] = {{"/a/b", "/a"}, {"/a", "/"}, {"//a", "//"}, {"a", "."}, {"a/b/", "a/b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parent_of(c.path), c.parent);
  }
}

}  // namespace
}  // namespace tavoxa::platform
