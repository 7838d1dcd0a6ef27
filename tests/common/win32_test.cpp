// The Win32 platform layer where Windows differs from POSIX: sharing modes, masks with folders,
// offsets past 4 GiB, the system's error texts, devices, and files that cannot be cut or replaced
// while in use. platform_test.cpp holds the cases both systems share. Run under Wine by
// tools/test-windows.sh.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/platform/platform.h"
#include "support/files.h"
#include "system_traits.h"

bool sys::make_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (std::filesystem::is_directory(target)) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!::CreateSymbolicLinkA(link.string().c_str(), target.string().c_str(), flags)) return false;
  // Wine 8 answers success and makes nothing: only a reparse point under the name counts.
  const DWORD attributes = ::GetFileAttributesA(link.string().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

namespace {

using e2e::read_file;
using e2e::ScratchDir;
using e2e::write_file;
using kit::File;
using kit::FileAccess;
using kit::FileView;
namespace fs = std::filesystem;

std::error_code win32_error(DWORD value) {
  return {static_cast<int>(value), std::system_category()};
}

// A file open for reading only lets others read it and no one write it; the kit's other opens
// share reading and writing, and so refuse a reader that would lock writers out.
TEST(Win32Sharing, ASecondOpenIsRefusedWhereTheFirstDoesNotShare) {
  ScratchDir dir;
  const std::string path = (dir / "data").string();
  write_file(path, "0123456789");
  struct Case {
    FileAccess first;
    FileAccess second;
    bool opens;
  };
  const Case cases[] = {
      {FileAccess::read, FileAccess::read, true},
      {FileAccess::read, FileAccess::write, false},
      {FileAccess::read, FileAccess::read_write, false},
      {FileAccess::write, FileAccess::read, false},
      {FileAccess::write, FileAccess::write, true},
      {FileAccess::write, FileAccess::read_write, true},
      {FileAccess::read_write, FileAccess::read, false},
      {FileAccess::read_write, FileAccess::write, true},
      {FileAccess::read_write, FileAccess::read_write, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "first " << static_cast<int>(c.first) << ", second "
                                    << static_cast<int>(c.second));
    File first = File::open(path, c.first);
    ASSERT_TRUE(first);
    std::error_code why;
    File second = File::open(path, c.second, why);
    EXPECT_EQ(static_cast<bool>(second), c.opens);
    EXPECT_EQ(why, c.opens ? std::error_code() : win32_error(ERROR_SHARING_VIOLATION));
  }
  // Both writers really share: each sees the other's bytes.
  File a = File::open(path, FileAccess::read_write);
  File b = File::open(path, FileAccess::read_write);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a.write_all(0, "AB", 2), std::error_code());
  char back[2];
  EXPECT_EQ(b.read_exact(0, back, 2), std::error_code());
  EXPECT_EQ(std::string(back, 2), "AB");
}

TEST(Win32Sharing, CreatedFilesShareAsTheirUseNeeds) {
  ScratchDir dir;
  // File::create: written by the kit, readable and writable by others meanwhile.
  File log = File::create((dir / "log").string());
  ASSERT_TRUE(log);
  EXPECT_TRUE(File::open((dir / "log").string(), FileAccess::read_write));
  EXPECT_FALSE(File::open((dir / "log").string(), FileAccess::read));  // would lock the kit out
  // File::create_new (journals, temporary files): read by others, never written.
  std::error_code why;
  File journal = File::create_new((dir / "journal").string(), why);
  ASSERT_TRUE(journal) << why.message();
  EXPECT_FALSE(File::open((dir / "journal").string(), FileAccess::write, why));
  EXPECT_EQ(why, win32_error(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(File::open((dir / "journal").string(), FileAccess::read, why));  // it writes
  EXPECT_EQ(why, win32_error(ERROR_SHARING_VIOLATION));
}

TEST(Win32File, DevicesOpenButAreRefused) {
  for (auto access : {FileAccess::read, FileAccess::write, FileAccess::read_write}) {
    std::error_code why;
    EXPECT_FALSE(File::open("NUL", access, why));
    EXPECT_EQ(why, win32_error(ERROR_INVALID_PARAMETER));
  }
}

// Offsets are split into the two 32-bit halves of OVERLAPPED: a file past 4 GiB (sparse: the
// Linux file system under Wine makes it so; nothing is written in between).
TEST(Win32File, ReadsAndWritesPastFourGiB) {
  ScratchDir dir;
  write_file(dir / "big", "");
  File f = File::open((dir / "big").string(), FileAccess::read_write);
  ASSERT_TRUE(f);
  const std::uint64_t four_gib = std::uint64_t{1} << 32;
  ASSERT_EQ(f.write_all(four_gib + 10, "far", 3), std::error_code());
  EXPECT_EQ(f.size(), four_gib + 13);
  ASSERT_EQ(f.write_all(four_gib - 2, "span", 4), std::error_code());  // across the boundary
  ASSERT_EQ(f.write_all(10, "low", 3), std::error_code());

  char back[8] = {};
  EXPECT_EQ(f.read_exact(four_gib + 10, back, 3), std::error_code());
  EXPECT_EQ(std::string(back, 3), "far");
  EXPECT_EQ(f.read_exact(four_gib - 2, back, 4), std::error_code());
  EXPECT_EQ(std::string(back, 4), "span");
  EXPECT_EQ(f.read_exact(10, back, 3), std::error_code());  // the low half alone: not "far"
  EXPECT_EQ(std::string(back, 3), "low");
  EXPECT_EQ(f.read_at(four_gib + 8, back, sizeof back), 5u);  // short at the end
  EXPECT_EQ(std::string(back, 5), std::string("\0\0far", 5));

  ASSERT_EQ(f.set_size(four_gib + 11), std::error_code());
  EXPECT_EQ(f.size(), four_gib + 11);
  EXPECT_EQ(f.read_at(four_gib + 10, back, sizeof back), 1u);
  EXPECT_EQ(f.close_checked(), std::error_code());
  EXPECT_EQ(fs::file_size(dir / "big"), four_gib + 11);
}

TEST(Win32File, DescribeGivesTheSystemsTextWithoutItsLineEnd) {
  ScratchDir dir;
  std::error_code why;
  EXPECT_FALSE(File::open((dir / "missing").string(), FileAccess::read, why));
  EXPECT_EQ(why, win32_error(ERROR_FILE_NOT_FOUND));
  const std::string text = kit::describe(why);
  // Wine's text, or Windows' own.
  EXPECT_TRUE(text == "File not found" || text == "The system cannot find the file specified")
      << text;
  EXPECT_EQ(kit::describe(win32_error(ERROR_SHARING_VIOLATION)).find_first_of("\r\n"),
            std::string::npos);
  // A code the system has no text for (the customer bit is set) still says which it was.
  EXPECT_EQ(kit::describe(win32_error(0x20001234)), "error 536875572");
  EXPECT_EQ(kit::describe(kit::Fault::damaged_journal), "the journal is damaged");
}

TEST(Win32File, CreateNewOnAnExistingNameSaysItExists) {
  ScratchDir dir;
  write_file(dir / "target", "keep");
  fs::create_directory(dir / "folder");
  for (const char* name : {"target", "folder"}) {
    std::error_code why;
    EXPECT_FALSE(File::create_new((dir / name).string(), why)) << name;
    EXPECT_EQ(why, win32_error(ERROR_FILE_EXISTS)) << name;
  }
  EXPECT_EQ(read_file(dir / "target"), "keep");
}

// The system refuses to cut a file while a view of it exists: no view ever reads past a new end.
TEST(Win32FileView, AMappedFileCannotBeCut) {
  ScratchDir dir;
  write_file(dir / "data", std::string(3 * 4096, 'x'));
  File file = File::open((dir / "data").string(), FileAccess::read_write);
  std::error_code why;
  FileView view = FileView::map(file, kit::ViewMode::read_only, why);
  ASSERT_TRUE(view) << why.message();
  EXPECT_EQ(file.set_size(4096), win32_error(ERROR_USER_MAPPED_FILE));
  EXPECT_EQ(file.size(), 3u * 4096);
  EXPECT_EQ(view.data()[2 * 4096 + 5], 'x');
  EXPECT_FALSE(view.damaged());
  view.close();
  EXPECT_EQ(file.set_size(4096), std::error_code());
  EXPECT_EQ(file.size(), 4096u);
}

// Replacing a file that someone holds open fails and leaves both files as they were.
TEST(Win32Names, RenameOverAFileInUseOrAFolderFails) {
  ScratchDir dir;
  write_file(dir / "new", "new");
  write_file(dir / "old", "old");
  fs::create_directory(dir / "folder");
  {
    File held = File::open((dir / "old").string(), FileAccess::read_write);
    ASSERT_TRUE(held);
    EXPECT_EQ(kit::rename_replacing((dir / "new").string(), (dir / "old").string()),
              win32_error(ERROR_ACCESS_DENIED));
  }
  EXPECT_EQ(read_file(dir / "old"), "old");
  EXPECT_EQ(read_file(dir / "new"), "new");
  EXPECT_EQ(kit::rename_replacing((dir / "new").string(), (dir / "folder").string()),
            win32_error(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  // Once nobody holds it, it is replaced.
  EXPECT_EQ(kit::rename_replacing((dir / "new").string(), (dir / "old").string()),
            std::error_code());
  EXPECT_EQ(read_file(dir / "old"), "new");
}

struct Found {
  std::string name;
  std::string path;
  bool folder;
  friend bool operator==(const Found&, const Found&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Found& f) {
    return out << f.name << " at " << f.path << (f.folder ? " (folder)" : "");
  }
};

// What find_files returns, by name (the system's order is its own). A file has attributes of its
// own (archive), never the folder attribute.
std::vector<Found> found(const std::string& mask) {
  std::vector<Found> all;
  for (const auto& f : kit::find_files(mask)) {
    EXPECT_EQ(f.attributes & kit::kDirectoryAttribute, f.attributes & FILE_ATTRIBUTE_DIRECTORY);
    all.push_back({f.name, f.path, (f.attributes & kit::kDirectoryAttribute) != 0});
  }
  std::sort(all.begin(), all.end(), [](const Found& a, const Found& b) { return a.name < b.name; });
  return all;
}

// The mask's folder comes before every name; "." and ".." are found by "*" as folders; names match
// without regard to case.
TEST(Win32FindFiles, MasksWithFoldersGivePathsThereAndCaseDoesNotMatter) {
  ScratchDir dir;
  fs::create_directories(dir / "sub" / "x.bin");
  for (const char* name : {"a.bin", "B.BIN", "c.txt"}) write_file(dir / "sub" / name, "x");
  const std::string root = dir.path().string();

  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const auto relative = found("sub\\*.bin");
  const auto slashes = found("sub/*.BIN");
  fs::current_path(before);
  EXPECT_EQ(relative, (std::vector<Found>{{"B.BIN", "sub\\B.BIN", false},
                                          {"a.bin", "sub\\a.bin", false},
                                          {"x.bin", "sub\\x.bin", true}}));
  EXPECT_EQ(slashes, (std::vector<Found>{{"B.BIN", "sub/B.BIN", false},
                                         {"a.bin", "sub/a.bin", false},
                                         {"x.bin", "sub/x.bin", true}}));

  const std::string sub = root + "\\sub\\";
  EXPECT_EQ(found(sub + "*"), (std::vector<Found>{{".", sub + ".", true},
                                                  {"..", sub + "..", true},
                                                  {"B.BIN", sub + "B.BIN", false},
                                                  {"a.bin", sub + "a.bin", false},
                                                  {"c.txt", sub + "c.txt", false},
                                                  {"x.bin", sub + "x.bin", true}}));
  EXPECT_EQ(found(sub + "C.TXT"), (std::vector<Found>{{"c.txt", sub + "c.txt", false}}));
  EXPECT_TRUE(found(sub + "*.none").empty());
  EXPECT_TRUE(found(root + "\\nofolder\\*.bin").empty());
}

TEST(Win32NativePath, PathsAreLeftAsBuilt) {
  EXPECT_EQ(kit::native_path("a\\DXT3\\0000.dds"), "a\\DXT3\\0000.dds");
  EXPECT_EQ(kit::native_path("a/b"), "a/b");
}

}  // namespace
