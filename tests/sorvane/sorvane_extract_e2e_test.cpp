// sorvane-extract run as a process: the tables it writes insert back to the very same bytes.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/e2e.h"

namespace {

using e2e::nl;
using e2e::read_file;
using e2e::run;
using e2e::ScratchDir;
using e2e::utf16le;
using e2e::write_file;
namespace fs = std::filesystem;

// The UTF-8 byte order mark: a table extracted with --utf8 begins with it, and the error log of an
// insert from such a table holds it even when no text overflowed.
const std::string kMark = "\xEF\xBB\xBF";

// Extracting with `extract_args` and inserting the result with `insert_args` leaves `target`
// byte for byte as it was; returns the extracted table.
std::string expect_round_trip(const ScratchDir& dir, const std::vector<std::string>& extract_args,
                              const std::vector<std::string>& insert_args) {
  const std::string before = read_file(dir / "ui.bin");
  const auto extracted = run("sorvane-extract", extract_args, dir.path());
  EXPECT_EQ(extracted.exit_code, 0) << extracted.out;
  const auto inserted = run("sorvane", insert_args, dir.path());
  // A finished insert exits with 1, not 0; the extractor's success is 0.
  EXPECT_EQ(inserted.exit_code, 1) << inserted.out;
  EXPECT_EQ(read_file(dir / "ui.bin"), before);
  // Nothing was too long for its slot.
  const std::string table = read_file(dir / "back.txt");
  // The error log is named after the target; holding nothing, or only the mark that the table also
  // starts with, means no text overflowed its slot. In the Utf8 case the table starts with kMark,
  // so ui.err must equal kMark.
  EXPECT_EQ(read_file(dir / "ui.err"), table.starts_with(kMark) ? kMark : "");
  return table;
}

// One extraction case: `table` is inserted first to put texts into the target, the options go to
// each tool, and `extracted` is what the extractor must write back from those slots.
struct TableCase {
  const char* name;
  std::string table;
  std::vector<std::string> extract_options;
  std::vector<std::string> insert_options;
  std::string extracted;  // the table the extractor writes
};

class ExtractFromTable : public testing::TestWithParam<TableCase> {};

TEST_P(ExtractFromTable, WritesATableThatInsertsBackToTheSameBytes) {
  const TableCase& c = GetParam();
  ScratchDir dir;
  write_file(dir / "table.txt", c.table);
  // The starting target; the first insert overwrites it at the table's slots, and the rest stays
  // as the pattern left it.
  write_file(dir / "ui.bin", e2e::pattern_bytes(0x80, 3));
  std::vector<std::string> insert = {"table.txt", "ui.bin"};
  insert.insert(insert.end(), c.insert_options.begin(), c.insert_options.end());
  // Setup must succeed, or the round trip would compare against a target the table never wrote.
  ASSERT_EQ(run("sorvane", insert, dir.path()).exit_code, 1);

  std::vector<std::string> extract = c.extract_options;
  extract.insert(extract.end(), {"table.txt", "ui.bin", "back.txt"});
  // The second insert reads the extracted table but keeps the case's insert options, so "NOT RUS"
  // pairs with --no-cyrillic.
  insert[0] = "back.txt";
  EXPECT_EQ(expect_round_trip(dir, extract, insert), c.extracted);
}

// In Cyrillic, the second text has 11 characters but its slot only 6 units: the insert keeps 5
// characters and a space, and the extractor drops the trailing space, so " (Esc)" is lost. In
// SlotOfSpacesAndSlotZero, a slot of only spaces and a slot of length 0 both come back as empty
// texts.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractFromTable,
    testing::Values(TableCase{"Cyrillic",
                              "0$8 \"\xD4\xE0\xE9\xEB\"\r\n10$6 \"\xC2\xFB\xF5\xEE\xE4 (Esc)\"\r\n",
                              {},
                              {},
                              "0$8 \"\xD4\xE0\xE9\xEB\"\r\n10$6 \"\xC2\xFB\xF5\xEE\xE4\"\r\n"},
                    TableCase{"AtSignsControlBytesQuotes",
                              "0$10 \"a@@b@0A@09 \"q\" \x7F\"\r\n20$4 \"  x\"\r\n",
                              {},
                              {},
                              "0$10 \"a@@b@0A@09 \"q\" \x7F\"\r\n20$4 \"  x\"\r\n"},
                    TableCase{"MappingOff",
                              "0$4 \"\xC0\xFF\xA8!\"\r\n",
                              {"--no-cyrillic"},
                              {"NOT RUS"},
                              "0$4 \"\xC0\xFF\xA8!\"\r\n"},
                    TableCase{"Utf8",
                              kMark + "0$6 \"Grüße\"\r\n10$3 \"a😀\"\r\n",
                              {"--utf8"},
                              {},
                              kMark + "0$6 \"Grüße\"\r\n10$3 \"a😀\"\r\n"},
                    TableCase{"SlotOfSpacesAndSlotZero",
                              "0$4 \"    \"\r\n8$0 \"x\"\r\n",
                              {},
                              {},
                              "0$4 \"\"\r\n8$0 \"\"\r\n"}),
    [](const testing::TestParamInfo<TableCase>& p) { return std::string(p.param.name); });

TEST(ExtractUtf8, ArbitraryCodeUnitsComeBackExceptLoneSurrogates) {
  ScratchDir dir;
  // Slots of pseudo-random code units (no U+0000, no trailing space, surrogates only in pairs),
  // and one slot holding a lone surrogate, which UTF-8 cannot carry.
  std::u16string units;
  // A fixed seed makes the same units, and so the same test, on every run.
  std::uint32_t state = 12345;
  std::string table = kMark;
  for (int slot = 0; slot < 16; ++slot) {
    const std::size_t start = units.size();
    while (units.size() - start < 30) {
      state = state * 1664525u + 1013904223u;
      // The range 1..0xFFFE keeps U+0000 out of every slot.
      const char16_t u = static_cast<char16_t>(1 + (state >> 16) % 0xFFFE);
      // Any surrogate drawn is replaced by a whole pair, so surrogates only appear paired. A pair
      // can push a slot to 31 units, because the loop stops at 30 or more.
      if (u >= 0xD800 && u <= 0xDFFF) {
        units += u"\U00012345";
      } else {
        units += u;
      }
    }
    while (units.size() - start < 32) units += u'z';
    char line[32];
    // Offsets are in bytes and two per unit, and 20 is the slot's 32 units in hex. For example,
    // slot 1 starts at unit 32, so its line is "40$20".
    std::snprintf(line, sizeof line, "%X$20 \"x\"\r\n", static_cast<unsigned>(2 * start));
    table += line;
  }
  units +=
      u"ab\xD800"
      u"cd";
  // After 16 slots of 32 units, the lone-surrogate slot starts at byte 0x400 and holds 5 units.
  table += "400$5 \"x\"\r\n";
  write_file(dir / "table.txt", table);
  write_file(dir / "ui.bin", utf16le(units));

  const auto extracted =
      run("sorvane-extract", {"--utf8", "table.txt", "ui.bin", "back.txt"}, dir.path());
  EXPECT_EQ(extracted.exit_code, 0);
  // The extractor reports the slot that UTF-8 cannot hold but still exits 0.
  EXPECT_EQ(extracted.out,
            "Error - Slot at offset 00000400 holds a character the table cannot express!" + nl());
  const auto inserted = run("sorvane", {"back.txt", "ui.bin"}, dir.path());
  EXPECT_EQ(inserted.exit_code, 1);
  EXPECT_EQ(inserted.out, "");
  // Every slot, including the one with the lone surrogate, leaves the target as it was.
  EXPECT_EQ(read_file(dir / "ui.bin"), utf16le(units));
}

TEST(ExtractScan, FindsTheTextsOfAFileAndInsertsBackUnchanged) {
  ScratchDir dir;
  // "Load game" starts after 64 pattern bytes and 2 zero bytes, at 66 = 0x42, and is 9 units long.
  // The second text starts at 128 and takes 12 units (C), trailing spaces included, but its
  // extracted text ends before them.
  const std::string file = e2e::pattern_bytes(64, 1) + std::string(2, '\0') +
                           utf16le(u"Load game") + std::string(2, '\0') +
                           e2e::pattern_bytes(40, 2) + std::string(2, '\0') +
                           utf16le(u"Новая игра  ") + std::string(2, '\0');
  write_file(dir / "ui.bin", file);
  const auto r = run("sorvane-extract", {"--scan", "--min", "6", "ui.bin", "back.txt"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  const std::string table = read_file(dir / "back.txt");
  EXPECT_NE(table.find("42$9 \"Load game\"\r\n"), std::string::npos) << table;
  EXPECT_NE(table.find("$C \"\xCD\xEE\xE2\xE0\xFF \xE8\xE3\xF0\xE0\"\r\n"), std::string::npos)
      << table;
  // Inserting the scanned table must change no byte.
  EXPECT_EQ(run("sorvane", {"back.txt", "ui.bin"}, dir.path()).exit_code, 1);
  EXPECT_EQ(read_file(dir / "ui.bin"), file);
}

TEST(ExtractRun, ArgumentsAndFileErrors) {
  ScratchDir dir;
  write_file(dir / "table.txt", "0$2 \"ok\"\r\n10$2 \"far\"\r\n");
  write_file(dir / "ui.bin", utf16le(u"ok"));

  auto r = run("sorvane-extract", {"--help"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("--scan"), std::string::npos);

  // Each of these argument lists is refused with exit 99 and the usage text, before any output is
  // made.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"table.txt", "ui.bin"},
                                               {"--scan", "ui.bin"},
                                               {"--bogus", "table.txt", "ui.bin", "out.txt"},
                                               {"--utf8", "--no-cyrillic", "a", "b", "c"},
                                               {"--scan", "--min", "0", "ui.bin", "out.txt"}}) {
    r = run("sorvane-extract", args, dir.path());
    EXPECT_EQ(r.exit_code, 99);
    EXPECT_EQ(r.out.rfind("Using sorvane-extract", 0), 0u);
  }
  // None of the refused runs created out.txt.
  EXPECT_FALSE(fs::exists(dir / "out.txt"));

  // Missing inputs exit 22, the code used for file errors.
  r = run("sorvane-extract", {"missing.txt", "ui.bin", "out.txt"}, dir.path());
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_EQ(r.out, "Error - Not find file(s)!" + nl());
  r = run("sorvane-extract", {"table.txt", "missing.bin", "out.txt"}, dir.path());
  EXPECT_EQ(r.exit_code, 22);

  // An output naming an input is refused, and that input is not overwritten.
  r = run("sorvane-extract", {"table.txt", "ui.bin", "table.txt"}, dir.path());
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_EQ(r.out, "Error - New string table table.txt is an input file!" + nl());
  EXPECT_EQ(read_file(dir / "table.txt"), "0$2 \"ok\"\r\n10$2 \"far\"\r\n");

  // The slot at 0x10 lies beyond the 4-byte target: it is reported and left out of the table, yet
  // the run exits 0 and keeps the slot that fits.
  r = run("sorvane-extract", {"table.txt", "ui.bin", "out.txt"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Error - Slot at offset 00000010 lies outside the file!" + nl());
  EXPECT_EQ(read_file(dir / "out.txt"), "0$2 \"ok\"\r\n");
}

// The new table is written whole or not at all: a full disk leaves neither a partial table nor
// the temporary file, and an older table under the name stays as it was.
TEST(ExtractOutput, FullDiskLeavesNoPartialTable) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  ScratchDir dir;
  write_file(dir / "ui.bin", utf16le(u"File    Edit    View    "));
  // The second pass puts an older table under the output name first, to check that a failed write
  // keeps it.
  for (const bool older : {false, true}) {
    if (older) write_file(dir / "out.txt", "older");
    // The table's write fails, then the flush before the rename.
    for (const char* control : {"KIT_FAULT_FAIL_WRITE", "KIT_FAULT_FAIL_SYNC"}) {
      // KIT_FAULT_PATH limits faults to out.txt; ENOSPC is the error the run reports as "No space
      // left on device".
      const auto r = run("sorvane-extract", {"--scan", "ui.bin", "out.txt"}, dir.path(),
                         e2e::with_faults({{"KIT_FAULT_PATH", "out.txt"}, {control, "1:ENOSPC"}}));
      EXPECT_EQ(r.exit_code, 22);
      EXPECT_EQ(r.out, "Error - out.txt - No space left on device!" + nl());
      EXPECT_EQ(fs::exists(dir / "out.txt"), older);
      // With no older table this compares "older" with itself, so only the older pass checks the
      // content.
      EXPECT_EQ(older ? read_file(dir / "out.txt") : "older", "older");
      std::size_t entries = 0;
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        (void)entry;
        ++entries;
      }
      // Counting the folder's entries catches a temporary file left behind under any name.
      EXPECT_EQ(entries, older ? 2u : 1u);  // ui.bin and any older table, nothing else
    }
  }
}

TEST(ExtractOutput, OutputThatIsALinkIsRefused) {
  if (e2e::windows_build()) GTEST_SKIP() << "symbolic links are made here with POSIX calls";
  ScratchDir dir;
  write_file(dir / "ui.bin", utf16le(u"File    Edit    "));
  write_file(dir / "elsewhere.txt", "keep");
  // out.txt is a link to elsewhere.txt; the refusal must keep both the link and what it points to.
  fs::create_symlink("elsewhere.txt", dir / "out.txt");
  const auto r = run("sorvane-extract", {"--scan", "ui.bin", "out.txt"}, dir.path());
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_EQ(r.out, "Error - New string table out.txt is a link!" + nl());
  EXPECT_TRUE(fs::is_symlink(dir / "out.txt"));
  EXPECT_EQ(read_file(dir / "elsewhere.txt"), "keep");
}

}  // namespace
