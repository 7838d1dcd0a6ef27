// The POSIX platform layer against real files in a scratch folder.
#include "common/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "common/output_file.h"
#include "common/text_log.h"
#include "support/e2e.h"

namespace {

using e2e::read_file;
using e2e::ScratchDir;
using e2e::write_file;
using kit::File;
using kit::FileAccess;
using kit::FileView;

TEST(File, OpenNeverCreatesNorTruncates) {
  ScratchDir dir;
  for (auto access : {FileAccess::read, FileAccess::write, FileAccess::read_write}) {
    EXPECT_FALSE(File::open((dir / "missing").string(), access));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

  write_file(dir / "data", "abcdef");
  for (auto access : {FileAccess::read, FileAccess::write, FileAccess::read_write}) {
    File f = File::open((dir / "data").string(), access);
    ASSERT_TRUE(f);
    EXPECT_EQ(f.size(), 6u);
  }
  EXPECT_EQ(read_file(dir / "data"), "abcdef");
}

TEST(File, OnlyRegularFilesOpenAndNothingBlocks) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "sub");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  for (const char* name : {"sub", "fifo"}) {
    for (auto access : {FileAccess::read, FileAccess::write, FileAccess::read_write}) {
      EXPECT_FALSE(File::open((dir / name).string(), access)) << name;
    }
  }
  EXPECT_FALSE(File::open("/dev/null", FileAccess::read));
}

TEST(File, PositionedReadAndWriteAndGrowth) {
  ScratchDir dir;
  write_file(dir / "data", "0123456789");
  File f = File::open((dir / "data").string(), FileAccess::read_write);
  ASSERT_TRUE(f);
  EXPECT_EQ(f.write_at(2, "AB", 2), 2u);
  EXPECT_EQ(f.write_at(12, "Z", 1), 1u);  // past the end: the gap reads as zero
  char buffer[16] = {};
  EXPECT_EQ(f.read_at(8, buffer, sizeof buffer), 5u);
  EXPECT_EQ(std::string(buffer, 5), std::string("89\0\0Z", 5));
  f.close();
  EXPECT_EQ(read_file(dir / "data"), std::string("01AB456789\0\0Z", 13));
}

TEST(File, IdentityFollowsTheFileNotTheName) {
  ScratchDir dir;
  write_file(dir / "a", "x");
  write_file(dir / "b", "x");
  std::filesystem::create_hard_link(dir / "a", dir / "link");
  File a = File::open((dir / "a").string(), FileAccess::read);
  File link = File::open((dir / "link").string(), FileAccess::write);
  File b = File::open((dir / "b").string(), FileAccess::read);
  EXPECT_TRUE(kit::same_file(a, link));
  EXPECT_FALSE(kit::same_file(a, b));
  EXPECT_FALSE(kit::same_file(a, File()));
  EXPECT_EQ(kit::path_identity((dir / "link").string()), a.identity());
  EXPECT_FALSE(kit::path_identity((dir / "missing").string()));
}

TEST(FileView, EachModeReachesTheFileOrNotAndEmptyFilesAreRefused) {
  ScratchDir dir;
  struct Case {
    kit::ViewMode mode;
    const char* after;  // the file once the view has changed bytes 0 and 10 (or only read)
  };
  const Case cases[] = {
      {kit::ViewMode::read_only, "hello world"},
      {kit::ViewMode::private_copy, "hello world"},
      {kit::ViewMode::shared_write, "Jello worlD"},
  };
  for (const Case& c : cases) {
    write_file(dir / "data", "hello world");
    File file = File::open((dir / "data").string(), FileAccess::read_write);
    std::error_code why;
    FileView view = FileView::map(file, c.mode, why);
    ASSERT_TRUE(view) << why.message();
    file.close();  // the view needs nothing of the file once made
    ASSERT_EQ(view.size(), 11u);
    EXPECT_EQ(view.mode(), c.mode);
    EXPECT_EQ(view.data()[4], 'o');
    if (c.mode != kit::ViewMode::read_only) {
      view.data()[0] = 'J';
      FileView moved = std::move(view);
      EXPECT_FALSE(view);
      moved.data()[10] = 'D';
      EXPECT_EQ(std::string(reinterpret_cast<char*>(moved.data()), 11), "Jello worlD");
      EXPECT_FALSE(moved.damaged());
    }
    view.close();
    EXPECT_EQ(read_file(dir / "data"), c.after);
  }

  write_file(dir / "empty", "");
  std::error_code why;
  File empty = File::open((dir / "empty").string(), FileAccess::read_write);
  EXPECT_FALSE(FileView::map(empty, kit::ViewMode::read_only, why));
  EXPECT_EQ(why, std::errc::invalid_argument);
  EXPECT_FALSE(FileView::map(File(), kit::ViewMode::read_only, why));
  EXPECT_TRUE(why);
}

// A file cut short under a view: the pages past the new end read as zero instead of crashing the
// run, and the view says it is damaged.
TEST(FileView, AFileThatShrinksUnderAViewReadsAsZeroAndMarksItDamaged) {
  ScratchDir dir;
  const std::size_t page = 4096;
  for (auto mode : {kit::ViewMode::read_only, kit::ViewMode::private_copy}) {
    write_file(dir / "data", std::string(4 * page, 'x'));
    write_file(dir / "other", std::string(page, 'y'));
    File file = File::open((dir / "data").string(), FileAccess::read_write);
    File other_file = File::open((dir / "other").string(), FileAccess::read);
    std::error_code why;
    FileView view = FileView::map(file, mode, why);
    FileView other = FileView::map(other_file, kit::ViewMode::read_only, why);
    ASSERT_TRUE(view && other);
    ASSERT_EQ(file.set_size(page), std::error_code());

    EXPECT_EQ(view.data()[10], 'x');
    EXPECT_FALSE(view.damaged());
    const volatile std::uint8_t* bytes = view.data();
    EXPECT_EQ(bytes[2 * page + 5], 0);  // faults: the page is gone from the file
    EXPECT_TRUE(view.damaged());
    EXPECT_EQ(bytes[2 * page + 6], 0);
    EXPECT_EQ(bytes[3 * page], 0);
    EXPECT_EQ(bytes[page - 1], 'x');
    EXPECT_EQ(other.data()[0], 'y');
    EXPECT_FALSE(other.damaged());

    FileView moved = std::move(view);
    EXPECT_TRUE(moved.damaged());
    moved.close();
    FileView again = FileView::map(file, mode, why);  // a new view starts undamaged
    ASSERT_TRUE(again);
    EXPECT_FALSE(again.damaged());
  }
}

TEST(FileViewDeathTest, AFaultOutsideEveryViewStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir dir;
  write_file(dir / "data", std::string(3 * 4096, 'x'));
  EXPECT_EXIT(
      {
        File file = File::open((dir / "data").string(), FileAccess::read_write);
        std::error_code why;
        FileView guarded =
            FileView::map(file, kit::ViewMode::read_only, why);  // installs the guard
        void* raw = ::mmap(nullptr, 3 * 4096, PROT_READ, MAP_SHARED,
                           ::open((dir / "data").c_str(), O_RDONLY), 0);
        (void)file.set_size(4096);
        const volatile char* bytes = static_cast<const char*>(raw);
        std::exit(bytes[2 * 4096] == 0 ? 42 : 43);
      },
      // Killed by SIGBUS, or ended by a sanitizer's own handler: never back at the next line.
      [](int status) {
        return !WIFEXITED(status) || (WEXITSTATUS(status) != 42 && WEXITSTATUS(status) != 43);
      },
      "");
}

TEST(Folders, CreatedOnceAndExistingOnesAreNoError) {
  ScratchDir dir;
  EXPECT_EQ(kit::create_folder((dir / "a").string()), std::error_code());
  EXPECT_EQ(kit::create_folder((dir / "a").string()), std::error_code());
  EXPECT_EQ(kit::create_folder((dir / "missing/b").string()), std::errc::no_such_file_or_directory);
  write_file(dir / "file", "x");
  EXPECT_EQ(kit::create_folder((dir / "file").string()), std::errc::file_exists);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a"));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(FindFiles, MatchesByGlobInByteOrderAndMarksPlainFolders) {
  ScratchDir dir;
  for (const char* name : {"b.bin", "a.bin", "B.bin", "c.txt", ".hidden.bin"}) {
    write_file(dir / name, "x");
  }
  std::filesystem::create_directory(dir / "sub.bin");
  const auto found = kit::find_files((dir / "*.bin").string());
  std::vector<std::string> names;
  for (const auto& f : found) {
    names.push_back(f.name);
    EXPECT_EQ(f.path, (dir / f.name).string());
    EXPECT_EQ(f.attributes, f.name == "sub.bin" ? kit::kDirectoryAttribute : 0u);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"B.bin", "a.bin", "b.bin", "sub.bin"}));

  EXPECT_TRUE(kit::find_files((dir / "*.none").string()).empty());
  EXPECT_TRUE(kit::find_files((dir / "nofolder/*.bin").string()).empty());

  write_file(dir / "odd[1].bin", "x");  // a name the shell expanded already matches itself
  ASSERT_EQ(kit::find_files((dir / "odd[1].bin").string()).size(), 1u);
}

TEST(NativePath, BackslashesBecomeSlashes) {
  EXPECT_EQ(kit::native_path("a\\DXT3\\0000.dds"), "a/DXT3/0000.dds");
  EXPECT_EQ(kit::native_path("a/b"), "a/b");
}

TEST(TextLog, LineFeedsBecomeCrLfAndLargeOutputIsKept) {
  ScratchDir dir;
  write_file(dir / "log", "old content that must go");
  {
    kit::TextLog log = kit::TextLog::create((dir / "log").string());
    ASSERT_TRUE(log);
    log.write("one\ntwo\r\n");
    for (int i = 0; i < 20000; ++i) log.write("0123456789\n");
  }
  const std::string bytes = read_file(dir / "log");
  EXPECT_EQ(bytes.substr(0, 11), "one\r\ntwo\r\r\n");
  EXPECT_EQ(bytes.size(), 11u + 20000u * 12u);
  EXPECT_FALSE(kit::TextLog::create((dir / "missing/log").string()));
}

TEST(File, FailuresSayWhy) {
  ScratchDir dir;
  std::error_code why;
  EXPECT_FALSE(File::open((dir / "missing").string(), FileAccess::read, why));
  EXPECT_EQ(why, std::errc::no_such_file_or_directory);
  EXPECT_EQ(kit::describe(why), "No such file or directory");
  EXPECT_FALSE(File::create((dir / "missing/out").string(), why));
  EXPECT_EQ(why, std::errc::no_such_file_or_directory);
  std::filesystem::create_directory(dir / "sub");
  EXPECT_FALSE(File::open((dir / "sub").string(), FileAccess::read, why));
  EXPECT_EQ(why, std::errc::is_a_directory);

  write_file(dir / "data", "0123456789");
  File f = File::open((dir / "data").string(), FileAccess::read, why);
  ASSERT_TRUE(f);
  EXPECT_FALSE(why);
  char buffer[8] = {};
  EXPECT_EQ(f.read_exact(6, buffer, 4), std::error_code());
  EXPECT_EQ(std::string(buffer, 4), "6789");
  const std::error_code short_read = f.read_exact(6, buffer, 5);
  EXPECT_EQ(short_read, kit::Fault::file_changed);
  EXPECT_EQ(kit::describe(short_read), "the file changed during the run");
  // A file opened for reading only cannot be written: the system's reason comes back.
  EXPECT_EQ(f.write_all(0, "x", 1), std::errc::bad_file_descriptor);
  EXPECT_EQ(f.write_at(0, "x", 1, why), 0u);
  EXPECT_EQ(why, std::errc::bad_file_descriptor);
  EXPECT_EQ(f.close_checked(), std::error_code());
  EXPECT_FALSE(f);
}

TEST(File, SetSizeCutsAndGrowsWithZeros) {
  ScratchDir dir;
  write_file(dir / "data", "0123456789");
  File f = File::open((dir / "data").string(), FileAccess::read_write);
  ASSERT_EQ(f.set_size(4), std::error_code());
  ASSERT_EQ(f.set_size(6), std::error_code());
  EXPECT_EQ(f.reserve(0, 1 << 20), std::error_code());
  EXPECT_EQ(f.size(), 6u);  // reserving never changes the size
  EXPECT_EQ(f.sync(), std::error_code());
  f.close();
  EXPECT_EQ(read_file(dir / "data"), std::string("0123\0\0", 6));
}

TEST(File, CreateNewRefusesEveryExistingNameAndNeverFollowsALink) {
  ScratchDir dir;
  write_file(dir / "target", "keep");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  std::filesystem::create_directory(dir / "folder");
  for (const char* name : {"target", "link", "dangling", "folder"}) {
    std::error_code why;
    EXPECT_FALSE(File::create_new((dir / name).string(), why)) << name;
    EXPECT_EQ(why, std::errc::file_exists) << name;
  }
  EXPECT_EQ(read_file(dir / "target"), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));

  std::error_code why;
  File fresh = File::create_new((dir / "fresh").string(), why);
  ASSERT_TRUE(fresh) << why.message();
  EXPECT_EQ(fresh.write_all(0, "abc", 3), std::error_code());
  char back[3];
  EXPECT_EQ(fresh.read_exact(0, back, 3), std::error_code());  // readable as well
  EXPECT_EQ(fresh.close_checked(), std::error_code());
  EXPECT_EQ(read_file(dir / "fresh"), "abc");
}

TEST(Names, RenameReplacesALinkItselfAndRemoveLeavesFoldersAlone) {
  ScratchDir dir;
  write_file(dir / "target", "keep");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  write_file(dir / "new", "new");
  EXPECT_EQ(kit::rename_replacing((dir / "new").string(), (dir / "link").string()),
            std::error_code());
  EXPECT_EQ(kit::path_kind((dir / "link").string()), kit::PathKind::file);
  EXPECT_EQ(read_file(dir / "link"), "new");
  EXPECT_EQ(read_file(dir / "target"), "keep");
  EXPECT_EQ(kit::path_kind((dir / "new").string()), kit::PathKind::missing);
  EXPECT_EQ(kit::rename_replacing((dir / "new").string(), (dir / "x").string()),
            std::errc::no_such_file_or_directory);

  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "folder", dir / "folder_link");
  EXPECT_EQ(kit::path_kind((dir / "folder").string()), kit::PathKind::folder);
  EXPECT_EQ(kit::path_kind((dir / "folder_link").string()), kit::PathKind::link);
  EXPECT_EQ(kit::path_kind("/dev/null"), kit::PathKind::other);

  EXPECT_EQ(kit::remove_file((dir / "link").string()), std::error_code());
  EXPECT_EQ(kit::remove_file((dir / "link").string()), std::error_code());  // missing: no error
  EXPECT_TRUE(kit::remove_file((dir / "folder").string()));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
  EXPECT_EQ(kit::sync_folder_of((dir / "target").string()), std::error_code());
}

TEST(Names, FirstLinkBelowTheBase) {
  ScratchDir dir;
  const std::string base = (dir / "base").string();
  std::filesystem::create_directories(dir / "base/real/deeper");
  std::filesystem::create_directories(dir / "elsewhere");
  write_file(dir / "base/real/file", "x");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "base/linked");
  std::filesystem::create_symlink(dir / "base/real/file", dir / "base/real/file_link");
  // The base itself is never examined: a link there is the user's choice.
  std::filesystem::create_symlink(dir / "base", dir / "base_link");
  struct Case {
    std::string path;
    std::optional<std::string> link;
  };
  const Case cases[] = {
      {base + "/linked/out.bin", base + "/linked"},          // a link as a folder
      {base + "/real/file_link", base + "/real/file_link"},  // a link as the last component
      {base + "/real/deeper/new.bin", std::nullopt},         // none
      {base + "/real/missing/linked/x", std::nullopt},       // a missing component ends it
      {base + "//real/file", std::nullopt},                  // doubled separators
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kit::first_link_below(base, c.path), c.link) << c.path;
  }
  const std::string through = (dir / "base_link").string();
  EXPECT_EQ(kit::first_link_below(through, through + "/real/file"), std::nullopt);
}

TEST(OutputFile, AppearsWholeOnCommitAndNotAtAllOtherwise) {
  ScratchDir dir;
  const std::string path = (dir / "out.bin").string();
  {
    std::error_code why;
    kit::OutputFile out = kit::OutputFile::create(path, why);
    ASSERT_TRUE(out) << why.message();
    EXPECT_EQ(out.write(std::string_view("half")), std::error_code());
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  write_file(dir / "out.bin", "old content");
  std::error_code why;
  kit::OutputFile out = kit::OutputFile::create(path, why);
  ASSERT_TRUE(out);
  EXPECT_EQ(out.write(std::string_view("new ")), std::error_code());
  EXPECT_EQ(out.write(std::string_view("content")), std::error_code());
  EXPECT_EQ(read_file(dir / "out.bin"), "old content");  // untouched until the commit
  const auto identity = out.identity();
  EXPECT_EQ(out.commit(), std::error_code());
  EXPECT_EQ(read_file(dir / "out.bin"), "new content");
  EXPECT_EQ(kit::path_identity(path), identity);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  std::optional<kit::FileIdentity> written;
  const std::uint8_t a[] = {'a', 'b'};
  const std::uint8_t b[] = {'c'};
  EXPECT_TRUE(kit::write_output_file(path, {a, b}, written));
  EXPECT_EQ(read_file(dir / "out.bin"), "abc");
  EXPECT_EQ(kit::path_identity(path), written);
}

// A tmpfs of 64 KiB, where a disk can be filled for real (mounting needs root; elsewhere the
// tests are skipped and say why).
class FullDisk : public testing::Test {
 protected:
  void SetUp() override {
    disk_ = dir_ / "disk";
    std::filesystem::create_directory(disk_);
    const std::string command = "mount -t tmpfs -o size=64k tmpfs '" + disk_.string() + "' 2>&1";
    if (::geteuid() != 0 || std::system(command.c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): the full disk is not tested";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) std::system(("umount '" + disk_.string() + "'").c_str());
  }
  std::string at(const std::string& name) const { return (disk_ / name).string(); }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(disk_)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  ScratchDir dir_;
  std::filesystem::path disk_;
  bool mounted_ = false;
  const std::string big_ = std::string(128 * 1024, 'z');
};

TEST_F(FullDisk, WritesPastTheSpaceFailWithTheReason) {
  std::error_code why;
  File f = File::create(at("data"), why);
  ASSERT_TRUE(f);
  const std::error_code full = f.write_all(0, big_.data(), big_.size());
  EXPECT_EQ(full, std::errc::no_space_on_device);
  EXPECT_EQ(kit::describe(full), "No space left on device");
}

TEST_F(FullDisk, ReservingMoreThanTheFreeSpaceFails) {
  write_file(disk_ / "data", "abc");
  File f = File::open(at("data"), FileAccess::read_write);
  ASSERT_TRUE(f);
  EXPECT_EQ(f.reserve(0, 1 << 20), std::errc::no_space_on_device);
  EXPECT_EQ(f.reserve(3, 8192), std::error_code());
  EXPECT_EQ(f.size(), 3u);
  // What was reserved can be written, even once the rest of the disk has been filled.
  File filler = File::create(at("filler"));
  (void)filler.write_all(0, big_.data(), big_.size());
  EXPECT_EQ(f.write_all(3, big_.data(), 8192), std::error_code());
}

TEST_F(FullDisk, AFailedOutputLeavesNoTraceAndTheOldFileAsItWas) {
  write_file(disk_ / "kept.bin", "old content");
  const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(big_.data()),
                                            big_.size()};
  std::optional<kit::FileIdentity> identity;
  EXPECT_FALSE(kit::write_output_file(at("kept.bin"), {bytes}, identity));
  EXPECT_FALSE(kit::write_output_file(at("new.bin"), {bytes}, identity));
  EXPECT_EQ(names(), std::vector<std::string>{"kept.bin"});
  EXPECT_EQ(read_file(disk_ / "kept.bin"), "old content");

  std::error_code why;
  {
    kit::OutputFile out = kit::OutputFile::create(at("new.bin"), why);
    ASSERT_TRUE(out);
    EXPECT_EQ(out.write(bytes), std::errc::no_space_on_device);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"kept.bin"});
}

TEST_F(FullDisk, ALogThatCannotBeWrittenSaysSo) {
  std::error_code why;
  kit::TextLog log = kit::TextLog::create(at("log"), why);
  ASSERT_TRUE(log);
  log.write(big_);
  log.write("more\n");
  EXPECT_EQ(log.close(), std::errc::no_space_on_device);
  EXPECT_EQ(log.close(), std::error_code());  // reported once
  std::filesystem::remove(disk_ / "log");

  kit::TextLog fine = kit::TextLog::create(at("small"), why);
  fine.write("a\n");
  EXPECT_EQ(fine.close(), std::error_code());
  EXPECT_EQ(read_file(disk_ / "small"), "a\r\n");
}

}  // namespace
