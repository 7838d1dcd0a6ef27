// The built sorvane run as a process against real files in a scratch folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "support/e2e.h"

namespace {

using e2e::nl;
using e2e::read_file;
using e2e::run;
using e2e::ScratchDir;
using e2e::utf16le;
using e2e::write_file;
namespace fs = std::filesystem;

const std::string kUsage =
    "Using sorvane.exe <NAME OF THE STRING TABLE> <NAME OF THE FILE> [NOT RUS]";

std::string not_found_lines() {
  return "Error - Not find file(s)!" + nl() +
         "Using Quelt <NAME OF THE STRING TABLE> <NAME OF THE FILE>" + nl();
}

TEST(SorvaneRun, FewerThanTwoArgumentsPrintUsageAndTouchNothing) {
  ScratchDir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"table.txt"}}) {
    const auto r = run("sorvane", args, dir.path());
    EXPECT_EQ(r.exit_code, 99);
    EXPECT_EQ(r.out, kUsage + nl());
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

// One table covering padding, cutting and logging, control bytes, slot 0, the Cyrillic mapping,
// overlapping slots and a last line without CR LF.
TEST(SorvaneRun, WritesSlotsAndLogsOverlongTexts) {
  ScratchDir dir;
  const std::string table =
      "0$4 \"Menu\"\r\n"
      "8$6 \"Menu\"\r\n"
      "14$5 \"Settings\"\r\n"
      "1E$6 \"Line1@0ALine2\"\r\n"
      "2A$0 \"Gone\"\r\n"
      "2A$3 \"\xC0\xFF\xA8\"\r\n"
      "not a line\r\n"
      "30$4 \"AAAA\"\r\n"
      "34$2 \"BB\"\r\n"
      "32$2 \"cc\"";
  write_file(dir / "table.txt", table);
  write_file(dir / "ui.bin", std::string(0x40, '\xEE'));

  const auto r = run("sorvane", {"table.txt", "ui.bin"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");

  const std::string expected = utf16le(u"Menu") + utf16le(u"Menu  ") + utf16le(u"Setti") +
                               utf16le(u"Line1\n") + utf16le(u"\u0410\u044F\u00A8") +
                               utf16le(u"AccB") + std::string(8, '\xEE');
  EXPECT_EQ(read_file(dir / "ui.bin"), expected);
  EXPECT_EQ(read_file(dir / "ui.err"),
            "Settings\r\nSetti\r\nLine1@0ALine2\r\nLine1@0A\r\nGone\r\n\r\n");
}

TEST(SorvaneRun, AnyThirdArgumentSwitchesTheMappingOff) {
  ScratchDir dir;
  write_file(dir / "table.txt", "0$2 \"\xC0\xFF\"\r\n");
  write_file(dir / "ui.bin", std::string(4, '\0'));
  EXPECT_EQ(run("sorvane", {"table.txt", "ui.bin", ""}, dir.path()).exit_code, 1);
  EXPECT_EQ(read_file(dir / "ui.bin"), utf16le(u"\u00C0\u00FF"));
}

// `path` with '/' as the separator, written with the build's own.
std::string with_separators(std::string path) {
  std::replace(path.begin(), path.end(), '/', e2e::sep().front());
  return path;
}

// Everything in the scratch folder but the files in which each run's output is caught.
std::vector<std::string> made_by_runs(const ScratchDir& dir) {
  std::vector<std::string> made = e2e::tree(dir.path());
  std::erase_if(made, [](const std::string& name) {
    return name.ends_with(".stdout") || name.ends_with(".stderr") || name.ends_with(".exit");
  });
  return made;
}

struct LogNameCase {
  std::string folder;  // where the run starts, under the scratch folder
  std::string target;  // the second argument, '/' for the separator
  std::string log;     // where the log is, from the scratch folder
};

// Runs sorvane on the target of `c` (a stale log beside it) and checks that the log is where
// `c` says, empty, and that nothing else was made.
void expect_log_where_named(const LogNameCase& c) {
  SCOPED_TRACE(c.target);
  ScratchDir dir;
  fs::create_directory(dir / "data");
  fs::create_directory(dir / "data.v2");
  write_file(dir / "data" / "table.txt", "0$1 \"x\"\r\n");
  write_file(dir / c.folder / c.target, "..");
  write_file(dir / c.log, "stale");
  const std::string table = c.folder == "data" ? "table.txt" : "data" + e2e::sep() + "table.txt";
  const auto r = run("sorvane", {table, with_separators(c.target)}, dir / c.folder);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(dir / c.folder / c.target), utf16le(u"x"));
  EXPECT_EQ(read_file(dir / c.log), "");
  std::vector<std::string> expected = {
      "data/", "data.v2/", "data/table.txt", fs::path(c.log).generic_string(),
      (fs::path(c.folder) / c.target).lexically_normal().generic_string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(made_by_runs(dir), expected);
}

// The error log is the target with the extension of its last component replaced by ".err": a
// dot in a folder's name, or a folder named "..", never moves it out of the target's folder (a
// cut at the last dot of the whole path would give "data.err" beside data.v2, or "..err" in the
// current folder). A stale log is emptied.
TEST(SorvaneRun, ErrorLogIsNamedAfterTheTargetAndCreatedEmpty) {
  const LogNameCase cases[] = {
      {".", "data/ui.bin", "data/ui.err"},   {".", "noext", "noext.err"},
      {".", ".hidden", ".hidden.err"},       {".", "data.v2/ui", "data.v2/ui.err"},
      {"data", "../data/ui", "data/ui.err"}, {"data", "../data.v2/ui.x.bin", "data.v2/ui.x.err"},
  };
  for (const LogNameCase& c : cases) expect_log_where_named(c);
}

TEST(SorvaneRun, TableWithoutEntriesStillSucceeds) {
  ScratchDir dir;
  write_file(dir / "table.txt", "nothing here\r\n\r\n");
  write_file(dir / "ui.bin", "abc");
  EXPECT_EQ(run("sorvane", {"table.txt", "ui.bin"}, dir.path()).exit_code, 1);
  EXPECT_EQ(read_file(dir / "ui.bin"), "abc");
  EXPECT_EQ(read_file(dir / "ui.err"), "");
}

TEST(SorvaneRun, SlotsPastTheEndGrowTheTarget) {
  ScratchDir dir;
  write_file(dir / "table.txt", "10$2 \"ab\"\r\n");
  write_file(dir / "ui.bin", "1234");
  EXPECT_EQ(run("sorvane", {"table.txt", "ui.bin"}, dir.path()).exit_code, 1);
  EXPECT_EQ(read_file(dir / "ui.bin"), "1234" + std::string(12, '\0') + utf16le(u"ab"));
}

// A slot past the end before later, overlapping ones: table order still decides, and every
// message and log line comes once.
TEST(SorvaneRun, GrowingKeepsTableOrderAndReportsOnce) {
  ScratchDir dir;
  write_file(dir / "table.txt",
             "2$4 \"AAAA\"\r\n"  // reaches past the end
             "4$1 \"B\"\r\n"     // inside the file, over the slot before
             "0$1 \"xy\"\r\n"    // overlong
             "0$2001 \"z\"\r\n"  // out of range
             "C$1 \"C\"\r\n");   // past the end again
  write_file(dir / "ui.bin", "........");
  const auto r = run("sorvane", {"table.txt", "ui.bin"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Error - Slot length 2001 at offset 00000000 out of range!" + nl());
  EXPECT_EQ(read_file(dir / "ui.bin"), utf16le(u"xABAA") + std::string(2, '\0') + utf16le(u"C"));
  EXPECT_EQ(read_file(dir / "ui.err"), "xy\r\nx\r\n");
}

// Offsets are unsigned: in a (sparse) target of 4 GiB, 0x80000000 and 0xFFFFFFF0 are written
// where they say.
TEST(SorvaneRun, OffsetsAboveTwoGigabytesAreWrittenWhereTheySay) {
  ScratchDir dir;
  write_file(dir / "table.txt", "80000000$2 \"hi\"\r\nFFFFFFF0$2 \"yo\"\r\n");
  write_file(dir / "ui.bin", "");
  fs::resize_file(dir / "ui.bin", std::uint64_t{1} << 32);
  EXPECT_EQ(run("sorvane", {"table.txt", "ui.bin"}, dir.path()).exit_code, 1);
  ASSERT_EQ(fs::file_size(dir / "ui.bin"), std::uint64_t{1} << 32);
  std::ifstream in(dir / "ui.bin", std::ios::binary);
  for (const auto& [at, text] : {std::pair{0x80000000u, u"hi"}, std::pair{0xFFFFFFF0u, u"yo"}}) {
    in.seekg(at);
    char slot[6];
    in.read(slot, sizeof slot);
    EXPECT_EQ(std::string(slot, sizeof slot), utf16le(text) + std::string(2, '\0')) << at;
  }
}

// A line whose numbers are out of range is named on a line of its own and skipped, its text not
// logged, and the run goes on: a slot length below 0 or above 0x2000, and a slot that starts
// beyond twice the target's size or 16 MiB past its end, whichever is larger (a misread offset:
// "-10" reads as FFFFFFF0). Growth up to there stays.
TEST(SorvaneRun, LinesOutOfRangeAreReportedAndSkipped) {
  ScratchDir dir;
  write_file(dir / "table.txt",
             "0$2001 \"too long a slot\"\r\n"
             "0$FFFF \"negative\"\r\n"
             "-10$2 \"far\"\r\n"
             "1000009$1 \"xx\"\r\n"
             "1000008$1 \"y\"\r\n"
             "0$2 \"ok\"\r\n");
  write_file(dir / "ui.bin", "........");
  const auto r = run("sorvane", {"table.txt", "ui.bin"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Error - Slot length 2001 at offset 00000000 out of range!" + nl() +
                       "Error - Slot length FFFF at offset 00000000 out of range!" + nl() +
                       "Error - Offset FFFFFFF0 out of range!" + nl() +
                       "Error - Offset 01000009 out of range!" + nl());
  std::string grown = utf16le(u"ok") + "....";
  grown.resize(grown.size() + 0x1000000);  // zero bytes up to the slot 16 MiB past the end
  EXPECT_EQ(read_file(dir / "ui.bin"), grown + utf16le(u"y"));
  EXPECT_EQ(read_file(dir / "ui.err"), "");
}

TEST(SorvaneRun, LargestSlotIsWrittenWhole) {
  ScratchDir dir;
  write_file(dir / "table.txt", "0$2000 \"" + std::string(9000, 'z') + "\"\r\n");
  write_file(dir / "ui.bin", "");
  EXPECT_EQ(run("sorvane", {"table.txt", "ui.bin"}, dir.path()).exit_code, 1);
  EXPECT_EQ(read_file(dir / "ui.bin"), utf16le(std::u16string(8192, u'z')));
  EXPECT_EQ(read_file(dir / "ui.err"),
            std::string(9000, 'z') + "\r\n" + std::string(8192, 'z') + "\r\n");
}

TEST(SorvaneRun, MissingFilesGiveTheTwoErrorLinesOnce) {
  ScratchDir dir;
  write_file(dir / "table.txt", "0$2 \"ok\"\r\n");
  write_file(dir / "ui.bin", "....");

  auto r = run("sorvane", {"missing.txt", "ui.bin"}, dir.path());
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_EQ(r.out, not_found_lines());
  EXPECT_EQ(read_file(dir / "ui.err"), "");  // created before the inputs were opened
  EXPECT_EQ(read_file(dir / "ui.bin"), "....");

  r = run("sorvane", {"table.txt", "missing.bin"}, dir.path());
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_EQ(r.out, not_found_lines());
  EXPECT_FALSE(fs::exists(dir / "missing.bin"));
  EXPECT_TRUE(fs::exists(dir / "missing.err"));

  fs::create_directory(dir / "folder.bin");
  r = run("sorvane", {"table.txt", "folder.bin"}, dir.path());
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_EQ(r.out, not_found_lines());
}

// Runs sorvane on `table` and `target`, which name one file holding `bytes`: refused as not
// found, the file unchanged.
void expect_one_file_refused(const ScratchDir& dir, const std::string& table,
                             const std::string& target, const std::string& bytes) {
  const auto r = run("sorvane", {table, target}, dir.path());
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_EQ(r.out, not_found_lines());
  EXPECT_EQ(read_file(dir / table), bytes);
}

TEST(SorvaneRun, TableAndTargetBeingOneFileIsRefused) {
  ScratchDir dir;
  const std::string table = "0$2 \"ok\"\r\n";
  write_file(dir / "both.txt", table);
  expect_one_file_refused(dir, "both.txt", "both.txt", table);
  if (!e2e::windows_build()) {  // another name for the same file
    fs::create_hard_link(dir / "both.txt", dir / "link.bin");
    expect_one_file_refused(dir, "both.txt", "link.bin", table);
  }
}

TEST(SorvaneRun, ErrorLogNeverEmptiesAnInput) {
  ScratchDir dir;
  const std::string table = "0$2 \"ok\"\r\n";
  write_file(dir / "ui.err", table);
  write_file(dir / "ui.bin", "....");
  auto r = run("sorvane", {"ui.err", "ui.bin"}, dir.path());
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_EQ(r.out, "Error - Error log ui.err is an input file!" + nl());
  EXPECT_EQ(read_file(dir / "ui.err"), table);
  EXPECT_EQ(read_file(dir / "ui.bin"), "....");

  write_file(dir / "table.txt", table);
  write_file(dir / "target.err", "....");
  r = run("sorvane", {"table.txt", "target.err"}, dir.path());
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_EQ(r.out, "Error - Error log target.err is an input file!" + nl());
  EXPECT_EQ(read_file(dir / "target.err"), "....");
}

// When the error log is made and what it holds: it is created (or emptied) before the inputs
// are opened, on every run with both arguments, unless it cannot be created (its folder is
// missing) or its path names an input (ErrorLogNeverEmptiesAnInput), so a run that stops at its
// inputs leaves it empty; a UTF-8 table's log holds the mark once the table is read, even when
// nothing is cut.
TEST(SorvaneRun, ErrorLogIsCreatedFirstUnlessItCannotBe) {
  const std::string kMark = "\xEF\xBB\xBF";
  const std::string plain = "0$2 \"ok\"\r\n";
  const struct {
    std::string table;   // the bytes of table.txt
    std::string target;  // the second argument; "ui.bin" exists, nothing else
    int exit_code;
    std::string out;
    std::string log;                  // where the log would go
    std::optional<std::string> held;  // what it holds afterwards; nothing: not there
  } cases[] = {
      {plain, "ui.bin", 1, "", "ui.err", ""},
      {plain + "0$1 \"ab\"\r\n", "ui.bin", 1, "", "ui.err", "ab\r\na\r\n"},
      {kMark + plain, "ui.bin", 1, "", "ui.err", kMark},
      {kMark + plain, "missing.bin", 22, not_found_lines(), "missing.err", ""},
      {kMark + plain, "table.txt", 22, not_found_lines(), "table.err", ""},  // table and target
      {plain, "nodir" + e2e::sep() + "ui.bin", 22,
       "Error - Cannot create error log nodir" + e2e::sep() + "ui.err!" + nl(), "nodir/ui.err",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ScratchDir dir;
    write_file(dir / "table.txt", c.table);
    write_file(dir / "ui.bin", "....");
    write_file(dir / "ui.err", "stale");
    const auto r = run("sorvane", {"table.txt", c.target}, dir.path());
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(fs::exists(dir / c.log) ? std::optional(read_file(dir / c.log)) : std::nullopt,
              c.held);
  }
}

TEST(SorvaneRun, ErrorLogThatCannotBeCreatedStopsBeforeAnyWrite) {
  ScratchDir dir;
  write_file(dir / "table.txt", "0$2 \"ok\"\r\n");
  write_file(dir / "ui.bin", "....");
  fs::create_directory(dir / "ui.err");
  const auto r = run("sorvane", {"table.txt", "ui.bin"}, dir.path());
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_EQ(r.out, "Error - Cannot create error log ui.err!" + nl());
  EXPECT_EQ(read_file(dir / "ui.bin"), "....");
}

}  // namespace

namespace {

const std::string kMark = "\xEF\xBB\xBF";

// A table with the byte order mark carries any script; slots count UTF-16 code units.
TEST(SorvaneUtf8Table, WritesEveryScriptAndCutsWithoutSplittingPairs) {
  ScratchDir dir;
  const std::string table = kMark +
                            "0$A \"Zapisz grę\"\r\n"
                            "14$8 \"Καλημέρα\"\r\n"
                            "24$5 \"設定を保存\"\r\n"
                            "2E$3 \"a😀\"\r\n"
                            "34$2 \"b😀\"\r\n"
                            "38$4 \"Файл\"\r\n"
                            "40$4 \"\xCF\xF0\xE8\xE2\"\r\n"  // Windows-1251, not UTF-8
                            "48$3 \"ok@0A\"";
  write_file(dir / "table.txt", table);
  write_file(dir / "ui.bin", std::string(0x4E, '\xEE'));

  const auto r = run("sorvane", {"table.txt", "ui.bin", "NOT RUS"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Error - Text at offset 00000040 is not valid UTF-8!" + nl());
  const std::string expected = utf16le(u"Zapisz grę") + utf16le(u"Καλημέρα") +
                               utf16le(u"設定を保存") + utf16le(u"a😀") + utf16le(u"b ") +
                               utf16le(u"Файл") + std::string(8, '\xEE') + utf16le(u"ok\n");
  EXPECT_EQ(read_file(dir / "ui.bin"), expected);
  EXPECT_EQ(read_file(dir / "ui.err"), kMark + "b😀\r\nb\r\n");
}

TEST(SorvaneUtf8Table, MarkIsNotPartOfTheFirstLineAndLogHasItAlways) {
  ScratchDir dir;
  write_file(dir / "table.txt", kMark + "0$1 \"x\"\r\n");
  write_file(dir / "ui.bin", "..");
  EXPECT_EQ(run("sorvane", {"table.txt", "ui.bin"}, dir.path()).exit_code, 1);
  EXPECT_EQ(read_file(dir / "ui.bin"), utf16le(u"x"));
  EXPECT_EQ(read_file(dir / "ui.err"), kMark);
}

TEST(SorvaneUtf8Table, InvalidTextNeverGrowsTheTarget) {
  ScratchDir dir;
  write_file(dir / "table.txt", kMark + "100$2 \"\xC3\"\r\n0$1 \"y\"\r\n");
  write_file(dir / "ui.bin", "..");
  const auto r = run("sorvane", {"table.txt", "ui.bin"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Error - Text at offset 00000100 is not valid UTF-8!" + nl());
  EXPECT_EQ(read_file(dir / "ui.bin"), utf16le(u"y"));
}

}  // namespace
