// The POSIX platform layer where it differs from Windows: FIFOs and devices, the fault guard of
// views of a file that shrinks, glob masks, and a disk that fills up (tmpfs). platform_test.cpp
// holds the cases both systems share.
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

#include "common/engine/engine.h"
#include "common/engine/target.h"
#include "common/platform/platform.h"
#include "common/util/output_file.h"
#include "common/util/text_log.h"
#include "support/files.h"
#include "system_traits.h"

bool sys::make_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::filesystem::create_symlink(target, link);
  return std::filesystem::is_symlink(link);
}

namespace {

using e2e::read_file;
using e2e::ScratchDir;
using e2e::write_file;
using kit::File;
using kit::FileAccess;
using kit::FileView;

TEST(File, OnlyRegularFilesOpenAndNothingBlocks) {
  ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  for (auto access : {FileAccess::read, FileAccess::write, FileAccess::read_write}) {
    EXPECT_FALSE(File::open((dir / "fifo").string(), access));
  }
  EXPECT_FALSE(File::open("/dev/null", FileAccess::read));
  EXPECT_EQ(kit::path_kind("/dev/null"), kit::PathKind::other);
}

TEST(File, DescribeGivesTheSystemsText) {
  ScratchDir dir;
  std::error_code why;
  EXPECT_FALSE(File::open((dir / "missing").string(), FileAccess::read, why));
  EXPECT_EQ(kit::describe(why), "No such file or directory");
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

TEST_F(FullDisk, HolesAreFoundWhereTheyBegin) {
  // 40 KiB with data in its first and last 4 KiB: a hole between them, none elsewhere.
  File f = File::create(at("sparse"));
  ASSERT_TRUE(f);
  ASSERT_FALSE(f.set_size(40 * 1024));
  ASSERT_FALSE(f.write_all(0, big_.data(), 4096));
  ASSERT_FALSE(f.write_all(36 * 1024, big_.data(), 4096));
  EXPECT_EQ(f.hole_at_or_after(0), 4096u);
  EXPECT_EQ(f.hole_at_or_after(8192), 8192u);
  EXPECT_EQ(f.hole_at_or_after(36 * 1024), 40u * 1024);
  EXPECT_EQ(f.hole_at_or_after(50 * 1024), 50u * 1024);
  // Filled in, the file has none.
  ASSERT_FALSE(f.write_all(4096, big_.data(), 32 * 1024));
  EXPECT_EQ(f.hole_at_or_after(0), 40u * 1024);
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
  // Never cut off: the log stays as it was created, empty, and nothing is left beside it.
  EXPECT_EQ(read_file(disk_ / "log"), "");
  EXPECT_EQ(names(), std::vector<std::string>{"log"});
  std::filesystem::remove(disk_ / "log");

  kit::TextLog fine = kit::TextLog::create(at("small"), why);
  fine.write("a\n");
  EXPECT_EQ(fine.close(), std::error_code());
  EXPECT_EQ(read_file(disk_ / "small"), "a\r\n");
}

// A hole of a file on a full tmpfs has no page to show: the view reads zeros there and says the
// part could not be read, not that the file changed.
TEST_F(FullDisk, AHoleThatCannotBeReadIsNamedAsSuch) {
  {
    File sparse = File::create(at("sparse"));
    ASSERT_TRUE(sparse);
    ASSERT_FALSE(sparse.set_size(1 << 20));
  }
  File filler = File::create(at("filler"));
  static_cast<void>(filler.write_all(0, big_.data(), big_.size()));
  File file = File::open(at("sparse"), FileAccess::read_write);
  std::error_code why;
  const FileView view = FileView::map(file, kit::ViewMode::private_copy, why);
  ASSERT_TRUE(view) << why.message();
  std::uint64_t sum = 0;
  for (std::uint64_t at = 0; at < view.size(); at += 4096) sum += view.data()[at];
  EXPECT_EQ(sum, 0u);
  if (!view.damaged()) GTEST_SKIP() << "this kernel shows holes of a full tmpfs without pages";
  EXPECT_EQ(kit::view_fault(file, view), kit::Fault::image_unreadable);
}

// A disk without room for the journal stops the change before the file is touched, with the file
// as it was and nothing left beside it. The bytes are no text, so that the journal stores them as
// they are.
TEST_F(FullDisk, AJournalWithoutRoomStopsTheChangeBeforeTheFileChanges) {
  std::string original(40 * 1024, '\0');
  for (std::size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>(i * 7 % 251);
  write_file(disk_ / "file.bin", original);
  kit::Target target;
  ASSERT_FALSE(target.open(at("file.bin"), kit::TargetUse::change).why);
  const std::vector<std::uint8_t> image(original.size(), 'b');
  const kit::TargetOutcome outcome =
      target.change(kit::ChangePlan{original.size(), original.size(), {{0, image.size()}}},
                    kit::NewBytes::whole_image(image));
  EXPECT_EQ(outcome.why, std::errc::no_space_on_device);
  EXPECT_FALSE(outcome.touched);
  EXPECT_EQ(outcome.holds, kit::Holds::before);
  EXPECT_EQ(target.close(), std::error_code());
  EXPECT_EQ(read_file(disk_ / "file.bin"), original);
  EXPECT_EQ(names(), std::vector<std::string>{"file.bin"});
}

TEST_F(FullDisk, TemporaryFilesOfAKilledOutputAreRemovedByTheNext) {
  write_file(disk_ / ".out.bin.tmp-1a2b3c", "left by a killed run");
  write_file(disk_ / ".other.bin.tmp-1a2b3c", "another output's");
  std::optional<kit::FileIdentity> identity;
  const std::string bytes = "new";
  ASSERT_TRUE(kit::write_output_file(
      at("out.bin"), {{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}},
      identity));
  EXPECT_EQ(names(), (std::vector<std::string>{".other.bin.tmp-1a2b3c", "out.bin"}));
  // The folder is looked through once per run: the other output's leftover, seen then, goes when
  // that output is made.
  ASSERT_TRUE(kit::write_output_file(
      at("other.bin"), {{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}},
      identity));
  EXPECT_EQ(names(), (std::vector<std::string>{"other.bin", "out.bin"}));
}

}  // namespace
