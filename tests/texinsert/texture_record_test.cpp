// The record rules, the names, and the insertion plan over an image, with real DDS files in a
// scratch folder.
#include "texinsert/texture_record.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "common/platform/platform.h"
#include "records.h"
#include "support/e2e.h"
#include "texinsert/insertion_plan.h"

namespace {

namespace fs = std::filesystem;
using texinsert::FailedRule;
using texinsert_test::dds_bytes;
using texinsert_test::dds_name;
using texinsert_test::Fields;
using texinsert_test::place;
using texinsert_test::record_bytes;

std::uint8_t* bytes_of(std::string& s) {
  return reinterpret_cast<std::uint8_t*>(s.data());
}

// ---- Layout and rules ----------------------------------------------------------------------

TEST(TextureRecord, FieldsAreLittleEndianAtTheirOffsets) {
  std::string bytes(33, '\0');
  place(
      bytes, 1,
      record_bytes(
          {.width = 0x1234, .height = 0x0456, .data_offset = 0xA1B2C3D4, .data_size = 0x01020304}));
  const auto& r = kit::record_at<texinsert::TextureRecord>(bytes_of(bytes), 1);
  EXPECT_TRUE(r.magic.is("mtib"));
  EXPECT_EQ(bytes.substr(1, 4), "mtib");
  EXPECT_EQ(bytes.substr(5, 4), "\x34\x12\x56\x04");
  EXPECT_EQ(bytes.substr(17, 4), "\x34\x12\x56\x04");
  EXPECT_EQ(bytes.substr(25, 8), "\xD4\xC3\xB2\xA1\x04\x03\x02\x01");
  EXPECT_EQ(r.width, 0x1234u);
  EXPECT_EQ(r.height, 0x0456u);
  EXPECT_EQ(r.width_copy, 0x1234u);
  EXPECT_EQ(r.height_copy, 0x0456u);
  EXPECT_EQ(r.data_offset, 0xA1B2C3D4u);
  EXPECT_EQ(r.data_size, 0x01020304u);
}

struct RuleCase {
  const char* name;
  Fields fields;
  FailedRule expected;
};

// The case's name, not its bytes, in test listings.
void PrintTo(const RuleCase& c, std::ostream* os) {
  *os << c.name;
}

class Rules : public testing::TestWithParam<RuleCase> {};

TEST_P(Rules, FirstFailedRuleInOrder) {
  const RuleCase& c = GetParam();
  // At an odd position, behind a byte that is not part of the record.
  std::string bytes = "\x6D" + record_bytes(c.fields);
  EXPECT_EQ(texinsert::first_failed_rule(bytes_of(bytes), 1), c.expected);
  EXPECT_EQ(texinsert::match_texture_record(bytes_of(bytes), 1), c.expected == FailedRule::none);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rules,
    testing::Values(
        RuleCase{"w16_h16", {}, FailedRule::none},
        RuleCase{"w8192_h16", {.width = 8192}, FailedRule::none},
        RuleCase{"w16_h8192", {.height = 8192}, FailedRule::none},
        RuleCase{"w8192_h8192", {.width = 8192, .height = 8192}, FailedRule::none},
        RuleCase{"w15", {.width = 15}, FailedRule::width_bounds},
        RuleCase{"w8193", {.width = 8193}, FailedRule::width_bounds},
        RuleCase{"w0", {.width = 0}, FailedRule::width_bounds},
        RuleCase{"w65535", {.width = 65535}, FailedRule::width_bounds},
        RuleCase{"h15", {.height = 15}, FailedRule::height_bounds},
        RuleCase{"h8193", {.height = 8193}, FailedRule::height_bounds},
        RuleCase{"h0", {.height = 0}, FailedRule::height_bounds},
        RuleCase{"width_copy_differs", {.width_copy = 17}, FailedRule::width_copy},
        RuleCase{"width_copy_high_byte", {.width_copy = 0x0110}, FailedRule::width_copy},
        RuleCase{"height_copy_differs", {.height_copy = 17}, FailedRule::height_copy},
        RuleCase{"data_size_half", {.width = 64, .data_size = 64 * 16 / 2}, FailedRule::data_size},
        RuleCase{"data_size_plus_one", {.data_size = 257}, FailedRule::data_size},
        RuleCase{"data_size_zero", {.data_size = 0}, FailedRule::data_size},
        RuleCase{"magic_bitm", {.magic = "bitm"}, FailedRule::magic},
        RuleCase{"magic_upper", {.magic = "MTIB"}, FailedRule::magic},
        RuleCase{"magic_last_byte", {.magic = "mtia"}, FailedRule::magic},
        RuleCase{"magic_first_byte", {.magic = "ltib"}, FailedRule::magic},
        // Several rules broken: the first in the order magic, width_copy, height_copy, width
        // bounds, height bounds, data_size is the one reported.
        RuleCase{"magic_before_all",
                 {.magic = "tnof", .width = 1, .height = 1, .width_copy = 2, .data_size = 9},
                 FailedRule::magic},
        RuleCase{"width_copy_before_height_copy",
                 {.width_copy = 1, .height_copy = 1},
                 FailedRule::width_copy},
        RuleCase{
            "height_copy_before_bounds", {.width = 15, .height_copy = 1}, FailedRule::height_copy},
        RuleCase{"width_bounds_before_height_bounds",
                 {.width = 8193, .height = 15},
                 FailedRule::width_bounds},
        RuleCase{"height_bounds_before_data_size",
                 {.height = 9000, .data_size = 1},
                 FailedRule::height_bounds}),
    [](const testing::TestParamInfo<RuleCase>& param) { return std::string(param.param.name); });

TEST(TextureRecord, UnexaminedBytesDoNotMatter) {
  std::string bytes = record_bytes({});
  for (int fill : {0x00, 0x6D, 0xFF}) {
    for (std::size_t i : {8, 9, 10, 11, 12, 13, 14, 15, 20, 21, 22, 23}) {
      bytes[i] = static_cast<char>(fill);
    }
    EXPECT_TRUE(texinsert::match_texture_record(bytes_of(bytes), 0));
  }
}

// ---- Names -----------------------------------------------------------------------------------

// The cut itself is kit::path_stem's (common tests); here, which rule the base name takes.
TEST(BaseName, CutAtTheFirstDotButNeverAtTheFirstByte) {
  EXPECT_EQ(texinsert::base_name("archive.old.bin"), "archive");
  EXPECT_EQ(texinsert::base_name("data"), "data");
  EXPECT_EQ(texinsert::base_name(".cache.bin"), ".cache");
}

TEST(Paths, FormatsMadeNative) {
  const std::string s(1, kit::kPathSeparator);
  EXPECT_EQ(texinsert::dds_path("level", 0x4C0), "level" + s + "DXT3" + s + "000004C0.dds");
  EXPECT_EQ(texinsert::dds_path("lv", 0xFFFFFFFFu), "lv" + s + "DXT3" + s + "FFFFFFFF.dds");
  EXPECT_EQ(texinsert::dds_path(".cache", 0xABCDEF), ".cache" + s + "DXT3" + s + "00ABCDEF.dds");
  const auto folders = texinsert::texture_folders("archive");
  EXPECT_EQ(folders[0], "archive");
  EXPECT_EQ(folders[1], "archive" + s + "DXT1");
  EXPECT_EQ(folders[2], "archive" + s + "DXT3");
  EXPECT_EQ(folders[3], "archive" + s + "DXT5");
  EXPECT_EQ(folders[4], "archive" + s + "TGA32");
  // A long base name is never cut.
  const std::string long_base(5000, 'n');
  EXPECT_EQ(texinsert::dds_path(long_base, 1), long_base + s + "DXT3" + s + "00000001.dds");
}

// ---- The insertion plan over an image, with DDS files in a scratch folder --------------------

class Scan : public testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& folder : texinsert::texture_folders(base_)) {
      ASSERT_FALSE(kit::create_folder(folder)) << folder;
    }
    e2e::write_file(data_path_, "the data file the image is of");
    data_file_ = kit::File::open(data_path_.string(), kit::FileAccess::read);
    ASSERT_TRUE(data_file_);
  }

  // Puts the DDS file for `data_offset` with these pixels (after the 128-byte header).
  void dds(std::uint32_t data_offset, const std::string& pixels) {
    e2e::write_file(dir_ / "level" / "DXT3" / dds_name(data_offset), dds_bytes(pixels));
  }
  std::string path(std::uint32_t data_offset) const {
    return texinsert::dds_path(base_, data_offset);
  }
  std::string inserted(std::uint32_t data_offset) const {
    return path(data_offset) + " - Inserted\n";
  }

  struct Output {
    std::string out;
    std::string err;
  };
  // Plans the insertions into `view` whole, showing each refusal as the program does, then
  // prints the Inserted lines; returns what went to standard output and to standard error.
  Output scan(std::string& view) { return scan(view, view.size()); }
  Output scan(std::string& view, std::uint64_t size) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    plan_ = plan(view, size);
    texinsert::print_inserted(plan_);
    std::fflush(stdout);
    Output output;
    output.out = testing::internal::GetCapturedStdout();
    output.err = testing::internal::GetCapturedStderr();
    return output;
  }

  // Scans `view` with a record at `position` whose pixel data, at `data_offset`, holds a record
  // `inner` bytes in; that one's pixel data (256 'r') goes to 0x800. Returns standard output.
  std::string scan_nested(std::string& view, std::size_t position, std::uint32_t data_offset,
                          std::size_t inner) {
    place(view, position, record_bytes({.data_offset = data_offset}));
    std::string pixels(256, 'q');
    place(pixels, inner, record_bytes({.data_offset = 0x800}));
    dds(data_offset, pixels);
    dds(0x800, std::string(256, 'r'));
    return scan(view).out;
  }

  texinsert::InsertionPlan plan(std::string& view, std::uint64_t size) {
    texinsert::DdsFiles source(data_file_);
    return texinsert::plan_insertions(
        bytes_of(view), size, base_, source,
        {.on_refusal = [](const std::string& text) { kit::show_message(text, "Error"); }});
  }

  e2e::ScratchDir dir_;
  std::string base_ = (dir_ / "level").string();
  fs::path data_path_ = dir_ / "level.bin";
  kit::File data_file_;
  texinsert::InsertionPlan plan_;
};

TEST_F(Scan, InsertsThePixelBytesAfterTheDdsHeader) {
  std::string view = e2e::pattern_bytes(0x600, 1);
  place(view, 0x40, record_bytes({.data_offset = 0x400}));
  const std::string pixels = e2e::pattern_bytes(256, 2);
  dds(0x400, pixels + "mipmaps that are never used");
  std::string expected = view;
  place(expected, 0x400, pixels);
  const Output output = scan(view);
  EXPECT_EQ(output.out, inserted(0x400));
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(view, expected);
}

TEST_F(Scan, DdsOf384BytesIsEnoughAnd383IsNot) {
  const std::string pixels = e2e::pattern_bytes(256, 3);
  std::string view = e2e::pattern_bytes(0x600, 4);
  place(view, 0x10, record_bytes({.data_offset = 0x400}));
  const std::string original = view;

  dds(0x400, pixels.substr(0, 255));  // 383 bytes
  Output output = scan(view);
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "Error: Error in DDS!\n");
  EXPECT_EQ(view, original);

  dds(0x400, pixels);  // 384 bytes
  output = scan(view);
  EXPECT_EQ(output.out, inserted(0x400));
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(view.substr(0x400, 256), pixels);
}

TEST_F(Scan, MissingDdsIsPassedOverSilently) {
  std::string view = e2e::pattern_bytes(0x600, 5);
  place(view, 0x10, record_bytes({.data_offset = 0x400}));
  place(view, 0x30, record_bytes({.data_offset = 0x500}));
  dds(0x500, std::string(256, 'p'));
  const Output output = scan(view);
  EXPECT_EQ(output.out, inserted(0x500));
  EXPECT_EQ(output.err, "");
}

// Positions run from 0 to size - 48: a record closer to the end than 48 bytes is never examined.
TEST_F(Scan, PositionsRunFromZeroToSizeMinus48) {
  dds(0, e2e::pattern_bytes(256, 6));
  dds(1, e2e::pattern_bytes(256, 6));
  const std::string out_of_file = "Error: " + path(0) + " - Out of file!\n";
  struct Case {
    std::size_t size;
    std::size_t position;
    std::uint32_t data_offset;
    std::string out;
    std::string err;
  };
  std::vector<Case> cases = {
      {47, 0, 0, "", ""},
      // Examined: its data range (256 bytes) does not fit a 48-byte file.
      {48, 0, 0, "", out_of_file},
      {48, 1, 1, "", ""},
  };
  for (std::size_t back = 32; back <= 56; ++back) {
    cases.push_back({0x200, 0x200 - back, 0, back >= 48 ? inserted(0) : "", ""});
  }
  for (const Case& c : cases) {
    std::string view(c.size, '\0');
    place(view, c.position, record_bytes({.data_offset = c.data_offset}));
    ASSERT_EQ(view.size(), c.size);
    const Output output = scan(view);
    EXPECT_EQ(output.out, c.out) << "record at " << c.position << " of " << c.size;
    EXPECT_EQ(output.err, c.err) << "record at " << c.position << " of " << c.size;
  }
}

TEST_F(Scan, RecordsAreFoundAtEveryAlignment) {
  const std::string pixels = e2e::pattern_bytes(256, 7);
  dds(0x800, pixels);
  const std::string background = e2e::pattern_bytes(0x900, 8);
  for (std::size_t position = 0x100; position < 0x100 + 130; ++position) {
    std::string view = background;
    place(view, position, record_bytes({.data_offset = 0x800}));
    const Output output = scan(view);
    EXPECT_EQ(output.out, inserted(0x800)) << "record at " << position;
    EXPECT_EQ(view.substr(0x800, 256), pixels) << "record at " << position;
  }
}

TEST_F(Scan, ManyRecordsInOneViewAllInOrder) {
  std::string view = e2e::pattern_bytes(0x10000, 9);
  std::string expected_out;
  for (std::uint32_t i = 0; i < 40; ++i) {
    const std::uint32_t offset = 0x8000 + i * 0x100;
    place(view, 0x100 + i * 97, record_bytes({.data_offset = offset}));
    dds(offset, std::string(256, static_cast<char>('A' + i)));
    expected_out += inserted(offset);
  }
  EXPECT_EQ(scan(view).out, expected_out);
  for (std::uint32_t i = 0; i < 40; ++i) {
    EXPECT_EQ(view.substr(0x8000 + i * 0x100, 256), std::string(256, static_cast<char>('A' + i)));
  }
}

// Record B starts 8 bytes into record A, in A's unexamined bytes; B's copy fields are A's data
// offset, so A's pixel data sits at 0x00100010 (B is 16 x 16).
TEST_F(Scan, OverlappingRecordsAreBothInserted) {
  std::string view(0x100200, '\0');
  place(view, 0x40, record_bytes({.data_offset = 0x00100010}));
  // Only B's examined bytes: its copy fields are already there as A's data offset.
  const std::string b = record_bytes({.data_offset = 0x200});
  place(view, 0x48, b.substr(0, 8));
  ASSERT_EQ(view.substr(0x48 + 16, 4), b.substr(16, 4));
  place(view, 0x48 + 24, b.substr(24, 8));
  ASSERT_TRUE(texinsert::match_texture_record(bytes_of(view), 0x40));
  ASSERT_TRUE(texinsert::match_texture_record(bytes_of(view), 0x48));
  dds(0x00100010, std::string(256, 'a'));
  dds(0x200, std::string(256, 'b'));
  EXPECT_EQ(scan(view).out, inserted(0x00100010) + inserted(0x200));
  EXPECT_EQ(view.substr(0x00100010, 256), std::string(256, 'a'));
  EXPECT_EQ(view.substr(0x200, 256), std::string(256, 'b'));
}

TEST_F(Scan, InsertedDataAheadOfTheScanIsScanned) {
  std::string view(0x1000, '\0');
  EXPECT_EQ(scan_nested(view, 0x40, 0x400, 0x21), inserted(0x400) + inserted(0x800));
  EXPECT_EQ(view.substr(0x800, 256), std::string(256, 'r'));
}

// The inserted data starts right after the record, within the same 64 positions as the record,
// so a search that kept the candidates it had read before the insertion would miss it.
TEST_F(Scan, InsertedDataRightAfterTheRecordIsScanned) {
  std::string view(0x1000, '\0');
  EXPECT_EQ(scan_nested(view, 0x40, 0x60, 3), inserted(0x60) + inserted(0x800));
  EXPECT_EQ(view.substr(0x800, 256), std::string(256, 'r'));
}

TEST_F(Scan, InsertedDataBehindTheScanIsNotScannedAgain) {
  std::string view(0x1000, '\0');
  EXPECT_EQ(scan_nested(view, 0x600, 0x100, 0x10), inserted(0x100));
  EXPECT_EQ(view.substr(0x800, 256), std::string(256, '\0'));
}

TEST_F(Scan, ARecordOverwrittenByItsOwnDataIsInsertedWholeAndTheNewBytesAreScanned) {
  std::string view(0x1000, '\0');
  place(view, 0x400, record_bytes({.data_offset = 0x400}));
  // The record's own pixel data holds a record one byte further on.
  std::string pixels = e2e::pattern_bytes(256, 10);
  place(pixels, 1, record_bytes({.data_offset = 0xC00}));
  dds(0x400, pixels);
  dds(0xC00, std::string(256, 's'));
  EXPECT_EQ(scan(view).out, inserted(0x400) + inserted(0xC00));
  EXPECT_EQ(view.substr(0x400, 256), pixels);
  EXPECT_EQ(view.substr(0xC00, 256), std::string(256, 's'));
}

TEST_F(Scan, TwoRecordsWithOneDataOffsetBothReceiveTheFile) {
  std::string view(0x800, '\0');
  place(view, 0x20, record_bytes({.data_offset = 0x400}));
  place(view, 0x200, record_bytes({.data_offset = 0x400}));
  dds(0x400, std::string(256, 't'));
  EXPECT_EQ(scan(view).out, inserted(0x400) + inserted(0x400));
  EXPECT_EQ(view.substr(0x400, 256), std::string(256, 't'));
}

TEST_F(Scan, ADataRangePastTheEndIsNeverWrittenAndTheScanGoesOn) {
  const std::size_t size = 0x800;
  std::string view(size, '\0');
  place(view, 0x10, record_bytes({.data_offset = size - 255}));  // one byte too far
  // Would wrap to 0 in 32-bit arithmetic.
  place(view, 0x40, record_bytes({.data_offset = 0xFFFFFF00u}));
  place(view, 0x70, record_bytes({.width = 8192, .height = 8192, .data_offset = 0}));
  place(view, 0xA0, record_bytes({.data_offset = size - 256}));  // ends at the file's end
  // Full-sized DDS files where that is cheap; out of file is checked before the DDS size.
  dds(size - 255, std::string(256, 'x'));
  dds(0xFFFFFF00u, std::string(256, 'x'));
  dds(0, std::string(256, 'x'));
  dds(size - 256, std::string(256, 'u'));
  const std::string before = view;
  const Output output = scan(view);
  EXPECT_EQ(output.err, "Error: " + path(size - 255) + " - Out of file!\n" +  //
                            "Error: " + path(0xFFFFFF00u) + " - Out of file!\n" +
                            "Error: " + path(0) + " - Out of file!\n");
  EXPECT_EQ(output.out, inserted(size - 256));
  EXPECT_EQ(view.substr(0, size - 256), before.substr(0, size - 256));
  EXPECT_EQ(view.substr(size - 256), std::string(256, 'u'));
}

TEST_F(Scan, OutOfFileIsReportedBeforeTheDdsSize) {
  std::string view(0x200, '\0');
  place(view, 0x10, record_bytes({.data_offset = 0x180}));
  dds(0x180, "short");
  EXPECT_EQ(scan(view).err, "Error: " + path(0x180) + " - Out of file!\n");
}

// The plan counts what became of each record and holds the range of every insertion; the
// refusals are in it with their messages, the records without new bytes are only counted.
TEST_F(Scan, ThePlanSaysWhatBecameOfEachRecord) {
  std::string view(0x600, '\0');
  place(view, 0x10, record_bytes({.data_offset = 0x100}));
  place(view, 0x30, record_bytes({.data_offset = 0x200}));
  place(view, 0x50, record_bytes({.data_offset = 0x300}));
  place(view, 0x70, record_bytes({.data_offset = 0x501}));
  place(view, 0x90, record_bytes({.data_offset = 0x400}));
  dds(0x100, std::string(256, 'v'));
  dds(0x200, std::string(255, 'v'));
  dds(0x501, std::string(256, 'v'));
  dds(0x400, std::string(256, 'w'));
  const Output output = scan(view);
  EXPECT_EQ(output.out, inserted(0x100) + inserted(0x400));
  EXPECT_EQ(output.err, "Error: Error in DDS!\nError: " + path(0x501) + " - Out of file!\n");
  EXPECT_EQ(plan_.inserted, 2u);
  EXPECT_EQ(plan_.refused, 2u);
  EXPECT_EQ(plan_.passed_over, 1u);
  EXPECT_TRUE(plan_.failure.empty());
  ASSERT_EQ(plan_.records.size(), 4u);
  EXPECT_EQ(plan_.records[1].position, 0x30u);
  EXPECT_FALSE(plan_.records[1].inserted);
  EXPECT_EQ(plan_.records[1].message, "Error in DDS!");
  EXPECT_EQ(plan_.records[2].dds_path, path(0x501));
  EXPECT_EQ(plan_.change.old_size, 0x600u);
  EXPECT_EQ(plan_.change.new_size, 0x600u);
  EXPECT_EQ(plan_.change.ranges, (std::vector<kit::ByteRange>{{0x100, 256}, {0x400, 256}}));
  EXPECT_EQ(view.substr(0x100, 256), std::string(256, 'v'));
  EXPECT_EQ(view.substr(0x200, 0x200), std::string(0x200, '\0'));
}

// A DDS file that is the data file itself (a link to it) is passed over without a word.
TEST_F(Scan, ADdsFileThatIsTheDataFileIsPassedOver) {
  if (e2e::windows_build()) GTEST_SKIP() << "a symbolic link made by the tests is a POSIX case";
  std::string view(0x600, '\0');
  place(view, 0x10, record_bytes({.data_offset = 0x100}));
  fs::create_symlink(data_path_, dir_ / "level" / "DXT3" / dds_name(0x100));
  const Output output = scan(view);
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(plan_.passed_over, 1u);
  EXPECT_TRUE(plan_.change.ranges.empty());
}

// A DDS file that ends early while it is read ends the plan with a message naming it and the
// reason; what was planned so far stays in the plan, which the caller must not commit.
TEST_F(Scan, ADdsFileCutShortWhileReadEndsThePlan) {
  dds(0x100, std::string(256, 'v'));
  const std::string record = record_bytes({.data_offset = 0x100});
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(record.data());
  const auto parsed = kit::record_at<texinsert::TextureRecord>(bytes, 0);
  texinsert::DdsFiles source(data_file_);
  ASSERT_TRUE(source.find(parsed, path(0x100)));
  EXPECT_EQ(source.refusal(parsed), "");
  fs::resize_file(dir_ / "level" / "DXT3" / dds_name(0x100), 200);
  std::string into(256, '\0');
  const std::string failure =
      source.read(parsed, {reinterpret_cast<std::uint8_t*>(into.data()), into.size()});
  EXPECT_EQ(failure, path(0x100) + " - the file changed during the run");
}

}  // namespace
