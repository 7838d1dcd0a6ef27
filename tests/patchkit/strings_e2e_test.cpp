// patchkit insert strings and extract strings run as processes on real files: the bytes they
// write, what they report, what they refuse to write, and a scan, translate, insert, scan round
// trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/e2e.h"

namespace {

using e2e::nl;
using e2e::read_file;
using e2e::run;
using e2e::ScratchDir;
using e2e::utf16le;
using e2e::write_file;
namespace fs = std::filesystem;

// Every file below the folder, by relative path, with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).generic_string();
    // Folders are recorded as "(folder)", so a comparison of two snapshots also catches a folder
    // that a run created, even an empty one.
    files[name] = entry.is_regular_file() ? read_file(entry.path()) : "(folder)";
  }
  return files;
}

// The line ending from `nl()` is appended to the searched text, so the match has to run up to a
// line break and a line that goes on past the text does not count.
bool has_line(const std::string& out, const std::string& line) {
  return out.find(line + nl()) != std::string::npos;
}

// Two texts padded with U+0000, as a game's file holds them: "Menu" at 0, "Edit" at 10.
const std::string kTarget =
    utf16le(u"Menu") + std::string(8, '\0') + utf16le(u"Edit") + std::string(8, '\0');
// Binary, which a slot writes over only when the run is forced.
const std::string kBinary = std::string(32, '\xEE');
// The bytes of `kTarget` from byte 8 on: the 24 bytes after the 4-unit "Menu". Cases that change
// only the slot at 0 expect their 8 new bytes followed by `kRest`.
const std::string kRest = std::string(8, '\0') + utf16le(u"Edit") + std::string(8, '\0');

// One run of `insert strings` on a fresh copy of `kTarget`: the table text, extra options, the
// expected exit code, lines that must appear in the output and the target's full bytes afterwards.
struct InsertCase {
  const char* name;
  std::string table;
  std::vector<std::string> options;
  int exit_code;
  std::vector<std::string> lines;  // printed, each a whole line
  std::string target;              // the target's bytes after the run
};

// Lets gtest print a case by its name rather than by its binary fields when a parameterised case
// fails.
void PrintTo(const InsertCase& c, std::ostream* os) {
  *os << c.name;
}

class InsertStrings : public testing::TestWithParam<InsertCase> {};

// Each case gets its own scratch folder, so the undo file and the journal checked below belong to
// this run only.
TEST_P(InsertStrings, WritesAndReports) {
  const InsertCase& c = GetParam();
  ScratchDir dir;
  write_file(dir / "ui.txt", c.table);
  write_file(dir / "ui.bin", kTarget);
  std::vector<std::string> args = {"insert", "strings", "ui.txt", "ui.bin"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const auto result = run("patchkit", args, dir.path());
  EXPECT_EQ(result.exit_code, c.exit_code) << result.out;
  for (const auto& line : c.lines) EXPECT_TRUE(has_line(result.out, line)) << result.out;
  EXPECT_EQ(read_file(dir / "ui.bin"), c.target);
  // The run's original bytes are kept for undo; no error log is written.
  EXPECT_TRUE(fs::exists(dir / "ui.bin.undo"));
  EXPECT_FALSE(fs::exists(dir / "ui.err"));
  // The journal exists only while a run is in progress; a finished run removes it (the recovery
  // test kills a run to keep one).
  EXPECT_FALSE(fs::exists(dir / "ui.bin-journal"));
}

// Offsets and lengths in the tables are hex: "10$4" is byte 16, the start of "Edit". Space padding
// is the default ("Fin" becomes "Fin "); `--pad zero` pads "Ab" with four zero bytes. In the cut
// case, 8 units of "Settings" go into a 5-unit slot, leaving "Setti" plus the last 6 zero bytes,
// with exit 1. The lone byte C0 becomes unit 0410 (bytes 10 04) by default and stays 00C0 with
// `--no-cyrillic`. With `--allow-grow`, a 10-unit slot at 16 ends at byte 36, 4 past the 32-byte
// target, so the file grows and "Tail" is padded with 6 spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, InsertStrings,
    testing::Values(
        InsertCase{
            "Utf8WithoutMarkLfLines",
            "0$4 \"\xD0\x9C\xD0\xB5\xD0\xBD\xD1\x8E\"\n10$4 \"Fin\"\n",
            {},
            0,
            {"2 lines: 2 fit, 0 cut, 0 skipped, 0 past the end, 0 refused",
             "2 lines written into ui.bin"},
            utf16le(u"Меню") + std::string(8, '\0') + utf16le(u"Fin ") + std::string(8, '\0')},
        InsertCase{"PadZero",
                   "0$4 \"Ab\"\r\n",
                   {"--pad", "zero"},
                   0,
                   {"1 line: 1 fit, 0 cut, 0 skipped, 0 past the end, 0 refused"},
                   utf16le(u"Ab") + std::string(4, '\0') + kRest},
        InsertCase{
            "CutTextWithLineSlotAndExcess",
            "0$4 \"Menu\"\r\n10$5 \"Settings\"\r\n",
            {},
            1,
            {"ui.txt:2: cut: 3 units over the slot of 5 (the zero units after it give 2 more): "
             "10$5 \"Settings\"",
             "2 lines: 1 fit, 1 cut, 0 skipped, 0 past the end, 0 refused"},
            utf16le(u"Menu") + std::string(8, '\0') + utf16le(u"Setti") + std::string(6, '\0')},
        InsertCase{"SkippedAndMisreadLines",
                   "0$4 \"Menu\"\n8$4 Hi\n-8$4 \"Neg\"\n",
                   {},
                   1,
                   {"ui.txt:2: skipped: no opening quote: 8$4 Hi",
                    "ui.txt:3: misread: minus sign in offset -8, read as FFFFFFF8: -8$4 \"Neg\"",
                    "3 lines: 1 fit, 0 cut, 2 skipped, 0 past the end, 0 refused"},
                   kTarget},
        InsertCase{"CyrillicMapping",
                   "0$4 \"\xC0\"\r\n",
                   {},
                   0,
                   {},
                   std::string("\x10\x04", 2) + utf16le(u"   ") + kRest},
        InsertCase{"NoCyrillic",
                   "0$4 \"\xC0\"\r\n",
                   {"--no-cyrillic"},
                   0,
                   {},
                   std::string("\xC0\x00", 2) + utf16le(u"   ") + kRest},
        InsertCase{"GrowthAllowed",
                   "10$A \"Tail\"\n",
                   {"--allow-grow"},
                   1,
                   {"ui.txt:1: past the end: the slot ends 4 bytes past the end of the target: "
                    "10$A \"Tail\"",
                    "ui.bin grows by 4 bytes"},
                   utf16le(u"Menu") + std::string(8, '\0') + utf16le(u"Tail      ")}),
    [](const auto& param_info) { return param_info.param.name; });

// Each pair of tables is meant to give the same texts once in sorvane's own format and once in the
// strict format; target bytes written by the two tools are compared byte for byte.
TEST(InsertStringsAsSorvane, StrictTableGivesSorvanesBytes) {
  // The same texts as sorvane's UTF-8 table with the mark and CR LF, and as a Windows-1251
  // table, written without the mark and with LF lines, give the same target bytes.
  ScratchDir dir;
  const std::string target = e2e::pattern_bytes(96, 7);
  const struct {
    std::string classic;
    std::string strict;
  } tables[] = {
      {"\xEF\xBB\xBF"
       "0$6 \"\xD0\x9C\xD0\xB5\xD0\xBD\xD1\x8E\"\r\n20$3 \"a@0Ab\"\r\n"
       "10$4 \"Overlong\"\r\n",
       "0$6 \"\xD0\x9C\xD0\xB5\xD0\xBD\xD1\x8E\"\n20$3 \"a@0Ab\"\n10$4 \"Overlong\"\n"},
      {"0$6 \"\xCC\xE5\xED\xFE\"\r\n22$2 \"@@x\"\r\n", "0$6 \"\xCC\xE5\xED\xFE\"\n22$2 \"@@x\"\n"},
  };
  for (const auto& t : tables) {
    write_file(dir / "classic.txt", t.classic);
    write_file(dir / "strict.txt", t.strict);
    write_file(dir / "a.bin", target);
    write_file(dir / "b.bin", target);
    // sorvane is expected to finish with exit code 1 on these tables.
    EXPECT_EQ(run("sorvane", {"classic.txt", "a.bin"}, dir.path()).exit_code, 1);
    // Forced: sorvane writes over anything, and the target is random bytes.
    const auto result =
        run("patchkit", {"insert", "strings", "strict.txt", "b.bin", "--force"}, dir.path());
    // A cut line (such as "Overlong" in a 4-unit slot) may raise the exit code to 1, but the run
    // must not be refused.
    EXPECT_LE(result.exit_code, 1) << result.out;
    // Makes sure sorvane actually changed its copy, so the equality below is not between two
    // untouched copies.
    EXPECT_NE(read_file(dir / "a.bin"), target);
    EXPECT_EQ(read_file(dir / "b.bin"), read_file(dir / "a.bin"));
  }
}

TEST(InsertStringsRefusal, GrowthRefusedWholeAndDryRunWriteNothing) {
  ScratchDir dir;
  fs::create_directory(dir / "data");
  // Against 32 bytes, "1C$4" ends at 28 + 8 = 36 (4 past) and "18$8" at 24 + 16 = 40 (8 past),
  // while "18$2" ends at 28 and fits; the summary reports the largest overrun, 8.
  write_file(dir / "data" / "ui.txt", "0$4 \"Menu\"\n1C$4 \"Tail\"\n18$2 \"Ok\"\n18$8 \"Far\"\n");
  write_file(dir / "data" / "ui.bin", kBinary);
  const auto before = snapshot(dir.path());

  const auto refused =
      run("patchkit", {"insert", "strings", "data/ui.txt", "data/ui.bin", "-f"}, dir.path());
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_TRUE(
      has_line(refused.out,
               "data/ui.txt:2: past the end: the slot ends 4 bytes past the end of the target: "
               "1C$4 \"Tail\""))
      << refused.out;
  EXPECT_TRUE(
      has_line(refused.out,
               "data/ui.txt:4: past the end: the slot ends 8 bytes past the end of the target: "
               "18$8 \"Far\""))
      << refused.out;
  EXPECT_TRUE(has_line(refused.out,
                       "refused: 2 lines reach past the end of data/ui.bin (up to 8 bytes); "
                       "nothing written; --allow-grow lets the target grow"))
      << refused.out;
  // Nothing is written when the run is refused, neither the target nor an undo file nor a journal,
  // so the whole folder is unchanged.
  EXPECT_EQ(snapshot(dir.path()), before);

  // A dry run without `--allow-grow` is refused with exit 2, as the real run is; with it, all 4
  // lines would be written and the exit is 1. Neither form changes anything in the folder.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--dry-run"}, {"--dry-run", "--allow-grow", "--pad", "zero"}}) {
    std::vector<std::string> args = {"insert", "strings", "data/ui.txt", "data/ui.bin", "-f"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto dry = run("patchkit", args, dir.path());
    EXPECT_EQ(snapshot(dir.path()), before) << dry.out;
    if (extra.size() > 1) {
      EXPECT_EQ(dry.exit_code, 1) << dry.out;
      EXPECT_TRUE(has_line(dry.out, "dry run: 4 lines would be written; nothing written"))
          << dry.out;
    } else {
      EXPECT_EQ(dry.exit_code, 2) << dry.out;
    }
  }
}

TEST(InsertStringsUndo, KeptForARunThatWritesNotForOneThatWritesNothing) {
  ScratchDir dir;
  write_file(dir / "ui.bin", kBinary);
  // The text has no opening quote, so the only line is skipped and the run has nothing to write.
  write_file(dir / "none.txt", "0$4 Menu\n");
  const auto nothing =
      run("patchkit", {"insert", "strings", "none.txt", "ui.bin", "-f"}, dir.path());
  EXPECT_EQ(nothing.exit_code, 1) << nothing.out;
  EXPECT_TRUE(has_line(nothing.out, "ui.bin unchanged")) << nothing.out;
  EXPECT_FALSE(fs::exists(dir / "ui.bin.undo"));

  write_file(dir / "ui.txt", "0$4 \"Menu\"\n");
  const auto first = run("patchkit", {"insert", "strings", "ui.txt", "ui.bin", "-f"}, dir.path());
  EXPECT_EQ(first.exit_code, 1) << first.out;
  const std::string undo = read_file(dir / "ui.bin.undo");
  // The undo file starts with an 8-byte mark and is at least 128 bytes long even for a single
  // 8-byte slot.
  ASSERT_GE(undo.size(), 128u);
  EXPECT_EQ(undo.substr(0, 8), "KITJRNL1");
  // The original slot bytes, EE EE EE EE EE EE EE EE, stored as pairs: every second byte EE.
  EXPECT_NE(undo.find("\x01\xEE\x0F\xEE\xEE\xEE\xEE"), std::string::npos);

  // A run that writes nothing leaves the older undo file as it is.
  run("patchkit", {"insert", "strings", "none.txt", "ui.bin", "-f"}, dir.path());
  // The second skipped-only run must leave the older undo file byte for byte, so the first run's
  // change can still be undone.
  EXPECT_EQ(read_file(dir / "ui.bin.undo"), undo);
}

TEST(InsertStringsRecovery, AKilledRunIsRolledBackBeforeTheNext) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  ScratchDir dir;
  write_file(dir / "ui.bin", kBinary);
  write_file(dir / "menu.txt", "0$4 \"Menu\"\n");
  write_file(dir / "edit.txt", "8$4 \"Edit\"\n");
  // Killed once the slot is written, before it is flushed: the complete journal stays.
  const auto killed =
      run("patchkit", {"insert", "strings", "menu.txt", "ui.bin", "-f"}, dir.path(),
          e2e::with_faults({{"KIT_FAULT_PATH", "ui.bin"}, {"KIT_FAULT_KILL_AT", "sync:2"}}));
  ASSERT_NE(killed.signal, 0) << killed.out;
  ASSERT_TRUE(fs::exists(dir / "ui.bin-journal"));
  // The slot already holds "Menu" when the process dies, so the journal is the only record of the
  // old bytes.
  EXPECT_EQ(read_file(dir / "ui.bin").substr(0, 8), utf16le(u"Menu"));

  const auto before = snapshot(dir.path());
  // The dry run only reports the journal left behind; it neither rolls back nor writes, so the
  // folder stays as the killed run left it.
  const auto dry =
      run("patchkit", {"insert", "strings", "edit.txt", "ui.bin", "--dry-run", "-f"}, dir.path());
  EXPECT_EQ(dry.exit_code, 1) << dry.out;
  EXPECT_TRUE(has_line(dry.out,
                       "ui.bin-journal: left by an interrupted run; a real run rolls ui.bin back "
                       "from it first"))
      << dry.out;
  EXPECT_EQ(snapshot(dir.path()), before);

  const auto next = run("patchkit", {"insert", "strings", "edit.txt", "ui.bin", "-f"}, dir.path());
  EXPECT_EQ(next.exit_code, 1) << next.out;
  EXPECT_TRUE(has_line(next.out, "ui.bin - Rolled back an interrupted run from ui.bin-journal"))
      << next.out;
  // Bytes 0 to 8 are EE again, so the killed "Menu" write was rolled back before "Edit" was
  // written at byte 8.
  EXPECT_EQ(read_file(dir / "ui.bin"),
            std::string(8, '\xEE') + utf16le(u"Edit") + std::string(16, '\xEE'));
  EXPECT_FALSE(fs::exists(dir / "ui.bin-journal"));
}

TEST(ExtractStrings, KeepsAnEditedTableUnlessForced) {
  ScratchDir dir;
  // Two space-padded 8-unit texts followed by two zero units. The extracted table has a UTF-8
  // mark, CR LF lines and hex offsets, so "Edit" at byte 16 is written "10$8".
  write_file(dir / "ui.bin", utf16le(u"File    Edit    ") + std::string(4, '\0'));
  write_file(dir / "names.txt", "0$8 \"x\"\n10$8 \"y\"\n40$2 \"out\"\n");
  const std::string expected =
      "\xEF\xBB\xBF"
      "0$8 \"File\"\r\n10$8 \"Edit\"\r\n";

  const auto first = run("patchkit", {"extract", "strings", "ui.bin", "ui.txt"}, dir.path());
  EXPECT_EQ(first.exit_code, 0) << first.out;
  EXPECT_EQ(read_file(dir / "ui.txt"), expected);
  EXPECT_TRUE(has_line(first.out, "2 texts extracted, 0 left out; written to ui.txt"));

  // With `--table`, the offsets come from names.txt and the texts from ui.bin; the slot at 0x40
  // lies past the 36-byte file, so that line is left out, the exit is 1, and the rest matches the
  // plain extraction.
  const auto named =
      run("patchkit", {"extract", "strings", "ui.bin", "named.txt", "--table", "names.txt"},
          dir.path());
  EXPECT_EQ(named.exit_code, 1) << named.out;
  EXPECT_TRUE(
      has_line(named.out, "names.txt:3: the slot at 00000040 lies outside ui.bin: left out"))
      << named.out;
  EXPECT_EQ(read_file(dir / "named.txt"), expected);

  // Extracting again onto a table identical to the one that would be written is not a conflict and
  // exits 0.
  const auto again = run("patchkit", {"extract", "strings", "ui.bin", "ui.txt"}, dir.path());
  EXPECT_EQ(again.exit_code, 0) << again.out;

  const std::string edited =
      "\xEF\xBB\xBF"
      "0$8 \"Datei\"\r\n10$8 \"Edit\"\r\n";
  write_file(dir / "ui.txt", edited);
  // A table that differs from what would be written counts as edited: it is kept, and the exit is
  // 1 rather than 2.
  const auto kept = run("patchkit", {"extract", "strings", "ui.bin", "ui.txt"}, dir.path());
  EXPECT_EQ(kept.exit_code, 1);
  EXPECT_TRUE(
      has_line(kept.out, "ui.txt differs from what would be written: kept; --force replaces it"))
      << kept.out;
  EXPECT_EQ(read_file(dir / "ui.txt"), edited);

  const auto forced =
      run("patchkit", {"extract", "strings", "ui.bin", "ui.txt", "--force"}, dir.path());
  EXPECT_EQ(forced.exit_code, 0) << forced.out;
  EXPECT_EQ(read_file(dir / "ui.txt"), expected);
}

TEST(ExtractStrings, RefusesAnOutputThatIsALinkOrAnInput) {
  if (e2e::windows_build()) GTEST_SKIP() << "symbolic links are made here on POSIX only";
  ScratchDir dir;
  write_file(dir / "ui.bin", utf16le(u"File    "));
  write_file(dir / "elsewhere.txt", "mine");
  fs::create_symlink("elsewhere.txt", dir / "ui.txt");
  // Writing through the link would change elsewhere.txt, and writing to ui.bin would overwrite the
  // input; both are refused with exit 2 and neither file changes.
  const auto link = run("patchkit", {"extract", "strings", "ui.bin", "ui.txt"}, dir.path());
  EXPECT_EQ(link.exit_code, 2);
  const auto input = run("patchkit", {"extract", "strings", "ui.bin", "ui.bin"}, dir.path());
  EXPECT_EQ(input.exit_code, 2);
  EXPECT_EQ(read_file(dir / "elsewhere.txt"), "mine");
  EXPECT_EQ(read_file(dir / "ui.bin"), utf16le(u"File    "));
}

// Space- and zero-padded slots with binary fields between them.
std::string round_trip_target() {
  // The trailing comments give byte offsets; the table writes them in hex (40 as 28, 68 as 44, 82
  // as 52). "Open file" (9 units) ends at 58, leaving 6 zero bytes; "Меню" with its two spaces
  // fills bytes 68 to 80.
  return utf16le(u"\u0007\uFFFF") +      //  0: binary
         utf16le(u"File    Edit    ") +  //  4: two space-padded slots of 8
         utf16le(u"\u0001\u0002") +      // 36: binary
         utf16le(u"Open file") +         // 40: a zero-padded slot
         std::string(6, '\0') +          //
         utf16le(u"\uFFFE\u0003") +      // 64: binary
         utf16le(u"Меню  ") +            // 68: Cyrillic, two spaces of padding
         std::string(2, '\0') +          //
         utf16le(u"Quit") +              // 82
         std::string(8, '\0');
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again and the loop ends.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The extraction uses `--scan`, so ui.txt lists every slot found in the file rather than the ones
// in a given table.
TEST(ExtractStrings, ScanTranslateInsertScanGivesTheTranslation) {
  ScratchDir dir;
  write_file(dir / "ui.bin", round_trip_target());
  const auto scan =
      run("patchkit", {"extract", "strings", "ui.bin", "ui.txt", "--scan"}, dir.path());
  EXPECT_EQ(scan.exit_code, 0) << scan.out;
  const std::string table = read_file(dir / "ui.txt");
  EXPECT_EQ(table,
            "\xEF\xBB\xBF"
            "4$8 \"File\"\r\n"
            "14$8 \"Edit\"\r\n"
            "28$9 \"Open file\"\r\n"
            "44$6 \"\xD0\x9C\xD0\xB5\xD0\xBD\xD1\x8E\"\r\n"
            "52$4 \"Quit\"\r\n");

  // Each text replaced by one at most as long as its slot.
  std::string translated = table;
  // "Bearbeit" fills the 8-unit slot exactly, "Öffnen" takes 6 of 9 units and "Menu" 4 of 6, so
  // every line fits and none is cut.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"File\"", "\"Datei\""},
           {"\"Edit\"", "\"Bearbeit\""},
           {"\"Open file\"",
            "\"\xC3\x96"
            "ffnen\""},
           {"\"\xD0\x9C\xD0\xB5\xD0\xBD\xD1\x8E\"", "\"Menu\""},
           {"\"Quit\"", "\"Ende\""}}) {
    translated = replace_all(translated, from, to);
  }
  write_file(dir / "de.txt", translated);
  const auto insert = run("patchkit", {"insert", "strings", "de.txt", "ui.bin"}, dir.path());
  EXPECT_EQ(insert.exit_code, 0) << insert.out;
  EXPECT_TRUE(has_line(insert.out, "5 lines: 5 fit, 0 cut, 0 skipped, 0 past the end, 0 refused"));

  const auto rescan =
      run("patchkit", {"extract", "strings", "ui.bin", "again.txt", "--scan"}, dir.path());
  EXPECT_EQ(rescan.exit_code, 0) << rescan.out;
  // The rescan gives the translated table itself, so the padding written after each shorter text
  // reads back as padding, not as part of the text.
  EXPECT_EQ(read_file(dir / "again.txt"), translated);
  // The binary fields between the slots are as they were.
  const std::string after = read_file(dir / "ui.bin");
  const std::string before = round_trip_target();
  ASSERT_EQ(after.size(), before.size());
  // Binary pieces at 0, 36 and 64 and zero bytes at 58, 80 and 90 lie outside every slot; `insert`
  // must leave all of them as they were.
  for (const auto& [at, size] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 4}, {36, 4}, {58, 6}, {64, 4}, {80, 2}, {90, 8}}) {
    EXPECT_EQ(after.substr(at, size), before.substr(at, size)) << "at " << at;
  }
}

TEST(ExtractStrings, ScriptsDecideWhatIsText) {
  ScratchDir dir;
  // A Han run between zero units: text only when the scan is asked for Han.
  write_file(dir / "ui.bin", std::string(2, '\0') + utf16le(u"文件编辑") + std::string(2, '\0'));
  const auto latin = run("patchkit", {"extract", "strings", "ui.bin", "a.txt"}, dir.path());
  EXPECT_EQ(latin.exit_code, 0) << latin.out;
  // Without `--script`, the Han units are not text, so the table holds only the UTF-8 mark and no
  // lines.
  EXPECT_EQ(read_file(dir / "a.txt"), "\xEF\xBB\xBF");
  const auto han =
      run("patchkit", {"extract", "strings", "ui.bin", "b.txt", "--script", "han"}, dir.path());
  EXPECT_EQ(han.exit_code, 0) << han.out;
  EXPECT_EQ(read_file(dir / "b.txt"),
            "\xEF\xBB\xBF"
            "2$4 \"\xE6\x96\x87\xE4\xBB\xB6\xE7\xBC\x96\xE8\xBE\x91\"\r\n");
  // An unknown script and `--table` combined with `--scan` or `--odd` are rejected with exit 2
  // before any output file is created.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"extract", "strings", "ui.bin", "c.txt", "--script", "klingon"},
        {"extract", "strings", "ui.bin", "c.txt", "--table", "x.txt", "--scan"},
        {"extract", "strings", "ui.bin", "c.txt", "--table", "x.txt", "--odd"}}) {
    EXPECT_EQ(run("patchkit", args, dir.path()).exit_code, 2) << testing::PrintToString(args);
  }
  EXPECT_FALSE(fs::exists(dir / "c.txt"));
}

}  // namespace

namespace {

// A generated game file: texts side by side, between binary fields, padded with zeros, after a
// lone surrogate, a letter before a capitalised word or a quotation mark no text closes; short
// texts. `binary` gets where binary fields lie.
std::string generated_game(std::uint32_t seed, std::vector<std::size_t>& binary) {
  // A linear congruential step on `seed`; dropping the low 8 bits returns the upper 24 bits of the
  // new state. The same seed always gives the same file.
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  const std::u16string words[] = {u"Inventory", u"Back",      u"OK",        u"No",  u"Video",
                                  u"Cancel",    u"Настройки", u"Load game", u"Map", u"Ελληνικά"};
  std::u16string units;
  for (int i = 0; i < 600; ++i) {
    const std::u16string& word = words[next() % std::size(words)];
    // Each case places a word in a different setting: followed by another after two spaces, padded
    // with 1 to 4 zero units, after a lone high surrogate, after a lower-case "x", after the mark
    // U+201E, or directly before U+0001.
    switch (next() % 6) {
      case 0:
        units += word + u"  " + words[next() % std::size(words)] + u"   ";
        break;
      case 1:
        units += word + std::u16string(1 + next() % 4, u'\0');
        break;
      case 2:
        units += u"\xD95F" + word + std::u16string(1, u'\0');
        break;
      case 3:
        units += u"x" + word + u"\u0007";
        break;
      case 4:
        units += u"\u201E" + word + u"\u0003";
        break;
      default:
        units += word + u"\u0001";
        break;
    }
    // Records the byte offset (two bytes per unit) of the unit appended next, which the typo test
    // later uses as a position inside binary.
    binary.push_back(2 * units.size());
    // The unit values range from U+0100 to U+30FF.
    units += static_cast<char16_t>(0x0100 + next() % 0x3000);  // a unit of no cased script
    units += u"\u0002";
  }
  return utf16le(units);
}

struct TableLine {
  std::uint32_t offset;
  std::uint32_t length;
  std::string text;
};

// Parsing starts at the first hex digit, which skips the UTF-8 mark, and each line must end with
// CR LF. `stoul` stops at '$' and at the space, so the offset and length are read as hex; the text
// is everything from the first quote up to the last character, which is the closing quote.
std::vector<TableLine> read_lines(const std::string& table) {
  std::vector<TableLine> lines;
  for (std::size_t at = table.find_first_of("0123456789ABCDEF"); at < table.size();) {
    const std::size_t end = table.find("\r\n", at);
    const std::string line = table.substr(at, end - at);
    TableLine& l = lines.emplace_back();
    l.offset = static_cast<std::uint32_t>(std::stoul(line.substr(0, line.find('$')), nullptr, 16));
    l.length = static_cast<std::uint32_t>(
        std::stoul(line.substr(line.find('$') + 1, line.find(' ')), nullptr, 16));
    l.text = line.substr(line.find('"') + 1, line.size() - line.find('"') - 2);
    at = end + 2;
  }
  return lines;
}

// Hex in upper case with no leading zeros: (40, 9, "Open file") gives `28$9 "Open file"` followed
// by CR LF, the same form as the extracted tables.
std::string table_line(std::uint32_t offset, std::uint32_t length, const std::string& text) {
  char numbers[32];
  std::snprintf(numbers, sizeof numbers, "%X$%X \"", offset, length);
  return numbers + text + "\"\r\n";
}

}  // namespace

// What the kit extracts from a file is never refused on that file, by check, insert or a
// project; translations inserted again and again, filling their slots or leaving one space, are
// never refused either; typos still are, with their lines.
TEST(InsertStringsAgain, WhatTheKitExtractedGoesInRoundAfterRound) {
  ScratchDir dir;
  std::vector<std::size_t> binary;
  const std::string game = generated_game(36, binary);
  fs::create_directories(dir / "app");
  write_file(dir / "app/game.bin", game);
  write_file(dir / "game.bin", game);
  // `--min 2` keeps two-unit words such as "OK" and "No" as slots.
  const auto extracted =
      run("patchkit", {"extract", "strings", "--min", "2", "game.bin", "m.txt"}, dir.path());
  ASSERT_EQ(extracted.exit_code, 0) << extracted.out;
  const std::vector<TableLine> slots = read_lines(read_file(dir / "m.txt"));
  // Each of the 600 pieces holds at least one word, and pieces of case 0 hold two, so more than
  // 600 slots are expected.
  ASSERT_GT(slots.size(), 600u);
  for (const TableLine& slot : slots) {
    EXPECT_NE(slot.text.substr(0, 3), "\xE2\x80\x9E") << slot.offset;  // never a stray mark
  }
  // `check` must accept the table the kit itself extracted from the same file.
  const auto checked = run("patchkit", {"check", "m.txt", "game.bin"}, dir.path());
  EXPECT_EQ(checked.exit_code, 0) << checked.out;

  const auto init = run(
      "patchkit",
      {"project", "init", "proj", "app", "--strings", "game.bin", "--strings-table", "--min", "2"},
      dir.path());
  ASSERT_EQ(init.exit_code, 0) << init.out;
  // The project's table must be byte for byte the same as the one from plain extraction with the
  // same minimum.
  EXPECT_EQ(read_file(dir / "proj/strings/game.bin.txt"), read_file(dir / "m.txt"));
  const auto applied = run("patchkit", {"project", "apply", "proj"}, dir.path());
  EXPECT_EQ(applied.exit_code, 0) << applied.out;

  std::uint32_t seed = 7;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  // Every round picks about half the slots and writes into the game.bin changed by the previous
  // rounds, using the slots found in the original file; a slot longer than 2 units may get one
  // unit less than its length.
  for (int round = 0; round < 10; ++round) {
    std::string table = "\xEF\xBB\xBF";
    for (const TableLine& slot : slots) {
      if (next() % 2 == 0) continue;
      // A capitalised word that fills the slot, or leaves one space of it.
      const std::uint32_t letters = slot.length > 2 && next() % 2 ? slot.length - 1 : slot.length;
      std::string text(1, static_cast<char>('A' + next() % 26));
      for (std::uint32_t i = 1; i < letters; ++i) text += static_cast<char>('a' + next() % 26);
      table += table_line(slot.offset, slot.length, text);
    }
    write_file(dir / "round.txt", table);
    const auto inserted =
        run("patchkit", {"insert", "strings", "round.txt", "game.bin"}, dir.path());
    // Each round must succeed with exit 0 and print no "refused:" line, whatever texts earlier
    // rounds left in the slots.
    EXPECT_EQ(inserted.exit_code, 0) << "round " << round << "\n" << inserted.out;
    EXPECT_EQ(inserted.out.find("refused:"), std::string::npos) << inserted.out;
  }

  // Over binary, at an odd offset, through a word: refused with their lines.
  const TableLine& word = *std::find_if(slots.begin(), slots.end(),
                                        [](const TableLine& slot) { return slot.length >= 6; });
  // The three lines are placed over the fourth binary unit, one byte into a word (an odd offset),
  // and two units inside a word.
  write_file(dir / "typo.txt", table_line(static_cast<std::uint32_t>(binary[3]), 4, "Oops") +
                                   table_line(word.offset + 1, word.length, "Odd") +
                                   table_line(word.offset + 4, word.length - 2, "Inside"));
  const auto typos = run("patchkit", {"insert", "strings", "typo.txt", "game.bin"}, dir.path());
  // The refusal must name each reason together with the line number of the table line that caused
  // it.
  EXPECT_EQ(typos.exit_code, 2) << typos.out;
  for (const std::string_view line :
       {"typo.txt:1: refused: unit", "typo.txt:2: refused: odd offset",
        "typo.txt:3: refused: the slot starts in the middle of a word"}) {
    EXPECT_NE(typos.out.find(line), std::string::npos) << line << "\n" << typos.out;
  }
}
