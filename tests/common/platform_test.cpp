// The platform layer against real files in a scratch folder: the cases every system shares. The
// native build runs them against posix.cpp, the Windows test build against win32.cpp under Wine;
// posix_test.cpp and win32_test.cpp hold what only one system does.
#include "common/platform/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/util/output_file.h"
#include "common/util/text_log.h"
#include "support/files.h"
#include "system_traits.h"

namespace {

using e2e::read_file;
using e2e::ScratchDir;
using e2e::write_file;
using kit::File;
using kit::FileAccess;
using kit::FileView;

// Each access mode is tried on a missing name and on an existing six-byte file. None may make the
// missing file appear or cut the existing one.
TEST(File, OpenNeverCreatesNorTruncates) {
  ScratchDir dir;
  for (auto access : {FileAccess::read, FileAccess::write, FileAccess::read_write}) {
    EXPECT_FALSE(File::open((dir / "missing").string(), access));
  }
  // Checked after all three attempts, so a file made by any one mode shows up here.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

  write_file(dir / "data", "abcdef");
  for (auto access : {FileAccess::read, FileAccess::write, FileAccess::read_write}) {
    File f = File::open((dir / "data").string(), access);
    ASSERT_TRUE(f);
    // The size stays 6 even for write-only opens, and the read at the end confirms the bytes are
    // untouched.
    EXPECT_EQ(f.size(), 6u);
  }
  EXPECT_EQ(read_file(dir / "data"), "abcdef");
}

// A folder is refused under every mode, with the per-system code sys::kOpenedAFolder as the
// reason.
TEST(File, AFolderNeverOpens) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "sub");
  for (auto access : {FileAccess::read, FileAccess::write, FileAccess::read_write}) {
    std::error_code why;
    EXPECT_FALSE(File::open((dir / "sub").string(), access, why));
    EXPECT_EQ(why, sys::kOpenedAFolder);
  }
}

TEST(File, PositionedReadAndWriteAndGrowth) {
  ScratchDir dir;
  write_file(dir / "data", "0123456789");
  File f = File::open((dir / "data").string(), FileAccess::read_write);
  ASSERT_TRUE(f);
  std::error_code why;
  // write_at returns the count written and reports failure only through why, which must stay clear
  // across both calls.
  EXPECT_EQ(f.write_at(2, "AB", 2, why), 2u);
  EXPECT_EQ(f.write_at(12, "Z", 1, why), 1u);  // past the end: the gap reads as zero
  EXPECT_FALSE(why);
  char buffer[16] = {};
  // The file is now 13 bytes: the original ten with "AB" over bytes 2 and 3, zeros at 10 and 11,
  // and 'Z' at 12. A 16-byte read from offset 8 therefore returns just the five bytes left.
  EXPECT_EQ(f.read_at(8, buffer, sizeof buffer), 5u);
  EXPECT_EQ(std::string(buffer, 5), std::string("89\0\0Z", 5));
  f.close();
  EXPECT_EQ(read_file(dir / "data"), std::string("01AB456789\0\0Z", 13));
}

// Handing writes to the disk early is a hint: every byte written stays, flushed or not, and the
// file reads and writes on as before.
TEST(File, AHintToTheDiskLosesNothing) {
  ScratchDir dir;
  // A file of 3 << 20 bytes of 'a'. Its middle MiB is then overwritten and passed to
  // start_writeback.
  write_file(dir / "data", std::string(3 << 20, 'a'));
  File f = File::open((dir / "data").string(), FileAccess::read_write);
  ASSERT_TRUE(f);
  const std::string middle(1 << 20, 'm');
  ASSERT_FALSE(f.write_all(1 << 20, middle.data(), middle.size()));
  // Its result is not checked; the reads and writes after it must behave as though it had not run.
  f.start_writeback(1 << 20, 1 << 20);
  ASSERT_FALSE(f.write_all(7, "unsynced", 8));
  std::string back(16, '\0');
  ASSERT_FALSE(f.read_exact(0, back.data(), back.size()));
  // Bytes 0 to 6 stay 'a', 7 to 14 hold "unsynced", and 15 is 'a' again.
  EXPECT_EQ(back, "aaaaaaaunsynceda");
  // The very last byte changes too, so the final comparison also checks the end of the file.
  ASSERT_FALSE(f.write_all((3 << 20) - 1, "z", 1));
  ASSERT_FALSE(f.sync());
  f.close();
  // The expected image applies the same three changes, in the same order, to a copy of the
  // original bytes.
  std::string expected(3 << 20, 'a');
  expected.replace(1 << 20, 1 << 20, middle);
  expected.replace(7, 8, "unsynced");
  expected.back() = 'z';
  EXPECT_EQ(read_file(dir / "data"), expected);
}

TEST(File, IdentityFollowsTheFileNotTheName) {
  ScratchDir dir;
  write_file(dir / "a", "x");
  write_file(dir / "b", "x");
  // "link" is a second name for a's file, while "b" is a separate file with the same byte. So
  // same_file must compare the files, not their names or contents.
  std::filesystem::create_hard_link(dir / "a", dir / "link");
  // Both opens of the one file share reading and writing (Windows refuses a writer otherwise).
  File a = File::open((dir / "a").string(), FileAccess::read_write);
  File link = File::open((dir / "link").string(), FileAccess::write);
  File b = File::open((dir / "b").string(), FileAccess::read);
  ASSERT_TRUE(a && link && b);
  EXPECT_TRUE(kit::same_file(a, link));
  EXPECT_FALSE(kit::same_file(a, b));
  // A default File has nothing open and matches no file.
  EXPECT_FALSE(kit::same_file(a, File()));
  EXPECT_EQ(kit::path_identity((dir / "link").string()), a.identity());
  // For a missing name, path_identity gives a value that tests false.
  EXPECT_FALSE(kit::path_identity((dir / "missing").string()));
}

// A path names an open file while the file is there under it, by any of its names; moved aside
// with a copy of its bytes put at the path, it no longer does.
TEST(File, APathNamesTheOpenFileOnlyWhileTheFileIsThere) {
  ScratchDir dir;
  write_file(dir / "a", "x");
  std::filesystem::create_hard_link(dir / "a", dir / "link");
  File a = File::open((dir / "a").string(), FileAccess::read);
  ASSERT_TRUE(a);
  EXPECT_TRUE(kit::names_file((dir / "a").string(), a));
  EXPECT_TRUE(kit::names_file((dir / "link").string(), a));
  EXPECT_FALSE(kit::names_file((dir / "a").string(), File()));
#ifdef _WIN32
  GTEST_SKIP() << "the open's sharing refuses the move itself";
#endif
  // After the move, "a" names nothing, and then a copy with equal bytes but a different file. Only
  // "moved" still names the open file.
  std::filesystem::rename(dir / "a", dir / "moved");
  EXPECT_FALSE(kit::names_file((dir / "a").string(), a));
  std::filesystem::copy_file(dir / "moved", dir / "a");
  EXPECT_FALSE(kit::names_file((dir / "a").string(), a));
  EXPECT_TRUE(kit::names_file((dir / "moved").string(), a));
}

// The open fills FileFacts with the size and identity it saw, and they must match a separate
// path_identity call. Failed opens still give their reasons: kOpenedAFolder for a folder,
// no_such_file_or_directory for a missing name.
TEST(File, AnOpenSaysWhatItSawOfTheFile) {
  ScratchDir dir;
  write_file(dir / "data", "abcdef");
  std::error_code why;
  kit::FileFacts facts;
  File f = File::open((dir / "data").string(), FileAccess::read, facts, why);
  ASSERT_TRUE(f) << why.message();
  EXPECT_EQ(facts.size, 6u);
  EXPECT_EQ(facts.identity, f.identity());
  EXPECT_EQ(facts.identity, kit::path_identity((dir / "data").string()));

  std::filesystem::create_directory(dir / "sub");
  EXPECT_FALSE(File::open((dir / "sub").string(), FileAccess::read, facts, why));
  EXPECT_EQ(why, sys::kOpenedAFolder);
  EXPECT_FALSE(File::open((dir / "missing").string(), FileAccess::read, facts, why));
  EXPECT_EQ(why, std::errc::no_such_file_or_directory);
}

// The lock between runs: every pairing of kinds on two handles (as two processes hold them),
// the change of kind on one handle, and the file's own bytes free to read and write meanwhile.
TEST(File, LocksExcludeAsTheirKindsSayAndNeverBlockTheFilesBytes) {
  ScratchDir dir;
  const std::string path = (dir / "ui.bin").string();
  write_file(path, "0123456789");
  using kit::LockKind;
  // first is taken on handle a and second is then tried on handle b; both says whether b should
  // get it.
  struct Case {
    LockKind first, second;
    bool both;
  };
  // Only shared with shared can be held together. Any pairing that includes exclusive makes b's
  // call return Fault::locked.
  const Case cases[] = {
      {LockKind::shared, LockKind::shared, true},
      {LockKind::shared, LockKind::exclusive, false},
      {LockKind::exclusive, LockKind::shared, false},
      {LockKind::exclusive, LockKind::exclusive, false},
  };
  for (const Case& c : cases) {
    std::error_code why;
    // Each case takes two fresh handles on the same path, so no lock from an earlier case carries
    // over.
    File a = File::open_for_lock(path, why);
    File b = File::open_for_lock(path, why);
    ASSERT_TRUE(a && b) << why.message();
    ASSERT_FALSE(a.lock(c.first));
    EXPECT_EQ(b.lock(c.second), c.both ? std::error_code() : kit::Fault::locked);
    if (c.first == LockKind::exclusive) {
      // Held for changing the file, the lock keeps no one from its bytes.
      File writer = File::open(path, FileAccess::read_write);
      ASSERT_TRUE(writer);
      // This write of "ab" at offset 2, made under an exclusive lock, is what turns the file into
      // "01ab456789", checked at the end.
      EXPECT_FALSE(writer.write_all(2, "ab", 2));
      char bytes[4] = {};
      EXPECT_EQ(writer.read_at(0, bytes, 4), 4u);
    }
    // Closing a releases its lock, so b's retry of the same kind succeeds in every case.
    a.close();
    EXPECT_FALSE(b.lock(c.second)) << "a lock ends with its handle";
  }
  // One handle changes its lock's kind: down to shared lets a reader in, up again is refused
  // while the reader holds it.
  std::error_code why;
  File a = File::open_for_lock(path, why);
  File b = File::open_for_lock(path, why);
  // a steps down from exclusive to shared without releasing. b's shared lock then fits, and a's
  // step back up is refused while b holds it.
  ASSERT_FALSE(a.lock(LockKind::exclusive));
  ASSERT_FALSE(a.lock(LockKind::shared));
  EXPECT_FALSE(b.lock(LockKind::shared));
  EXPECT_EQ(a.lock(LockKind::exclusive), kit::Fault::locked);
  EXPECT_EQ(read_file(path), "01ab456789");
}

TEST(FileView, EachModeReachesTheFileOrNotAndEmptyFilesAreRefused) {
  ScratchDir dir;
  struct Case {
    kit::ViewMode mode;
    const char* after;  // the file once the view has changed bytes 0 and 10 (or only read)
  };
  // Neither mode changes the file: read_only never writes, and private_copy keeps its writes in
  // the view.
  const Case cases[] = {
      {kit::ViewMode::read_only, "hello world"},
      {kit::ViewMode::private_copy, "hello world"},
  };
  for (const Case& c : cases) {
    write_file(dir / "data", "hello world");
    File file = File::open((dir / "data").string(), FileAccess::read_write);
    std::error_code why;
    FileView view = FileView::map(file, c.mode, why);
    ASSERT_TRUE(view) << why.message();
    file.close();  // the view needs nothing of the file once made
    ASSERT_EQ(view.size(), 11u);
    EXPECT_EQ(view.data()[4], 'o');
    // Only private_copy is written through. The move must leave the source testing false, and
    // writes through the new view must land in the same image, giving "Jello worlD".
    if (c.mode != kit::ViewMode::read_only) {
      view.data()[0] = 'J';
      FileView moved = std::move(view);
      EXPECT_FALSE(view);
      moved.data()[10] = 'D';
      EXPECT_EQ(std::string(reinterpret_cast<char*>(moved.data()), 11), "Jello worlD");
      EXPECT_FALSE(moved.damaged());
    }
    // For read_only this closes the live view; for private_copy it is called on the moved-from
    // view.
    view.close();
    EXPECT_EQ(read_file(dir / "data"), c.after);
  }

  // A zero-byte file cannot be mapped and reports kEmptyFileView. A default File fails too, with
  // some nonzero reason.
  write_file(dir / "empty", "");
  std::error_code why;
  File empty = File::open((dir / "empty").string(), FileAccess::read_write);
  EXPECT_FALSE(FileView::map(empty, kit::ViewMode::read_only, why));
  EXPECT_EQ(why, sys::kEmptyFileView);
  EXPECT_FALSE(FileView::map(File(), kit::ViewMode::read_only, why));
  EXPECT_TRUE(why);
}

// Bytes about to be overwritten in a private image: whatever the system does with the pages,
// what is written is what the image holds, the bytes around the range stay the file's, and the
// file never changes.
TEST(FileView, PreparedOverwritesKeepEveryByteAroundThemAndTheFileUnchanged) {
  ScratchDir dir;
  // Five 4096-byte pages plus 100 bytes, filled a to z repeating, so any byte that moves or is
  // lost shows up.
  std::string bytes(5 * 4096 + 100, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  write_file(dir / "data", bytes);
  // Ranges of whole pages, of parts of pages at both ends, inside one page, and at the end.
  const std::pair<std::uint64_t, std::uint64_t> ranges[] = {
      {4096, 2 * 4096}, {100, 3 * 4096}, {10, 50}, {3 * 4096 + 7, 2 * 4096 + 93}};
  for (const auto& [offset, size] : ranges) {
    // Each range gets a fresh file and view, so one range's writes never carry into the next.
    File file = File::open((dir / "data").string(), FileAccess::read_write);
    std::error_code why;
    FileView view = FileView::map(file, kit::ViewMode::private_copy, why);
    ASSERT_TRUE(view) << why.message();
    // The range is announced before it is written, and the writes cover exactly that range. The
    // whole image is then compared, so bytes on either side in partly covered pages must still be
    // the file's.
    view.prepare_overwrite(offset, size);
    std::string expected = bytes;
    for (std::uint64_t i = offset; i < offset + size; ++i) {
      view.data()[i] = '#';
      expected[i] = '#';
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(view.data()), view.size()), expected)
        << offset << "+" << size;
    EXPECT_FALSE(view.damaged());
    view.close();
    file.close();
    // With private_copy every write stays out of the file, so it still matches the original after
    // both are closed.
    EXPECT_EQ(read_file(dir / "data"), bytes) << offset << "+" << size;
  }
}

// create_folder makes one level. A second call on an existing folder is no error, a missing parent
// gives no_such_file_or_directory, and a file in the way gives file_exists.
TEST(Folders, CreatedOnceAndExistingOnesAreNoError) {
  ScratchDir dir;
  EXPECT_EQ(kit::create_folder((dir / "a").string()), std::error_code());
  EXPECT_EQ(kit::create_folder((dir / "a").string()), std::error_code());
  EXPECT_EQ(kit::create_folder((dir / "missing" / "b").string()),
            std::errc::no_such_file_or_directory);
  write_file(dir / "file", "x");
  EXPECT_EQ(kit::create_folder((dir / "file").string()), std::errc::file_exists);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a"));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(TextLog, LineFeedsBecomeCrLfAndLargeOutputIsKept) {
  ScratchDir dir;
  // The log must replace this content, not append to it, because the expected bytes begin with
  // "one".
  write_file(dir / "log", "old content that must go");
  {
    kit::TextLog log = kit::TextLog::create((dir / "log").string());
    ASSERT_TRUE(log);
    log.write("one\ntwo\r\n");
    log.write("\n\nthree");
    log.write("");
    log.write(" four\n");
    for (int i = 0; i < 20000; ++i) log.write("0123456789\n");
  }
  const std::string bytes = read_file(dir / "log");
  // "one\r\n" is 5 bytes and "two\r\r\n" is 6, since every \n gains a \r even after one already
  // there. "\r\n\r\n" is 4, "three" 5 and " four\r\n" 7, giving 27; the empty write adds nothing.
  EXPECT_EQ(bytes.substr(0, 27), "one\r\ntwo\r\r\n\r\n\r\nthree four\r\n");
  // Each of the 20000 "0123456789\n" lines becomes 12 bytes.
  EXPECT_EQ(bytes.size(), 27u + 20000u * 12u);
  // A log in a missing folder is not created.
  EXPECT_FALSE(kit::TextLog::create((dir / "missing" / "log").string()));
}

TEST(File, FailuresSayWhy) {
  ScratchDir dir;
  std::error_code why;
  EXPECT_FALSE(File::open((dir / "missing").string(), FileAccess::read, why));
  EXPECT_EQ(why, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(File::create((dir / "missing" / "out").string(), why));
  EXPECT_EQ(why, std::errc::no_such_file_or_directory);

  write_file(dir / "data", "0123456789");
  File f = File::open((dir / "data").string(), FileAccess::read, why);
  ASSERT_TRUE(f);
  EXPECT_FALSE(why);
  char buffer[8] = {};
  EXPECT_EQ(f.read_exact(6, buffer, 4), std::error_code());
  EXPECT_EQ(std::string(buffer, 4), "6789");
  // Five bytes from offset 6 of a ten-byte file would run one past the end. read_exact reports
  // this as Fault::file_changed, and describe gives its text.
  const std::error_code short_read = f.read_exact(6, buffer, 5);
  EXPECT_EQ(short_read, kit::Fault::file_changed);
  EXPECT_EQ(kit::describe(short_read), "the file changed during the run");
  // A file opened for reading only cannot be written: the system's reason comes back.
  EXPECT_EQ(f.write_all(0, "x", 1), sys::kNotOpenForWriting);
  EXPECT_EQ(f.write_at(0, "x", 1, why), 0u);
  EXPECT_EQ(why, sys::kNotOpenForWriting);
  // close_checked reports how the close went and leaves f testing false.
  EXPECT_EQ(f.close_checked(), std::error_code());
  EXPECT_FALSE(f);
  EXPECT_EQ(read_file(dir / "data"), "0123456789");
}

TEST(File, SetSizeCutsAndGrowsWithZerosAndReservingKeepsTheSize) {
  ScratchDir dir;
  write_file(dir / "data", "0123456789");
  File f = File::open((dir / "data").string(), FileAccess::read_write);
  // Cut to "0123", then grown back to 6 with two zero bytes.
  ASSERT_EQ(f.set_size(4), std::error_code());
  ASSERT_EQ(f.set_size(6), std::error_code());
  // The reserved range runs 1 MiB from offset 0, far past the size, yet the size stays 6.
  EXPECT_EQ(f.reserve(0, 1 << 20), std::error_code());
  EXPECT_EQ(f.size(), 6u);  // reserving never changes the size
  // A range wholly past the end: the size stays, and what is written there later lands.
  EXPECT_EQ(f.reserve(100, 4096), std::error_code());
  EXPECT_EQ(f.size(), 6u);
  char none[4];
  // A read at offset 6, the end, returns zero bytes.
  EXPECT_EQ(f.read_at(6, none, sizeof none), 0u);
  EXPECT_EQ(f.sync(), std::error_code());
  // Writing at 8 leaves bytes 6 and 7 as zeros as well, giving "0123", four zeros, then "end": 11
  // bytes.
  EXPECT_EQ(f.write_all(8, "end", 3), std::error_code());
  f.close();
  EXPECT_EQ(read_file(dir / "data"), std::string("0123\0\0\0\0end", 11));
}

// A file or a folder under the name makes create_new fail with file_exists, and the existing file
// keeps its content.
TEST(File, CreateNewRefusesEveryExistingName) {
  ScratchDir dir;
  write_file(dir / "target", "keep");
  std::filesystem::create_directory(dir / "folder");
  for (const char* name : {"target", "folder"}) {
    std::error_code why;
    EXPECT_FALSE(File::create_new((dir / name).string(), why)) << name;
    EXPECT_EQ(why, std::errc::file_exists) << name;
  }
  EXPECT_EQ(read_file(dir / "target"), "keep");

  std::error_code why;
  File fresh = File::create_new((dir / "fresh").string(), why);
  ASSERT_TRUE(fresh) << why.message();
  EXPECT_EQ(fresh.write_all(0, "abc", 3), std::error_code());
  char back[3];
  EXPECT_EQ(fresh.read_exact(0, back, 3), std::error_code());  // readable as well
  EXPECT_EQ(fresh.close_checked(), std::error_code());
  EXPECT_EQ(read_file(dir / "fresh"), "abc");
}

// create_new refuses a symlink to an existing file and a dangling one alike, and never creates the
// dangling link's target "nowhere".
TEST(File, CreateNewNeverFollowsALink) {
  ScratchDir dir;
  write_file(dir / "target", "keep");
  // Where links cannot be made, the test is skipped with the reason sys::kNoLinks.
  if (!sys::make_link(dir / "target", dir / "link")) GTEST_SKIP() << sys::kNoLinks;
  ASSERT_TRUE(sys::make_link(dir / "nowhere", dir / "dangling"));
  for (const char* name : {"link", "dangling"}) {
    std::error_code why;
    EXPECT_FALSE(File::create_new((dir / name).string(), why)) << name;
    EXPECT_EQ(why, std::errc::file_exists) << name;
  }
  EXPECT_EQ(read_file(dir / "target"), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(Names, RenameReplacesAFileAndRemoveLeavesFoldersAlone) {
  ScratchDir dir;
  write_file(dir / "old", "old content");
  write_file(dir / "new", "new");
  // The source "new" replaces "old", which then reads "new", and the name "new" is gone.
  EXPECT_EQ(kit::rename_replacing((dir / "new").string(), (dir / "old").string()),
            std::error_code());
  EXPECT_EQ(read_file(dir / "old"), "new");
  EXPECT_EQ(kit::path_kind((dir / "new").string()), kit::PathKind::missing);
  // A missing source fails with no_such_file_or_directory and leaves no target behind.
  EXPECT_EQ(kit::rename_replacing((dir / "new").string(), (dir / "x").string()),
            std::errc::no_such_file_or_directory);
  EXPECT_EQ(kit::path_kind((dir / "old").string()), kit::PathKind::file);
  EXPECT_EQ(kit::path_kind((dir / "x").string()), kit::PathKind::missing);
  // A path through a missing folder is reported as missing, not as an error.
  EXPECT_EQ(kit::path_kind((dir / "nofolder" / "x").string()), kit::PathKind::missing);

  std::filesystem::create_directory(dir / "folder");
  EXPECT_EQ(kit::path_kind((dir / "folder").string()), kit::PathKind::folder);
  EXPECT_EQ(kit::remove_file((dir / "old").string()), std::error_code());
  EXPECT_EQ(kit::remove_file((dir / "old").string()), std::error_code());  // missing: no error
  EXPECT_FALSE(std::filesystem::exists(dir / "old"));
  // remove_file on a folder returns an error and leaves the folder in place.
  EXPECT_TRUE(kit::remove_file((dir / "folder").string()));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
  // sync_folder_of takes a path inside the folder; the name x itself need not exist.
  EXPECT_EQ(kit::sync_folder_of((dir / "x").string()), std::error_code());
}

// Renaming onto a link replaces the link itself: the name becomes a plain file, and the link's
// target keeps "keep".
TEST(Names, RenameReplacesALinkItself) {
  ScratchDir dir;
  write_file(dir / "target", "keep");
  if (!sys::make_link(dir / "target", dir / "link")) GTEST_SKIP() << sys::kNoLinks;
  write_file(dir / "new", "new");
  EXPECT_EQ(kit::rename_replacing((dir / "new").string(), (dir / "link").string()),
            std::error_code());
  EXPECT_EQ(kit::path_kind((dir / "link").string()), kit::PathKind::file);
  EXPECT_EQ(read_file(dir / "link"), "new");
  EXPECT_EQ(read_file(dir / "target"), "keep");

  std::filesystem::create_directory(dir / "folder");
  ASSERT_TRUE(sys::make_link(dir / "folder", dir / "folder_link"));
  // path_kind reports the link, not the folder it points to.
  EXPECT_EQ(kit::path_kind((dir / "folder_link").string()), kit::PathKind::link);
  // remove_file on a link removes only that name.
  EXPECT_EQ(kit::remove_file((dir / "link").string()), std::error_code());
  EXPECT_EQ(kit::path_kind((dir / "link").string()), kit::PathKind::missing);
}

TEST(Names, FirstLinkBelowTheBase) {
  ScratchDir dir;
  const std::string base = (dir / "base").string();
  std::filesystem::create_directories(dir / "base" / "real" / "deeper");
  std::filesystem::create_directories(dir / "elsewhere");
  write_file(dir / "base" / "real" / "file", "x");
  if (!sys::make_link(dir / "elsewhere", dir / "base" / "linked")) GTEST_SKIP() << sys::kNoLinks;
  ASSERT_TRUE(sys::make_link(dir / "base" / "real" / "file", dir / "base" / "real" / "file_link"));
  // The base itself is never examined: a link there is the user's choice.
  ASSERT_TRUE(sys::make_link(dir / "base", dir / "base_link"));
  // Each path is walked one component at a time below base; link is the first component that is a
  // link, or none.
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
  // The same real/file reached through base_link finds no link.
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
  // Dropped without a commit, the output leaves the folder with no entries at all.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  write_file(dir / "out.bin", "old content");
  std::error_code why;
  kit::OutputFile out = kit::OutputFile::create(path, why);
  ASSERT_TRUE(out);
  EXPECT_EQ(out.write(std::string_view("new ")), std::error_code());
  EXPECT_EQ(out.write(std::string_view("content")), std::error_code());
  EXPECT_EQ(read_file(dir / "out.bin"), "old content");  // untouched until the commit
  const auto identity = out.identity();
  // The identity taken before the commit matches the path's identity after it, so commit puts the
  // very file that was written under the name.
  EXPECT_EQ(out.commit(), std::error_code());
  EXPECT_EQ(read_file(dir / "out.bin"), "new content");
  EXPECT_EQ(kit::path_identity(path), identity);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
  }
  // Exactly one entry remains, so the commit leaves no other file in the folder.
  EXPECT_EQ(entries, 1u);

  std::optional<kit::FileIdentity> written;
  const std::uint8_t a[] = {'a', 'b'};
  const std::uint8_t b[] = {'c'};
  // The spans are written in order, "ab" then "c". The call returns true on success and records
  // the written file's identity in written.
  EXPECT_TRUE(kit::write_output_file(path, {a, b}, written));
  EXPECT_EQ(read_file(dir / "out.bin"), "abc");
  EXPECT_EQ(kit::path_identity(path), written);
}

}  // namespace
