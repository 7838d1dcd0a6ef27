// The POSIX platform layer against real files in a scratch folder.
#include "common/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

TEST(FileView, ChangesReachTheFileAndEmptyFilesAreRefused) {
  ScratchDir dir;
  write_file(dir / "data", "hello world");
  {
    FileView view = FileView::map(File::open((dir / "data").string(), FileAccess::read_write));
    ASSERT_TRUE(view);
    ASSERT_EQ(view.size(), 11u);
    view.data()[0] = 'J';
    FileView moved = std::move(view);
    EXPECT_FALSE(view);
    moved.data()[10] = 'D';
  }
  EXPECT_EQ(read_file(dir / "data"), "Jello worlD");

  write_file(dir / "empty", "");
  EXPECT_FALSE(FileView::map(File::open((dir / "empty").string(), FileAccess::read_write)));
  EXPECT_FALSE(FileView::map(File()));
}

TEST(Folders, CreatedOnceAndExistingOnesAreNoError) {
  ScratchDir dir;
  kit::create_folder((dir / "a").string());
  kit::create_folder((dir / "a").string());
  kit::create_folder((dir / "missing/b").string());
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

}  // namespace
