// patchkit run as a process: its command line, and `check` on real files, which it never changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/e2e.h"

namespace {

using e2e::nl;
using e2e::read_file;
using e2e::run;
using e2e::ScratchDir;
using e2e::write_file;
namespace fs = std::filesystem;
using std::string_literals::operator""s;

// Every file in the folder with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Only the folder's own entries are read, not what lies inside subfolders. The map is keyed and
  // ordered by file name, so two snapshots taken before and after a run compare equal only when
  // the same names hold the same bytes.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = read_file(entry.path());
  }
  return files;
}

// `lines` joined with the console line end of the build under test.
std::string console(const std::vector<std::string>& lines) {
  // Every line, the last one included, gets nl() after it, so {"a", "b"} becomes "a", nl(), "b",
  // nl(). An expected output built here must therefore end with a line end.
  std::string text;
  for (const auto& line : lines) text += line + nl();
  return text;
}

// The first line a command line gets, on standard output or error, and its exit code: mistakes
// are named with the nearest right word, every error starts with "patchkit: ", the short options
// are taken where their long ones are.
TEST(PatchkitCommandLine, MistakesAreNamedTheWayPeopleExpect) {
  // The folder holds only ui.bin, sixteen zero bytes. Cases that get past the parsing fail on it
  // as not a resource file, and the count after the loop shows that no run added a file.
  ScratchDir dir;
  write_file(dir / "ui.bin", std::string(16, '\0'));
  const struct {
    std::vector<std::string> args;
    bool on_stderr;
    std::string first_line;  // what the line starts with
    int exit_code;
  } cases[] = {
      {{"--version"}, false, "patchkit 1.0.0", 0},
      {{},
       true,
       "patchkit: name a command: insert, extract, project, check, undo, install or uninstall",
       2},
      {{"extrct"},
       true,
       "patchkit: 'extrct' is not a patchkit command. did you mean 'extract'?",
       2},
      {{"ext", "fonts"},
       true,
       "patchkit: 'ext' is not a patchkit command. did you mean 'extract'?",
       2},
      {{"nonsense"}, true, "patchkit: 'nonsense' is not a patchkit command.", 2},
      {{"insert"}, true, "patchkit: insert: name a command: strings, textures or fonts", 2},
      {{"insert", "string", "t.txt", "ui.bin"},
       true,
       "patchkit: 'string' is not a patchkit insert command. did you mean 'strings'?",
       2},
      {{"check"}, true, "patchkit: check: TABLE is required", 2},
      {{"check", "only.txt"}, true, "patchkit: check: TARGET is required", 2},
      {{"check", "a", "b", "c"}, true, "patchkit: check: unexpected argument: c", 2},
      {{"check", "--jsno", "a", "b"},
       true,
       "patchkit: '--jsno' is not a patchkit check option. did you mean '--json'?",
       2},
      {{"insert", "strings", "--dryrun", "t.txt", "ui.bin"},
       true,
       "patchkit: '--dryrun' is not a patchkit insert strings option. did you mean '--dry-run'?",
       2},
      {{"extract", "strings", "ui.bin", "new.txt", "--min"},
       true,
       "patchkit: extract strings: --min needs a value: --min UNITS",
       2},
      {{"extract", "strings", "--min", "0", "ui.bin", "new.txt"},
       true,
       "patchkit: extract strings: --min: value 0 not in range 1 to 8192",
       2},
      {{"extract", "fonts", "-n", "ui.bin"},
       true,
       "patchkit: '-n' is not a patchkit extract fonts option.",
       2},
      // The short options reach the run: each fails only at the file.
      {{"insert", "fonts", "-n", "ui.bin"},
       true,
       "patchkit: insert fonts: ui.bin is not a resource file",
       2},
      {{"extract", "fonts", "-f", "ui.bin"},
       true,
       "patchkit: extract fonts: ui.bin is not a resource file",
       2},
      {{"insert", "fonts", "nope.res"}, true, "patchkit: insert fonts: nope.res - ", 2},
      {{"undo", "ui.bin"}, true, "patchkit: undo: there is no undo file ui.bin.undo", 2},
  };
  for (const auto& c : cases) {
    // Every case runs in the same folder, so a case that wrote a file would change what later
    // cases see; the closing count of one file rules that out.
    const auto r = run("patchkit", c.args, dir.path());
    const std::string& stream = c.on_stderr ? r.err : r.out;
    // The first line is cut at the first CR or LF, whichever the build writes. With no line end,
    // find_first_of gives npos and substr keeps the whole stream. starts_with lets a line run on
    // past the expected text, as the system's reason after "nope.res - " does.
    const std::string first = stream.substr(0, stream.find_first_of("\r\n"));
    EXPECT_TRUE(first.starts_with(c.first_line))
        << testing::PrintToString(c.args) << ": " << stream;
    EXPECT_EQ(r.exit_code, c.exit_code) << testing::PrintToString(c.args);
    // A mistake is printed on standard error only, and standard output stays empty for it.
    if (c.on_stderr) {
      EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    }
  }
  // Nothing was made.
  EXPECT_EQ(snapshot(dir.path()).size(), 1u);
}

// Every --help shows plain metavariables and short options, none of the parser's internals.
TEST(PatchkitCommandLine, HelpTextsAreForPeople) {
  // The folder stays empty, because help needs no files.
  ScratchDir dir;
  const std::vector<std::vector<std::string>> commands = {
      {},
      {"check"},
      {"undo"},
      {"insert"},
      {"insert", "strings"},
      {"insert", "textures"},
      {"insert", "fonts"},
      {"extract"},
      {"extract", "strings"},
      {"extract", "textures"},
      {"extract", "fonts"},
      {"project"},
      {"project", "init"},
      {"project", "check"},
      {"project", "status"},
      {"project", "apply"},
      {"project", "undo"},
  };
  std::string every_help;
  // args is taken by value, so adding --help changes a copy and commands keeps its entries.
  for (std::vector<std::string> args : commands) {
    args.push_back("--help");
    const auto r = run("patchkit", args, dir.path());
    EXPECT_EQ(r.exit_code, 0) << testing::PrintToString(args);
    // Each help text is searched on its own for wording that belongs to the parser's defaults,
    // such as type names and required or excluded markers. Any of these fails the command it came
    // from.
    for (const char* internal : {"REQUIRED", "UINT", "INT in", " TEXT ", "Excludes", "Needs"}) {
      EXPECT_EQ(r.out.find(internal), std::string::npos)
          << testing::PrintToString(args) << " shows " << internal << ":\n"
          << r.out;
    }
    // The texts are joined, so each plain form below only has to appear in the help of some
    // command, not of a particular one.
    every_help += r.out;
  }
  // Each form ends in a space or "...", so "--min UNITS" matches only as a whole option with its
  // metavariable and not as the start of a longer word. "-n,--dry-run " checks that the short
  // option is listed beside its long one.
  for (const char* plain : {"--min UNITS ", "--script LIST ", "--table TABLE ", "--pad space|zero ",
                            "--sheet SHEET.png ", "--strings FILE ...", "-n,--dry-run ",
                            "-f,--force ", "  MASK ...", "  TABLE "}) {
    EXPECT_NE(every_help.find(plain), std::string::npos) << plain;
  }
}

// "Menu" and "Edit", each ended by U+0000, as a game's file holds them.
const std::string kTarget =
    e2e::utf16le(u"Menu") + std::string(2, '\0') + e2e::utf16le(u"Edit") + std::string(2, '\0');

TEST(PatchkitCheck, CleanTableExitsWithZero) {
  ScratchDir dir;
  // Offsets are hex bytes and lengths are two-byte units. "Menu" fills bytes 0 to 7 and its U+0000
  // fills bytes 8 and 9, so "Edit" starts at byte 10, written A, and 4 units cover it exactly.
  write_file(dir / "ui.txt", "0$4 \"Menu\"\r\nA$4 \"Edit\"\r\n");
  write_file(dir / "ui.bin", kTarget);
  const auto before = snapshot(dir.path());
  const auto result = run("patchkit", {"check", "ui.txt", "ui.bin"}, dir.path());
  EXPECT_EQ(result.exit_code, 0);
  // All five counts appear in the summary even when they are zero. With no findings, the summary
  // is the only line of output.
  EXPECT_EQ(result.out, console({"2 lines: 2 fit, 0 cut, 0 skipped, 0 past the end, 0 refused"}));
  EXPECT_EQ(snapshot(dir.path()), before);  // no error log, nothing changed
}

TEST(PatchkitCheck, ReportsEveryLineThatDoesNotFitAndExitsWithOne) {
  ScratchDir dir;
  write_file(dir / "ui.txt", "0$4 \"Menu\"\r\nA$3 \"Settings\"\r\n10$8 Hi\r\nA$6 \"Far\"\r\n");
  write_file(dir / "ui.bin", kTarget);
  const auto before = snapshot(dir.path());
  const auto result = run("patchkit", {"check", "ui.txt", "ui.bin"}, dir.path());
  // Exit code 1 means the table was read and has findings. The clean case above gives 0, and a
  // file that cannot be used gives 2.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(
      result.out,
      console({"ui.txt:2: refused: the slot ends in the middle of a word (a letter on each side "
               "of byte 10): A$3 \"Settings\"",
               "ui.txt:3: skipped: no opening quote: 10$8 Hi",
               "ui.txt:4: overlaps the slot of line 2: A$6 \"Far\"",
               "ui.txt:4: past the end: the slot ends 2 bytes past the end of the target: "
               "A$6 \"Far\"",
               "ui.txt:2: cut: 5 units over the slot of 3: A$3 \"Settings\"",
               "4 lines: 1 fit, 0 cut, 1 skipped, 1 past the end, 1 refused; 1 overlaps an "
               "earlier line"}));
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(PatchkitCheck, JsonForPrograms) {
  ScratchDir dir;
  write_file(dir / "ui.txt", "0$4 \"Menu\"\r\nA$3 \"Settings\"\r\n10$8 Hi\r\n");
  write_file(dir / "ui.bin", kTarget);
  const auto result = run("patchkit", {"check", "--json", "ui.txt", "ui.bin"}, dir.path());
  EXPECT_EQ(result.exit_code, 1);
  // target_size is 8 + 2 + 8 + 2 = 20 bytes. A table of plain ASCII with CR LF is reported as
  // windows-1251 and crlf. Findings keep the order of the text report. Only findings about a slot
  // carry offset, here 10 for A, and slot_length, and only a cut adds units_over. The echoed table
  // line has its quotes escaped.
  const std::vector<std::string> lines = {
      "{",
      "  \"table\": \"ui.txt\",",
      "  \"target\": \"ui.bin\",",
      "  \"target_size\": 20,",
      "  \"encoding\": \"windows-1251\",",
      "  \"line_ends\": \"crlf\",",
      "  \"lines\": 3,",
      "  \"fit\": 1,",
      "  \"cut\": 0,",
      "  \"skipped\": 1,",
      "  \"past_end\": 0,",
      "  \"refused\": 1,",
      "  \"blank\": 0,",
      "  \"overlapping\": 0,",
      "  \"growth\": 0,",
      "  \"clean\": false,",
      "  \"sorvane_note\": \"\",",
      "  \"findings\": [",
      "    {\"line\": 2, \"problem\": \"slot_not_text\", \"message\": \"refused: the slot ends "
      "in the middle of a word (a letter on each side of byte 10)\", \"text\": \"A$3 "
      "\\\"Settings\\\"\", "
      "\"offset\": 10, \"slot_length\": 3},",
      "    {\"line\": 2, \"problem\": \"cut\", \"message\": \"cut: 5 units over the slot of 3\", "
      "\"text\": \"A$3 \\\"Settings\\\"\", \"offset\": 10, \"slot_length\": 3, \"units_over\": 5},",
      "    {\"line\": 3, \"problem\": \"no_opening_quote\", \"message\": \"skipped: no opening "
      "quote\", \"text\": \"10$8 Hi\"}",
      "  ]",
      "}"};
  EXPECT_EQ(result.out, console(lines));
}

// Only the first --max-messages findings, then how many more; with -q only the summary.
TEST(PatchkitCheck, MaxMessagesAndQuiet) {
  ScratchDir dir;
  std::string table;
  // Five identical lines with no quotes are each skipped, giving five findings of one kind.
  for (int i = 0; i < 5; ++i) table += "10$8 Hi\r\n";
  write_file(dir / "ui.txt", table);
  write_file(dir / "ui.bin", kTarget);
  const std::string summary = "5 lines: 0 fit, 0 cut, 5 skipped, 0 past the end, 0 refused";
  // With a limit of 2, the third line of output counts the rest, 5 - 2 = 3, by their kind, and the
  // summary still follows.
  const auto two =
      run("patchkit", {"check", "--max-messages", "2", "ui.txt", "ui.bin"}, dir.path());
  EXPECT_EQ(two.out, console({"ui.txt:1: skipped: no opening quote: 10$8 Hi",
                              "ui.txt:2: skipped: no opening quote: 10$8 Hi",
                              "... and 3 more skipped", summary}));
  // The short and the long quiet option are each tried with check and with a dry run of insert
  // strings.
  for (const char* quiet : {"-q", "--quiet"}) {
    const auto result = run("patchkit", {"check", quiet, "ui.txt", "ui.bin"}, dir.path());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, console({summary}));
    const auto dry =
        run("patchkit", {"insert", "strings", quiet, "--dry-run", "ui.txt", "ui.bin"}, dir.path());
    // Quiet keeps the summary and the dry run's own closing line. It would write 0 lines because
    // all five were skipped.
    EXPECT_EQ(dry.out, console({summary, "dry run: 0 lines would be written; nothing written"}));
  }
}

// The lines of a run that are about the table: its findings and its summary.
std::vector<std::string> table_lines(const std::string& out) {
  std::vector<std::string> lines;
  // The output is split on nl(). A last piece without a line end is taken whole, since find gives
  // npos and at then jumps to the end, which ends the loop.
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find(nl(), at);
    const std::string line = out.substr(at, end - at);
    at = end == std::string::npos ? out.size() : end + nl().size();
    // "ui.txt:" followed by a number opens a finding, while "ui.txt: " with a space opens a note
    // about the whole table, such as the sorvane note that only check prints. Dropping the notes
    // lets check and the dry run be compared line for line.
    if ((line.starts_with("ui.txt:") && !line.starts_with("ui.txt: ")) ||
        line.find(" lines: ") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Every encoding and line end patchkit reads, each with the same mistakes: check and the dry run
// report the same lines with the same counts; check adds one line where sorvane reads otherwise.
TEST(PatchkitCheck, CheckAndDryRunReadEveryTableAlike) {
  ScratchDir dir;
  // "Меню" padded with spaces, "Выход" ended by U+0000, then binary.
  write_file(dir / "ui.bin",
             e2e::utf16le(u"Меню    Выход") + std::string(2, '\0') + "\x07\x00\x34\x12"s);
  struct Mistake {
    std::string utf8;
    std::string cp1251;
  };
  // Each entry holds the same table line twice, once as UTF-8 bytes and once as windows-1251
  // bytes, so every table built below carries the same mistakes.
  const std::vector<Mistake> lines = {
      {"0$8 \"\xD0\x9C\xD0\xB5\xD0\xBD\xD1\x8E\"", "0$8 \"\xCC\xE5\xED\xFE\""},  // fits
      {"10$5 \"\xD0\x92\xD1\x8B\xD1\x85\xD0\xBE\xD0\xB4!\"",
       "10$5 \"\xC2\xFB\xF5\xEE\xE4!\""},          // cut
      {"10$9 \"\xD0\x92\"", "10$9 \"\xC2\""},      // a decimal length over binary
      {"11$5 \"\xD0\x92\"", "11$5 \"\xC2\""},      // odd offset
      {"10$5 \"\xD0\x92\"\"", "10$5 \"\xC2\"\""},  // a stray quote
      {"10$5 \xD0\x92", "10$5 \xC2"},              // no quotes
      {"1A$8 \"\xD0\x92\"", "1A$8 \"\xC2\""},      // on padding, and past the end
  };
  std::vector<std::string> first;
  // Three encodings by two line ends make six tables, and each one is read by check and by a dry
  // run of insert strings.
  for (const std::string encoding : {"utf-8", "utf-8 with mark", "windows-1251"}) {
    for (const std::string end : {"\n", "\r\n"}) {
      // The mark for "utf-8 with mark" is the UTF-8 byte order mark, EF BB BF, placed at the start
      // of the table.
      std::string table = encoding == "utf-8 with mark" ? "\xEF\xBB\xBF" : "";
      for (const Mistake& m : lines)
        table += (encoding == "windows-1251" ? m.cp1251 : m.utf8) + end;
      write_file(dir / "ui.txt", table);
      const std::string name = encoding + (end == "\n" ? " LF" : " CR LF");
      const auto check = run("patchkit", {"check", "ui.txt", "ui.bin"}, dir.path());
      const auto dry =
          run("patchkit", {"insert", "strings", "ui.txt", "ui.bin", "--dry-run"}, dir.path());
      EXPECT_EQ(check.exit_code, 1) << name;
      EXPECT_EQ(dry.exit_code, 2) << name;  // refused lines: the real run would write nothing
      const std::vector<std::string> checked = table_lines(check.out);
      // For one table, check and the dry run must give the same findings and the same summary.
      EXPECT_EQ(checked, table_lines(dry.out)) << name << "\n" << check.out << dry.out;
      // The first table's lines become the reference that every later table must match, so neither
      // encoding nor line end may change the findings.
      if (first.empty()) first = checked;
      EXPECT_EQ(checked, first) << name;
      // The note is expected for every LF table and for plain UTF-8 with CR LF. Only UTF-8 with
      // mark and windows-1251 with CR LF go without it.
      const bool note = end == "\n" || encoding == "utf-8";
      EXPECT_EQ(
          check.out.find("ui.txt: sorvane would read this table otherwise") != std::string::npos,
          note)
          << name << "\n"
          << check.out;
    }
  }
  // Across all six tables the summary reads 1 fit, 1 cut, the line without quotes skipped, and 4
  // refused. The last line's slot, 0x1A + 16 = 42, reaches past byte 32, yet it is counted under
  // refused, not past the end.
  EXPECT_EQ(first.back(),
            "7 lines: 1 fit, 1 cut, 1 skipped, 0 past the end, 4 refused; 4 overlap an earlier "
            "line")
      << testing::PrintToString(first);
}

TEST(PatchkitCheck, NamesAUtf16Table) {
  ScratchDir dir;
  // FF FE at the start is the UTF-16 little-endian byte order mark, and the rest of the table is
  // UTF-16 too.
  write_file(dir / "ui.txt", "\xFF\xFE" + e2e::utf16le(u"0$4 \"Menu\"\r\n"));
  write_file(dir / "ui.bin", kTarget);
  // Check and a real insert both stop with exit code 2 and name the encoding, and neither one
  // writes ui.bin.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", "ui.txt", "ui.bin"},
        {"insert", "strings", "ui.txt", "ui.bin"}}) {
    const auto result = run("patchkit", args, dir.path());
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.out.find("ui.txt: this table is UTF-16: save it as UTF-8"), std::string::npos)
        << result.out;
  }
  EXPECT_EQ(read_file(dir / "ui.bin"), kTarget);
}

// The translator's typos on the sample: each refused with its line by check, the dry run and the
// insert; nothing written unless forced.
TEST(PatchkitCheck, RefusesTheTyposOfATranslatorOnTheSample) {
  ScratchDir dir;
  // KIT_SAMPLE_DIR comes from the build. The sample is copied, so the real insert below changes
  // only the copy.
  const std::string sample = read_file(fs::path(KIT_SAMPLE_DIR) / "ui.bin");
  write_file(dir / "ui.bin", sample);
  write_file(dir / "ui.txt",
             "0$8 \"Plik\"\r\n"
             "20$C \"Ustawienia\"\r\n"    // 13 units counted as 12: through a word
             "12$8 \"Edycja\"\r\n"        // two bytes late, through a word
             "11$8 \"Edycja\"\r\n"        // an odd offset
             "40$8 \"Wyjd\xB3\"\"\r\n");  // a stray quote
  const std::vector<std::string> refused = {
      "ui.txt:2: refused: the slot ends in the middle of a word (a letter on each side of byte "
      "38): 20$C \"Ustawienia\"",
      "ui.txt:3: refused: the slot starts in the middle of a word (a letter on each side of "
      "byte 12): 12$8 \"Edycja\"",
      "ui.txt:4: refused: odd offset: the slot splits the units of the text at byte 10: "
      "11$8 \"Edycja\"",
      "ui.txt:5: refused: a stray quote: the text holds an odd number of quote characters: "
      "40$8 \"Wyjd\xD1\x96\"\""};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", "ui.txt", "ui.bin"},
        {"insert", "strings", "ui.txt", "ui.bin", "--dry-run"},
        {"insert", "strings", "ui.txt", "ui.bin"}}) {
    const auto result = run("patchkit", args, dir.path());
    // check exits 1 on findings. The dry run and the real insert exit 2, because refused lines
    // stop the whole write.
    EXPECT_EQ(result.exit_code, args[0] == "check" ? 1 : 2);
    for (const std::string& line : refused) {
      EXPECT_NE(result.out.find(line + nl()), std::string::npos) << line << "\n" << result.out;
    }
    // The sample must be unchanged after each of the three runs, the real insert included.
    EXPECT_EQ(read_file(dir / "ui.bin"), sample);
  }
  // -f writes despite the refusals. The run then exits 1, as with warnings, and the file no longer
  // matches the sample.
  const auto forced = run("patchkit", {"insert", "strings", "ui.txt", "ui.bin", "-f"}, dir.path());
  EXPECT_EQ(forced.exit_code, 1) << forced.out;
  EXPECT_NE(read_file(dir / "ui.bin"), sample);
}

TEST(PatchkitCheck, FileThatCannotBeReadExitsWithTwo) {
  ScratchDir dir;
  // The table is valid and the target is sixteen zero bytes, so each run below fails only at the
  // file that is missing or cannot be used.
  write_file(dir / "ui.txt", "0$4 \"Menu\"\r\n");
  write_file(dir / "ui.bin", std::string(16, '\0'));
  // An error about a file that cannot be opened goes to standard output here, unlike the command
  // line mistakes, which go to standard error.
  const auto no_table = run("patchkit", {"check", "nope.txt", "ui.bin"}, dir.path());
  EXPECT_EQ(no_table.exit_code, 2);
  // The system's reason, in words that differ between systems.
  EXPECT_TRUE(no_table.out.starts_with("patchkit: check: cannot open the table nope.txt - "))
      << no_table.out;
  const auto no_target = run("patchkit", {"check", "ui.txt", "nope.bin"}, dir.path());
  EXPECT_EQ(no_target.exit_code, 2);
  EXPECT_TRUE(no_target.out.starts_with("patchkit: check: cannot open the target nope.bin - "))
      << no_target.out;
  // More than two characters must follow " - ", so the system's reason is present and not empty.
  EXPECT_GT(no_target.out.size(),
            std::string("patchkit: check: cannot open the target nope.bin - ").size() + 2);
  fs::create_directory(dir / "folder");
  // A folder given as the table cannot be opened. With --json the error comes out as a JSON object
  // with an error field instead of plain text.
  const auto folder = run("patchkit", {"check", "--json", "folder", "ui.bin"}, dir.path());
  EXPECT_EQ(folder.exit_code, 2);
  EXPECT_TRUE(folder.out.starts_with("{\"error\": \"cannot open the table folder - "))
      << folder.out;
}

}  // namespace
