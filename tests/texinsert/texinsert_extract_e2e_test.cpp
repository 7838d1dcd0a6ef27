// texinsert-extract run as a process: the DDS files it writes insert back with texinsert to the
// very same data files, and an independent reader takes them as DXT3 images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "records.h"
#include "run_helpers.h"
#include "support/e2e.h"
#include "texinsert/dds_file.h"
#include "texinsert/texture_record.h"

namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::ScratchDir;
using e2e::sep;
using e2e::write_file;
using texinsert_test::box;
using texinsert_test::expect_boxes;
using texinsert_test::Fields;
using texinsert_test::folders_of;
using texinsert_test::inserted;
using texinsert_test::line;
using texinsert_test::listing;
using texinsert_test::place;
using texinsert_test::printed_dds;
using texinsert_test::record_bytes;
using texinsert_test::sorted;

const std::string kUsage = "Usage - texinsert-extract [--list] <MASK>...";

e2e::RunResult extract(const std::vector<std::string>& args, const ScratchDir& dir) {
  return e2e::run("texinsert-extract", args, dir.path());
}

e2e::RunResult texinsert(const std::vector<std::string>& args, const ScratchDir& dir) {
  return e2e::run("texinsert", args, dir.path());
}

std::string extracted(const std::string& base, std::uint32_t data_offset) {
  return line(printed_dds(base, data_offset) + " - Extracted");
}

std::string out_of_file(const std::string& base, std::uint32_t data_offset) {
  return box(printed_dds(base, data_offset) + " - Out of file!");
}

// What texinsert-extract writes for a record of this size whose pixel data is `pixels`: the
// DXT3 header, the pixels, zero bytes up to the whole DXT3 size.
std::string dds_file(unsigned width, unsigned height, const std::string& pixels) {
  const texinsert::DdsHeader header = texinsert::dxt3_header(width, height);
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes += pixels;
  bytes.resize(sizeof header + texinsert::dxt3_size(width, height), '\0');
  return bytes;
}

struct Placed {
  std::size_t position;
  Fields fields;
};

// A data file: background bytes of its own with records placed in it, in the order given (a
// later record may cover bytes of an earlier one no rule examines).
struct DataFile {
  std::string name;
  std::size_t size;
  std::vector<Placed> records;
};

std::string bytes_of(const DataFile& file, std::uint32_t seed) {
  std::string bytes = e2e::pattern_bytes(file.size, seed);
  for (const Placed& placed : file.records)
    place(bytes, placed.position, record_bytes(placed.fields));
  return bytes;
}

// ---- Round trips ------------------------------------------------------------------------------

struct RoundTripCase {
  const char* name;
  std::vector<DataFile> files;  // in the order the masks visit them
  std::vector<std::string> masks;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << c.name;
}

// What both runs print, and the DDS files the extraction leaves, worked out from the records.
struct Expected {
  std::string extract_out, extract_err, insert_out, insert_err;
  std::vector<std::string> listing;
  std::map<std::string, std::string> dds;  // by path below the scratch folder
};

Expected expected_runs(const RoundTripCase& c, const std::vector<std::string>& contents) {
  Expected e;
  struct Largest {
    unsigned width, height;
    std::string pixels;
  };
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    const DataFile& file = c.files[i];
    const std::string base = texinsert::base_name(file.name);
    e.extract_out += line(file.name);
    e.insert_out += line(file.name);
    e.listing.push_back(file.name);
    for (const std::string& folder : folders_of(base)) e.listing.push_back(folder);
    std::vector<Placed> records = file.records;
    std::sort(records.begin(), records.end(),
              [](const Placed& a, const Placed& b) { return a.position < b.position; });
    // A DDS file holds the largest data range of the records sharing its data offset.
    std::map<std::uint32_t, Largest> largest;
    for (const Placed& r : records) {
      const std::uint32_t offset = r.fields.data_offset;
      const std::size_t size = std::size_t{r.fields.width} * r.fields.height;
      if (offset + size > file.size) continue;
      auto [it, added] = largest.try_emplace(offset);
      if (added || size > it->second.pixels.size()) {
        it->second = {r.fields.width, r.fields.height, contents[i].substr(offset, size)};
      }
    }
    for (const Placed& r : records) {
      const std::uint32_t offset = r.fields.data_offset;
      const bool fits = offset + std::size_t{r.fields.width} * r.fields.height <= file.size;
      e.extract_out += fits ? extracted(base, offset) : "";
      e.extract_err += fits ? "" : out_of_file(base, offset);
      e.insert_out += fits ? inserted(base, offset) : "";
      // Out of the file, but another record put a DDS file there.
      e.insert_err += !fits && largest.contains(offset) ? out_of_file(base, offset) : "";
    }
    for (const auto& [offset, dds] : largest) {
      const std::string path = base + "/DXT3/" + texinsert_test::dds_name(offset);
      e.dds[path] = dds_file(dds.width, dds.height, dds.pixels);
      e.listing.push_back(path);
    }
  }
  e.listing = sorted(e.listing);
  return e;
}

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, InsertingTheUntouchedFilesChangesNoByte) {
  const RoundTripCase& c = GetParam();
  ScratchDir dir;
  std::vector<std::string> contents;
  for (const DataFile& file : c.files) {
    contents.push_back(bytes_of(file, static_cast<std::uint32_t>(contents.size() + 1)));
    write_file(dir / file.name, contents.back());
  }
  const Expected e = expected_runs(c, contents);

  const auto extraction = extract(c.masks, dir);
  EXPECT_EQ(extraction.exit_code, 0);
  EXPECT_EQ(extraction.out, e.extract_out);
  expect_boxes(extraction, e.extract_err);
  EXPECT_EQ(listing(dir), e.listing);
  for (const auto& [path, bytes] : e.dds) EXPECT_EQ(read_file(dir / path), bytes) << path;
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    EXPECT_EQ(read_file(dir / c.files[i].name), contents[i]) << "extracted " << c.files[i].name;
  }

  const auto insertion = texinsert(c.masks, dir);
  EXPECT_EQ(insertion.exit_code, 0);
  EXPECT_EQ(insertion.out, e.insert_out);
  expect_boxes(insertion, e.insert_err);
  EXPECT_EQ(listing(dir), e.listing);
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    EXPECT_EQ(read_file(dir / c.files[i].name), contents[i]) << "inserted " << c.files[i].name;
  }
}

// Records around the first megabyte, where a reader in chunks would cut.
constexpr std::uint32_t kChunk = std::uint32_t{1} << 20;

INSTANTIATE_TEST_SUITE_P(
    Cases, RoundTrip,
    testing::Values(
        RoundTripCase{
            "OneRecord", {{"level.bin", 0x600, {{0x40, {.data_offset = 0x400}}}}}, {"level.bin"}},
        RoundTripCase{"OddAlignmentsAndSizes",
                      {{"level.bin",
                        0x20100,
                        {{0x41, {.data_offset = 0x400}},
                         {0x63, {.data_offset = 0x801}},
                         {0x85, {.width = 32, .height = 32, .data_offset = 0xC03}},
                         {0x107, {.width = 17, .height = 19, .data_offset = 0x1001}},
                         {0x1FF, {.width = 8192, .height = 16, .data_offset = 0}}}}},
                      {"level.bin"}},
        RoundTripCase{"SeveralFiles",
                      {{"a.bin", 0x600, {{0x40, {.data_offset = 0x400}}}},
                       {"archive.old.bin", 0x900, {{0x13, {.data_offset = 0x500}}}},
                       {"b.bin", 0x700, {{0x40, {.data_offset = 0x400}}}}},
                      {"*.bin"}},
        RoundTripCase{"TwoRecordsWithOneDataOffset",
                      {{"level.bin",
                        0x800,
                        {{0x20, {.data_offset = 0x400}}, {0x201, {.data_offset = 0x400}}}}},
                      {"level.bin"}},
        // The DDS file holds the larger data range, whichever record comes first.
        RoundTripCase{
            "OneDataOffsetSmallerRecordFirst",
            {{"level.bin",
              0x800,
              {{0x20, {.data_offset = 0x400}}, {0x101, {.width = 32, .data_offset = 0x400}}}}},
            {"level.bin"}},
        RoundTripCase{"OneDataOffsetLargerRecordFirst",
                      {{"level.bin",
                        0x800,
                        {{0x20, {.width = 16, .height = 32, .data_offset = 0x400}},
                         {0x101, {.data_offset = 0x400}}}}},
                      {"level.bin"}},
        RoundTripCase{"PixelDataHoldingARecord",
                      {{"level.bin",
                        0x1000,
                        {{0x40, {.data_offset = 0x400}}, {0x411, {.data_offset = 0x800}}}}},
                      {"level.bin"}},
        RoundTripCase{"DataRangeOverTheRecordItself",
                      {{"level.bin", 0x800, {{0x400, {.data_offset = 0x3F0}}}}},
                      {"level.bin"}},
        // Left out by the extraction; texinsert finds no DDS file for them, except where a
        // record that fits shares the data offset.
        RoundTripCase{"DataRangesPastTheEnd",
                      {{"level.bin",
                        0x800,
                        {{0x10, {.data_offset = 0x800 - 255}},
                         {0x40, {.data_offset = 0xFFFFFF00u}},
                         {0x70, {.width = 8192, .height = 8192, .data_offset = 0}},
                         {0xA0, {.data_offset = 0x800 - 256}},
                         {0xD0, {.width = 64, .height = 64, .data_offset = 0x100}},
                         {0x100, {.data_offset = 0x100}}}}},
                      {"level.bin"}},
        RoundTripCase{"LastPosition",
                      {{"level.bin", 0x200, {{0x200 - 48, {.data_offset = 0}}}}},
                      {"level.bin"}},
        RoundTripCase{"RecordsAcrossTheReadChunk",
                      {{"large.bin",
                        kChunk + 0x100,
                        {{kChunk - 16, {.data_offset = 0x400}},
                         {kChunk + 17, {.data_offset = kChunk - 0x100}},
                         {kChunk + 0x100 - 48, {.data_offset = 0x10}}}}},
                      {"large.bin"}}),
    [](const testing::TestParamInfo<RoundTripCase>& param) {
      return std::string(param.param.name);
    });

// ---- The list ---------------------------------------------------------------------------------

TEST(TexinsertExtract, ListPrintsEveryRecordAndWritesNothing) {
  ScratchDir dir;
  const DataFile file{"level.bin",
                      0x1000,
                      {{0x40, {.data_offset = 0x400}},
                       {0x61, {.width = 17, .height = 8192, .data_offset = 0x800}},
                       {0x123, {.width = 8192, .height = 16, .data_offset = 0x800}}}};
  write_file(dir / "level.bin", bytes_of(file, 1));
  write_file(dir / "empty.bin", "");
  const auto result = extract({"--list", "*.bin"}, dir);
  EXPECT_EQ(result.exit_code, 0);
  expect_boxes(result, "");
  EXPECT_EQ(result.out,
            line("empty.bin") + line("level.bin") +
                line("  position 00000040: 16 x 16, data_offset 00000400, data_size 00000100") +
                line("  position 00000061: 17 x 8192, data_offset 00000800, data_size 00022000 "
                     "- Out of file!") +
                line("  position 00000123: 8192 x 16, data_offset 00000800, data_size 00020000 "
                     "- Out of file!"));
  EXPECT_EQ(listing(dir), sorted({"empty.bin", "level.bin"}));
}

// A sparse file just over 4 GiB: positions past the 4 GiB mark print whole.
TEST(TexinsertExtract, ListShowsPositionsPast4GiB) {
  ScratchDir dir;
  texinsert_test::write_file_past_4GiB(dir / "big.bin");
  const auto result = extract({"--list", "big.bin"}, dir);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out,
            line("big.bin") +
                line("  position 100000010: 16 x 16, data_offset 00000400, data_size 00000100") +
                line("  position 100000FD0: 16 x 16, data_offset 00000800, data_size 00000100"));
  EXPECT_EQ(listing(dir), std::vector<std::string>{"big.bin"});
}

// ---- Arguments and files that cannot be had --------------------------------------------------

TEST(TexinsertExtract, ArgumentsItCannotTakeGiveTheUsage) {
  ScratchDir dir;
  write_file(dir / "a.bin", bytes_of({"a.bin", 0x600, {{0x40, {.data_offset = 0x400}}}}, 1));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--list"}, {"--lists", "a.bin"}, {"a.bin", "-x", "--all"}, {"--"}}) {
    const auto result = extract(args, dir);
    EXPECT_EQ(result.exit_code, 99) << testing::PrintToString(args);
    EXPECT_EQ(result.out, line(kUsage)) << testing::PrintToString(args);
    expect_boxes(result, "");
  }
  const auto help = extract({"--help"}, dir);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with(line(kUsage) + line(""))) << help.out;
  EXPECT_NE(help.out.find("--list"), std::string::npos);
  EXPECT_EQ(listing(dir), std::vector<std::string>{"a.bin"});
}

TEST(TexinsertExtract, AfterTwoDashesANameIsAMask) {
  ScratchDir dir;
  const DataFile file{"--odd.bin", 0x600, {{0x40, {.data_offset = 0x400}}}};
  write_file(dir / file.name, bytes_of(file, 1));
  const auto result = extract({"--", "--odd.bin"}, dir);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, line("--odd.bin") + extracted("--odd", 0x400));
}

TEST(TexinsertExtract, MissingFilesEndTheRunWithTheInsertersCodes) {
  ScratchDir dir;
  const DataFile file{"a.bin", 0x600, {{0x40, {.data_offset = 0x400}}}};
  write_file(dir / "a.bin", bytes_of(file, 1));
  auto result = extract({"*.none"}, dir);
  EXPECT_EQ(result.exit_code, 22);
  EXPECT_EQ(result.out, "");
  expect_boxes(result, box("Not find file(s)!"));
  EXPECT_EQ(listing(dir), std::vector<std::string>{"a.bin"});
  if (e2e::windows_build()) return;  // the first mask only; a dangling link is a POSIX case

  // Files of earlier masks are extracted; the run ends at the first mask without a match.
  result = extract({"a.bin", "*.none", "a.bin"}, dir);
  EXPECT_EQ(result.exit_code, 22);
  EXPECT_EQ(result.out, line("a.bin") + extracted("a", 0x400));
  expect_boxes(result, box("Not find file(s)!"));

  fs::create_symlink("missing-target", dir / "b.bin");  // listed, but nothing to open
  write_file(dir / "c.bin", bytes_of({"c.bin", 0x600, {{0x40, {.data_offset = 0x400}}}}, 3));
  result = extract({"*.bin"}, dir);
  EXPECT_EQ(result.exit_code, 22);
  EXPECT_EQ(result.out, line("a.bin") + extracted("a", 0x400) + line("b.bin"));
  expect_boxes(result, box("Cannot Open File"));
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_FALSE(fs::exists(dir / "c"));
}

// texinsert cannot map an empty file and makes no folders for it; neither does the extraction.
TEST(TexinsertExtract, AnEmptyFileGetsNoFolders) {
  ScratchDir dir;
  write_file(dir / "a.bin", "");
  const auto result = extract({"a.bin"}, dir);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, line("a.bin"));
  expect_boxes(result, "");
  EXPECT_EQ(listing(dir), std::vector<std::string>{"a.bin"});
}

// "data" is its own base name: its folders cannot be made beside it, so no DDS file can be
// written; each record says so, and the run ends with 22.
TEST(TexinsertExtract, ADdsFileThatCannotBeCreatedIsNamed) {
  ScratchDir dir;
  const DataFile file{
      "data", 0x800, {{0x40, {.data_offset = 0x400}}, {0x80, {.data_offset = 0x500}}}};
  const std::string bytes = bytes_of(file, 1);
  write_file(dir / "data", bytes);
  const auto result = extract({"data"}, dir);
  EXPECT_EQ(result.exit_code, 22);
  EXPECT_EQ(result.out, line("data"));
  // Each box is followed by the system's reason on a line of its own.
  expect_boxes(result, box(printed_dds("data", 0x400) + " - Cannot create!") +
                           printed_dds("data", 0x400) + ": Not a directory\n" +
                           box(printed_dds("data", 0x500) + " - Cannot create!") +
                           printed_dds("data", 0x500) + ": Not a directory\n");
  EXPECT_EQ(read_file(dir / "data"), bytes);
  EXPECT_EQ(listing(dir), std::vector<std::string>{"data"});
}

TEST(TexinsertExtract, ExistingDdsFilesAreOverwritten) {
  ScratchDir dir;
  const DataFile file{"level.bin", 0x600, {{0x40, {.data_offset = 0x400}}}};
  const std::string bytes = bytes_of(file, 1);
  write_file(dir / "level.bin", bytes);
  fs::create_directories(dir / "level" / "DXT3");
  write_file(dir / "level" / "DXT3" / "00000400.dds", std::string(5000, 'o'));
  const auto result = extract({"level.bin"}, dir);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(read_file(dir / "level" / "DXT3" / "00000400.dds"),
            dds_file(16, 16, bytes.substr(0x400, 256)));
}

// Two data files of one base name share the texture folders. Where both put the same pixels into
// a DDS file it serves both; other pixels would break the first file's round trip, so the
// second file's record is refused and the DDS file keeps the first one's.
TEST(TexinsertExtract, DataFilesOfOneBaseNameShareDdsFilesOnlyWithTheSamePixels) {
  for (const bool same : {true, false}) {
    ScratchDir dir;
    const DataFile first{"a.bin", 0x600, {{0x40, {.data_offset = 0x400}}}};
    const DataFile second{"a.old", 0x700, {{0x50, {.height = 32, .data_offset = 0x400}}}};
    const std::string first_bytes = bytes_of(first, 1);
    std::string second_bytes = bytes_of(second, 2);
    if (same) place(second_bytes, 0x400, first_bytes.substr(0x400, 256));
    write_file(dir / "a.bin", first_bytes);
    write_file(dir / "a.old", second_bytes);
    const auto result = extract({"a.*"}, dir);
    if (same) {
      // The second record's range holds the first's and more: the file grows to it.
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(result.out,
                line("a.bin") + extracted("a", 0x400) + line("a.old") + extracted("a", 0x400));
      expect_boxes(result, "");
      EXPECT_EQ(read_file(dir / "a" / "DXT3" / "00000400.dds"),
                dds_file(16, 32, second_bytes.substr(0x400, 512)));
      const auto insertion = texinsert({"a.*"}, dir);
      EXPECT_EQ(insertion.out,
                line("a.bin") + inserted("a", 0x400) + line("a.old") + inserted("a", 0x400));
      EXPECT_EQ(read_file(dir / "a.bin"), first_bytes);
      EXPECT_EQ(read_file(dir / "a.old"), second_bytes);
    } else {
      EXPECT_EQ(result.exit_code, 22);
      EXPECT_EQ(result.out, line("a.bin") + extracted("a", 0x400) + line("a.old"));
      expect_boxes(result, box(printed_dds("a", 0x400) + " - Holds other pixels of a.bin!"));
      EXPECT_EQ(read_file(dir / "a" / "DXT3" / "00000400.dds"),
                dds_file(16, 16, first_bytes.substr(0x400, 256)));
    }
    EXPECT_EQ(read_file(dir / "a.bin"), first_bytes);
    EXPECT_EQ(read_file(dir / "a.old"), second_bytes);
  }
}

// A DDS path that leads to the data file itself (a link) is refused: creating it would empty
// the data file.
TEST(TexinsertExtract, ADdsFileThatIsTheDataFileIsRefused) {
  if (e2e::windows_build()) GTEST_SKIP() << "a symbolic link made by the tests is a POSIX case";
  ScratchDir dir;
  const DataFile file{
      "level.bin", 0x800, {{0x40, {.data_offset = 0x400}}, {0x80, {.data_offset = 0x500}}}};
  const std::string bytes = bytes_of(file, 1);
  write_file(dir / "level.bin", bytes);
  fs::create_directories(dir / "level" / "DXT3");
  fs::create_symlink("../../level.bin", dir / "level" / "DXT3" / "00000400.dds");
  const auto result = extract({"level.bin"}, dir);
  EXPECT_EQ(result.exit_code, 22);
  EXPECT_EQ(result.out, line("level.bin") + extracted("level", 0x500));
  expect_boxes(result, box(printed_dds("level", 0x400) + " - DDS file is the data file!"));
  EXPECT_EQ(read_file(dir / "level.bin"), bytes);
}

// ---- An independent reader -------------------------------------------------------------------

bool identify_on_path() {
  return std::system("command -v identify >/dev/null 2>&1") == 0;
}

// ImageMagick's identify on `path`, decoding the pixels (%k counts the colours) and failing on
// any warning: "WIDTH HEIGHT COMPRESSION".
std::string identify(const fs::path& path) {
  const fs::path out = path.parent_path() / "identify.txt";
  const std::string command = "identify -regard-warnings -format '%w %h %C %k\\n' '" +
                              path.string() + "' >'" + out.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::string text = read_file(out);
  fs::remove(out);
  if (status != 0) return "failed: " + text;
  // The colour count varies with the pixels; the first three words are checked.
  std::size_t end = 0;
  for (int words = 0; words < 3 && end != std::string::npos; ++words) end = text.find(' ', end + 1);
  return text.substr(0, end);
}

TEST(TexinsertExtract, AnImageReaderTakesTheDdsFilesAsDxt3) {
  if (!identify_on_path()) GTEST_SKIP() << "ImageMagick's identify is not on PATH";
  ScratchDir dir;
  const DataFile file{"level.bin",
                      0x30000,
                      {{0x40, {.data_offset = 0x400}},
                       {0x80, {.width = 8192, .height = 16, .data_offset = 0x10000}},
                       {0xC0, {.width = 20, .height = 24, .data_offset = 0x800}},
                       {0x101, {.width = 17, .height = 19, .data_offset = 0xC01}}}};
  write_file(dir / "level.bin", bytes_of(file, 1));
  ASSERT_EQ(extract({"level.bin"}, dir).exit_code, 0);
  const fs::path dxt3 = dir / "level" / "DXT3";
  EXPECT_EQ(identify(dxt3 / "00000400.dds"), "16 16 DXT3");
  EXPECT_EQ(identify(dxt3 / "00010000.dds"), "8192 16 DXT3");
  EXPECT_EQ(identify(dxt3 / "00000800.dds"), "20 24 DXT3");
  EXPECT_EQ(identify(dxt3 / "00000C01.dds"), "17 19 DXT3");
}

}  // namespace
