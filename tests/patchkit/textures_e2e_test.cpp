// patchkit insert textures and extract textures run as processes on real files: DDS files that
// do not suit the record, names in another case, and a translator's round trip through PNG
// pictures on the bundled sample.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "texinsert/picture.h"
#include "texinsert/png_files.h"
#include "texinsert/records.h"

namespace {

using e2e::read_file;
using e2e::run;
using e2e::ScratchDir;
using e2e::sep;
using e2e::write_file;
using texinsert_test::Fields;
using texinsert_test::place;
using texinsert_test::record_bytes;
namespace fs = std::filesystem;

// Every file below the folder, with its bytes; folders as names alone.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).generic_string();
    files[name] = entry.is_regular_file() ? read_file(entry.path()) : std::string("<folder>");
  }
  return files;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A data file of 0x600 bytes with one 16 x 16 record at position 0x20 whose pixel data is at
// 0x400 (bytes 0x400 to 0x4FF, a pattern).
std::string data_file() {
  std::string bytes = e2e::pattern_bytes(0x600, 7);
  place(bytes, 0x20, record_bytes(Fields{.data_offset = 0x400}));
  return bytes;
}

// A DDS header of magic "DDS ", size 124, the four-character code and the size given.
std::string dds_header(const std::string& four_cc, std::uint32_t width, std::uint32_t height) {
  std::string header(128, '\0');
  const auto put32 = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<char>(value >> (8 * i));
  };
  header.replace(0, 4, "DDS ");
  put32(4, 124);
  put32(8, 0x1 | 0x2 | 0x4 | 0x1000);
  put32(12, height);
  put32(16, width);
  put32(76, 32);
  put32(80, 0x4);
  header.replace(84, 4, four_cc);
  return header;
}

std::string png_of(unsigned width, unsigned height) {
  const std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4, 0x80);
  const std::vector<std::uint8_t> png = texinsert::encode_png(rgba.data(), width, height);
  return std::string(png.begin(), png.end());
}

// A picture or DDS file put beside the record of data_file() that insert textures must refuse
// with `message`, writing nothing.
struct Case {
  const char* what;
  std::string name;
  std::string content;
  std::string message;
};

void expect_refused(const Case& c) {
  SCOPED_TRACE(c.what);
  ScratchDir dir;
  write_file(dir / "level.bin", data_file());
  fs::create_directories(dir / "level" / "DXT3");
  write_file(dir / "level" / "DXT3" / c.name, c.content);
  const auto result = run("patchkit", {"insert", "textures", "level.bin"}, dir.path());
  EXPECT_EQ(result.exit_code, 1) << result.out;
  EXPECT_TRUE(has(result.out, "refused: " + c.message)) << result.out;
  EXPECT_TRUE(has(result.out, "0 inserted, 1 refused, 0 passed over")) << result.out;
  EXPECT_EQ(read_file(dir / "level.bin"), data_file());
  EXPECT_FALSE(fs::exists(dir / "level.bin.undo"));
}

TEST(PatchkitInsertTextures, RefusesFilesThatDoNotSuitTheRecord) {
  const std::string pixels(256, 'P');
  const std::string dds = "level" + sep() + "DXT3" + sep() + "00000400.dds";
  const std::string png = "level" + sep() + "DXT3" + sep() + "00000400.png";
  const std::vector<Case> cases = {
      {"DXT5", "00000400.dds", dds_header("DXT5", 16, 16) + pixels,
       dds + " holds DXT5 16x16; the record wants DXT3 16x16"},
      {"wrong size", "00000400.dds", dds_header("DXT3", 32, 16) + pixels,
       dds + " holds DXT3 32x16; the record wants DXT3 16x16"},
      {"short", "00000400.dds", dds_header("DXT3", 16, 16) + pixels.substr(1),
       dds + " holds 383 bytes; the record wants 384"},
      {"PNG of another size", "00000400.png", png_of(16, 32),
       png + " holds a picture of 16x32; the record wants 16x16"},
      {"not a PNG", "00000400.png", "not a picture at all",
       png + " cannot be read as a PNG picture: not a PNG file"},
  };
  for (const Case& c : cases) expect_refused(c);
}

// Damaged and hostile pictures are refused by name before anything of them is decoded, and
// nothing is written: not the data file, not an undo file.
TEST(PatchkitInsertTextures, RefusesDamagedAndHostilePictures) {
  namespace png = texinsert_test::png;
  using Bytes = std::vector<std::uint8_t>;
  const png::Ihdr rgba8{16, 16, 8, 6, 0};
  const Bytes raw =
      png::image_data(std::vector<std::uint32_t>(16 * 16 * 4, 0x40), 16, 16, 4, 8, false);
  const Bytes stream = png::zlib_of(raw);
  const Bytes good = png::png_file(rgba8, stream);
  Bytes bad_crc = good;
  bad_crc[good.size() - 20] ^= 0x10;  // in the last image data chunk
  Bytes bad_adler = stream;
  bad_adler.back() ^= 0x01;
  const auto text = [](const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
  const std::string prefix = "level" + sep() + "DXT3" + sep() + "00000400";
  const std::string unreadable = prefix + ".png cannot be read as a PNG picture: ";
  const std::vector<Case> cases = {
      {"bad CRC", "00000400.png", text(bad_crc),
       unreadable + "damaged: chunk IDAT fails its CRC check"},
      {"bad Adler-32", "00000400.png", text(png::png_file(rgba8, bad_adler)),
       unreadable + "damaged: its image data fail the zlib check (incorrect data check)"},
      {"cut short", "00000400.png", text(good).substr(0, good.size() - 30),
       unreadable + "cut short"},
      {"huge declared size", "00000400.png", text(png::png_file({16384, 16384, 8, 6, 0}, stream)),
       prefix + ".png holds a picture of 16384x16384; the record wants 16x16"},
      {"huge hidden stream", "00000400.png", text(png::png_file(rgba8, png::hidden_stream())),
       unreadable + "damaged: its image data hold more bytes than its picture takes"},
      {"16-bit huge", "00000400.png", text(png::png_file({16384, 16384, 16, 6, 0}, stream)),
       prefix + ".png holds a picture of 16384x16384; the record wants 16x16"},
      {"DDS header of size 0", "00000400.dds",
       [] {
         std::string header = dds_header("DXT5", 512, 512);
         header.replace(4, 4, std::string(4, '\0'));
         return header + std::string(512 * 512, 'D');
       }(),
       prefix + ".dds has a damaged DDS header: its size field is 0, not 124"},
  };
  for (const Case& c : cases) expect_refused(c);
}

TEST(PatchkitInsertTextures, FindsTheDdsFileWhateverTheCaseOfItsName) {
  ScratchDir dir;
  const std::string pixels = e2e::pattern_bytes(256, 9);
  write_file(dir / "level.bin", data_file());
  fs::create_directories(dir / "level" / "dxt3");
  write_file(dir / "level" / "dxt3" / "00000400.DDS", dds_header("DXT3", 16, 16) + pixels);
  const auto result = run("patchkit", {"insert", "textures", "level.bin"}, dir.path());
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_TRUE(has(result.out, "1 inserted, 0 refused, 0 passed over")) << result.out;
  std::string expected = data_file();
  place(expected, 0x400, pixels);
  EXPECT_EQ(read_file(dir / "level.bin"), expected);
  EXPECT_TRUE(fs::exists(dir / "level.bin.undo"));
}

TEST(PatchkitInsertTextures, MaskWithoutMatchFails) {
  ScratchDir dir;
  const auto result = run("patchkit", {"insert", "textures", "none*.bin"}, dir.path());
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_TRUE(has(result.out, "none*.bin matches no file")) << result.out;
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Positions at which two byte strings of one size differ.
std::vector<std::size_t> differences(const std::string& a, const std::string& b) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) at.push_back(i);
  }
  return at;
}

TEST(PatchkitTextures, RoundTripThroughPicturesOnTheSample) {
  ScratchDir dir;
  const std::string original = read_file(fs::path(KIT_SAMPLE_DIR) / "level.bin");
  write_file(dir / "level.bin", original);
  const fs::path folder = dir / "level" / "DXT3";

  const auto extracted =
      run("patchkit", {"extract", "textures", "--png", "--sheet", "sheet.png", "level.bin"},
          dir.path());
  EXPECT_EQ(extracted.exit_code, 0) << extracted.out;
  EXPECT_TRUE(has(extracted.out, "2 extracted, 0 refused, 0 passed over")) << extracted.out;
  for (const char* name : {"00000400.dds", "00000400.png", "00000800.dds", "00000800.png"}) {
    EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
  }
  const std::string picture = read_file(folder / "00000400.png");
  texinsert::PngHeader header;
  std::string why;
  EXPECT_FALSE(
      texinsert::read_png({reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size()},
                          16, 16, header, why)
          .empty())
      << why;
  EXPECT_EQ(read_file(dir / "sheet.png").substr(1, 3), "PNG");

  // Untouched pictures change no byte and keep no undo file.
  const auto untouched = run("patchkit", {"insert", "textures", "level.bin"}, dir.path());
  EXPECT_EQ(untouched.exit_code, 0) << untouched.out;
  EXPECT_TRUE(has(untouched.out, "0 inserted, 0 refused, 2 passed over")) << untouched.out;
  EXPECT_EQ(read_file(dir / "level.bin"), original);
  EXPECT_FALSE(fs::exists(dir / "level.bin.undo"));

  if (!fs::exists("/usr/bin/convert")) {
    GTEST_SKIP() << "ImageMagick's convert is not installed (Debian package imagemagick)";
  }
  const std::string png_path = (folder / "00000400.png").string();
  // Run here, not through the runner of the Windows build.
  const std::string command =
      "/usr/bin/convert '" + png_path + "' -fill red -draw 'point 3,3' 'PNG32:" + png_path + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string edited = read_file(folder / "00000400.png");
  ASSERT_NE(edited, picture);

  // Extract keeps the edit unless --force.
  const auto again = run("patchkit", {"extract", "textures", "--png", "level.bin"}, dir.path());
  EXPECT_EQ(again.exit_code, 1) << again.out;
  EXPECT_TRUE(has(again.out, "level" + sep() + "DXT3" + sep() +
                                 "00000400.png differs from what would be written: kept; "
                                 "--force replaces it"))
      << again.out;
  EXPECT_EQ(read_file(folder / "00000400.png"), edited);

  // A dry run reports and writes nothing.
  const auto before = tree(dir.path());
  const auto dry = run("patchkit", {"insert", "textures", "--dry-run", "level.bin"}, dir.path());
  EXPECT_EQ(dry.exit_code, 0) << dry.out;
  EXPECT_TRUE(has(dry.out, "00000400.png - would be inserted")) << dry.out;
  EXPECT_TRUE(has(dry.out, "1 would be inserted, 0 refused, 1 passed over")) << dry.out;
  EXPECT_EQ(tree(dir.path()), before);

  // The insertion changes the edited block of the edited record and nothing else: the pixel
  // (3, 3) lies in the first 4 x 4 block, bytes 0x400 to 0x40F.
  const auto inserted = run("patchkit", {"insert", "textures", "level.bin"}, dir.path());
  EXPECT_EQ(inserted.exit_code, 0) << inserted.out;
  EXPECT_TRUE(has(inserted.out, "00000400.png - Inserted")) << inserted.out;
  const std::vector<std::size_t> changed = differences(read_file(dir / "level.bin"), original);
  ASSERT_FALSE(changed.empty());
  EXPECT_GE(changed.front(), 0x400u);
  EXPECT_LT(changed.back(), 0x410u);
  EXPECT_EQ(read_file(dir / "level.bin").size(), original.size());
  EXPECT_TRUE(fs::exists(dir / "level.bin.undo"));

  // With --force the pictures are written again from the data file as it is now.
  const auto forced =
      run("patchkit", {"extract", "textures", "--png", "--force", "level.bin"}, dir.path());
  EXPECT_EQ(forced.exit_code, 0) << forced.out;
  EXPECT_NE(read_file(folder / "00000400.png"), picture);
  const auto after = run("patchkit", {"insert", "textures", "level.bin"}, dir.path());
  EXPECT_TRUE(has(after.out, "0 inserted, 0 refused, 2 passed over")) << after.out;
}

// Many records of many sizes, two sharing a data offset and one out of file: the files made on
// several threads are those one thread makes, byte for byte, and so is what the run prints.
// Inserting them back, untouched or only touched (a new time, the same bytes), changes nothing.
TEST(PatchkitExtractTextures, ThreadsWriteWhatOneThreadWrites) {
  std::string bytes = e2e::pattern_bytes(0x40000, 21);
  std::uint32_t data = 0x1000;
  for (int i = 0; i < 40; ++i) {
    const auto side = static_cast<std::uint16_t>(16 + (i % 5) * 4 + (i % 3));
    const bool shared = i == 7;
    place(
        bytes, static_cast<std::size_t>(0x40 + i * 0x30),
        record_bytes(Fields{.width = side, .height = side, .data_offset = shared ? 0x1000 : data}));
    if (!shared) data += std::uint32_t{side} * side;
  }
  place(bytes, 0x40 + 40 * 0x30, record_bytes(Fields{.data_offset = 0x3FFF0}));
  std::map<std::string, std::string> trees[2];
  std::string outputs[2];
  for (const int threads : {1, 4}) {
    ScratchDir dir;
    write_file(dir / "level.bin", bytes);
    const auto result =
        run("patchkit",
            {"extract", "textures", "--png", "--threads", std::to_string(threads), "level.bin"},
            dir.path());
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_TRUE(has(result.out, "40 extracted, 1 refused, 0 passed over")) << result.out;
    auto& tree_of_run = trees[threads == 1 ? 0 : 1];
    tree_of_run = tree(dir.path());
    // The list of extracted files holds the times they were written: it differs by them alone.
    ASSERT_EQ(tree_of_run.erase("level/DXT3/patchkit-extracted.txt"), 1u);
    outputs[threads == 1 ? 0 : 1] = result.out;

    // The record's pixels change after the extraction: its files, untouched, are no edits and
    // are passed over unread (read, they would differ from the record and be inserted).
    std::string changed = bytes;
    changed[0x1000] = static_cast<char>(~changed[0x1000]);
    write_file(dir / "level.bin", changed);
    const fs::path picture = dir / "level" / "DXT3" / "00001000.png";
    fs::last_write_time(picture, fs::last_write_time(picture) - std::chrono::hours(1));
    const auto back = run("patchkit", {"insert", "textures", "level.bin"}, dir.path());
    EXPECT_EQ(back.exit_code, 0) << back.out;
    EXPECT_TRUE(has(back.out, "0 inserted, 0 refused, 41 passed over")) << back.out;
    EXPECT_EQ(read_file(dir / "level.bin"), changed);
  }
  // level.bin, five folders, a DDS file and a picture for each of 39 data offsets.
  EXPECT_EQ(trees[0].size(), 1u + 5 + 2 * 39);
  EXPECT_EQ(trees[0], trees[1]);
  EXPECT_EQ(outputs[0], outputs[1]);
}

TEST(PatchkitInsertTextures, PngBesideDdsWinsWhenItDiffersAndBothAreReported) {
  ScratchDir dir;
  write_file(dir / "level.bin", data_file());
  fs::create_directories(dir / "level" / "DXT3");
  write_file(dir / "level" / "DXT3" / "00000400.dds",
             dds_header("DXT3", 16, 16) + e2e::pattern_bytes(256, 3));
  write_file(dir / "level" / "DXT3" / "00000400.png", png_of(16, 16));
  const auto result = run("patchkit", {"insert", "textures", "level.bin"}, dir.path());
  const std::string prefix = "level" + sep() + "DXT3" + sep();
  EXPECT_EQ(result.exit_code, 1) << result.out;
  EXPECT_TRUE(has(result.out, "warning: " + prefix +
                                  "00000400.dds also differs from the record: "
                                  "not used, " +
                                  prefix + "00000400.png is inserted"))
      << result.out;
  EXPECT_TRUE(has(result.out, prefix + "00000400.png - Inserted")) << result.out;
  // A grey picture: every block the same 16 bytes, none of them the pattern's or the DDS's.
  const std::string bytes = read_file(dir / "level.bin");
  EXPECT_EQ(bytes.substr(0x400, 16), bytes.substr(0x4F0, 16));
  EXPECT_NE(bytes.substr(0x400, 256), e2e::pattern_bytes(256, 3));
}

}  // namespace

namespace {

TEST(PatchkitExtractTextures, NeverWritesThroughALink) {
  if (e2e::windows_build()) GTEST_SKIP() << "symbolic links are set up on POSIX only";
  ScratchDir dir;
  write_file(dir / "level.bin", data_file());
  fs::create_directories(dir / "level");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "level" / "DXT3");
  const auto result = run("patchkit", {"extract", "textures", "--png", "level.bin"}, dir.path());
  EXPECT_EQ(result.exit_code, 1) << result.out;
  EXPECT_TRUE(has(result.out, "refused: level/DXT3/00000400.dds - link in the way: level/DXT3"))
      << result.out;
  EXPECT_TRUE(has(result.out, "0 extracted, 1 refused, 0 passed over")) << result.out;
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// The outputs are flushed at one go before any of them takes its name: a cut of power never leaves
// a name over bytes that are not on disk. A flush that fails leaves no output and no temporary
// file, and the run says which outputs were not written.
TEST(PatchkitExtractTextures, AnOutputTakesItsNameOnlyOnceItsBytesAreOnDisk) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  std::string bytes = e2e::pattern_bytes(0x1000, 9);
  place(bytes, 0x20, record_bytes(Fields{.data_offset = 0x400}));
  place(bytes, 0x80, record_bytes(Fields{.data_offset = 0x800}));
  {
    ScratchDir dir;
    write_file(dir / "level.bin", bytes);
    const fs::path log = dir.path().parent_path() / (dir.path().filename().string() + ".calls");
    const auto result = run("patchkit", {"extract", "textures", "--png", "level.bin"}, dir.path(),
                            e2e::with_faults({{"KIT_FAULT_LOG", log.string()}}));
    EXPECT_EQ(result.exit_code, 0) << result.out;
    std::vector<std::string> calls;
    {
      std::istringstream in(read_file(log));
      for (std::string line; std::getline(in, line);) calls.push_back(line);
    }
    fs::remove(log);
    int renamed = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      std::istringstream words(calls[i]);
      std::string call, from, to;
      words >> call >> from >> to;
      if (call != "rename" || !(to.ends_with(".dds") || to.ends_with(".png"))) continue;
      ++renamed;
      std::size_t last_write = 0;
      for (std::size_t k = 0; k < i; ++k) {
        if (calls[k].find(" " + from + " ") != std::string::npos &&
            calls[k].find("write") != std::string::npos) {
          last_write = k;
        }
      }
      bool flushed = false;
      for (std::size_t k = last_write; k < i; ++k) {
        flushed = flushed || calls[k].starts_with("syncfs ") ||
                  calls[k].starts_with("fsync " + from) ||
                  calls[k].starts_with("fdatasync " + from);
      }
      EXPECT_TRUE(flushed) << calls[i] << " with no flush after the last write of " << from;
    }
    EXPECT_EQ(renamed, 4);
  }
  {
    ScratchDir dir;
    write_file(dir / "level.bin", bytes);
    const auto result =
        run("patchkit", {"extract", "textures", "level.bin"}, dir.path(),
            e2e::with_faults({{"KIT_FAULT_PATH", "DXT3"}, {"KIT_FAULT_FAIL_SYNC", "1"}}));
    EXPECT_EQ(result.exit_code, 2) << result.out;
    for (const char* name : {"00000400.dds", "00000800.dds"}) {
      const std::string path = "level" + sep() + "DXT3" + sep() + name;
      EXPECT_TRUE(has(result.out, path + " - Input/output error - not written")) << result.out;
    }
    EXPECT_TRUE(has(result.out, "0 extracted, 2 refused, 0 passed over")) << result.out;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir / "level" / "DXT3")) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

}  // namespace

namespace {

// A run killed at any write leaves level.bin whole: the next run rolls back what the killed one
// began (and says so) before it does its own work, so the file is either as it was or as the
// whole insertion left it, never in between, and no journal stays.
TEST(PatchkitInsertTextures, RunAfterAKillRollsBackFirst) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  const std::string pixels = e2e::pattern_bytes(256, 11);
  std::string inserted = data_file();
  place(inserted, 0x400, pixels);
  int kills = 0;
  for (int n = 1; n < 100; ++n) {
    SCOPED_TRACE(n);
    ScratchDir dir;
    write_file(dir / "level.bin", data_file());
    fs::create_directories(dir / "level" / "DXT3");
    const fs::path dds = dir / "level" / "DXT3" / "00000400.dds";
    write_file(dds, dds_header("DXT3", 16, 16) + pixels);
    const auto killed = run("patchkit", {"insert", "textures", "level.bin"}, dir.path(),
                            e2e::with_faults({{"KIT_FAULT_PATH", "level.bin"},
                                              {"KIT_FAULT_KILL_AT", std::to_string(n)}}));
    if (killed.signal != SIGKILL) {
      EXPECT_EQ(killed.exit_code, 0) << killed.out;
      EXPECT_EQ(read_file(dir / "level.bin"), inserted);
      break;
    }
    ++kills;
    fs::remove(dds);
    const bool journal = fs::exists(dir / "level.bin-journal");
    const auto rerun = run("patchkit", {"insert", "textures", "level.bin"}, dir.path());
    EXPECT_EQ(rerun.exit_code, 0) << rerun.out;
    EXPECT_FALSE(fs::exists(dir / "level.bin-journal"));
    const std::string now = read_file(dir / "level.bin");
    EXPECT_TRUE(now == data_file() || now == inserted);
    // A complete journal means the killed run may have begun writing: it is rolled back.
    if (journal && rerun.out.find("Rolled back") != std::string::npos) {
      EXPECT_EQ(now, data_file());
    }
  }
  EXPECT_GT(kills, 2);
}

}  // namespace
