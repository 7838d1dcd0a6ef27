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

// Every file in the folder with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = read_file(entry.path());
  }
  return files;
}

// `lines` joined with the console line end of the build under test.
std::string console(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + nl();
  return text;
}

// The first line a command line gets, on standard output or error, and its exit code: mistakes
// are named with the nearest right word, every error starts with "patchkit: ", the short options
// are taken where their long ones are.
TEST(PatchkitCommandLine, MistakesAreNamedTheWayPeopleExpect) {
  ScratchDir dir;
  write_file(dir / "ui.bin", std::string(16, '\0'));
  const struct {
    std::vector<std::string> args;
    bool on_stderr;
    std::string first_line;  // what the line starts with
    int exit_code;
  } cases[] = {
      {{"--version"}, false, "patchkit 1.0.0", 0},
      {{}, true, "patchkit: name a command: insert, extract, project, check or undo", 2},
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
    const auto r = run("patchkit", c.args, dir.path());
    const std::string& stream = c.on_stderr ? r.err : r.out;
    const std::string first = stream.substr(0, stream.find_first_of("\r\n"));
    EXPECT_TRUE(first.starts_with(c.first_line))
        << testing::PrintToString(c.args) << ": " << stream;
    EXPECT_EQ(r.exit_code, c.exit_code) << testing::PrintToString(c.args);
    if (c.on_stderr) {
      EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    }
  }
  // Nothing was made.
  EXPECT_EQ(snapshot(dir.path()).size(), 1u);
}

// Every --help shows plain metavariables and short options, none of the parser's internals.
TEST(PatchkitCommandLine, HelpTextsAreForPeople) {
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
  for (std::vector<std::string> args : commands) {
    args.push_back("--help");
    const auto r = run("patchkit", args, dir.path());
    EXPECT_EQ(r.exit_code, 0) << testing::PrintToString(args);
    for (const char* internal : {"REQUIRED", "UINT", "INT in", " TEXT ", "Excludes", "Needs"}) {
      EXPECT_EQ(r.out.find(internal), std::string::npos)
          << testing::PrintToString(args) << " shows " << internal << ":\n"
          << r.out;
    }
    every_help += r.out;
  }
  for (const char* plain : {"--min UNITS ", "--script LIST ", "--table TABLE ", "--pad space|zero ",
                            "--sheet SHEET.png ", "--strings FILE ...", "-n,--dry-run ",
                            "-f,--force ", "  MASK ...", "  TABLE "}) {
    EXPECT_NE(every_help.find(plain), std::string::npos) << plain;
  }
}

TEST(PatchkitCheck, CleanTableExitsWithZero) {
  ScratchDir dir;
  write_file(dir / "ui.txt", "0$4 \"Menu\"\r\n8$4 \"Edit\"\r\n");
  write_file(dir / "ui.bin", std::string(16, '\0'));
  const auto before = snapshot(dir.path());
  const auto result = run("patchkit", {"check", "ui.txt", "ui.bin"}, dir.path());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, console({"encoding: Windows-1251", "line ends: CR LF",
                                 "2 lines: 2 fit, 0 cut, 0 skipped, 0 past the end"}));
  EXPECT_EQ(snapshot(dir.path()), before);  // no error log, nothing changed
}

const std::string kWarningTable =
    "0$4 \"Menu\"\r\n"
    "8$3 \"Settings\"\r\n"
    "10$8 Hi\r\n"
    "C$4 \"Far\"\r\n";

TEST(PatchkitCheck, ReportsEveryLineThatDoesNotFitAndExitsWithOne) {
  ScratchDir dir;
  write_file(dir / "ui.txt", kWarningTable);
  write_file(dir / "ui.bin", std::string(16, '\0'));
  const auto before = snapshot(dir.path());
  const auto result = run("patchkit", {"check", "ui.txt", "ui.bin"}, dir.path());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(
      result.out,
      console({"encoding: Windows-1251", "line ends: CR LF",
               "line 2: cut: 5 units over the slot of 3: 8$3 \"Settings\"",
               "line 3: skipped: no opening quote: 10$8 Hi",
               "line 4: past the end: the slot ends 4 bytes past the end of the target: "
               "C$4 \"Far\"",
               "line 4: overlaps the slot of line 2: C$4 \"Far\"", "the target grows by 4 bytes",
               "4 lines: 1 fit, 1 cut, 1 skipped, 1 past the end; 1 overlaps an earlier "
               "line"}));
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(PatchkitCheck, WarnsAboutAnLfTable) {
  ScratchDir dir;
  write_file(dir / "ui.txt", "0$4 \"Menu\"\n8$4 \"Edit\"\n");
  write_file(dir / "ui.bin", std::string(16, '\0'));
  const auto result = run("patchkit", {"check", "ui.txt", "ui.bin"}, dir.path());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("line ends: LF only: sorvane would read this file as one line" + nl()),
            std::string::npos)
      << result.out;
}

TEST(PatchkitCheck, JsonForPrograms) {
  ScratchDir dir;
  write_file(dir / "ui.txt", kWarningTable);
  write_file(dir / "ui.bin", std::string(16, '\0'));
  const auto result = run("patchkit", {"check", "--json", "ui.txt", "ui.bin"}, dir.path());
  EXPECT_EQ(result.exit_code, 1);
  const std::vector<std::string> lines = {
      "{",
      "  \"table\": \"ui.txt\",",
      "  \"target\": \"ui.bin\",",
      "  \"target_size\": 16,",
      "  \"encoding\": \"windows-1251\",",
      "  \"line_ends\": \"crlf\",",
      "  \"lines\": 4,",
      "  \"fit\": 1,",
      "  \"cut\": 1,",
      "  \"skipped\": 1,",
      "  \"past_end\": 1,",
      "  \"misread\": 0,",
      "  \"blank\": 0,",
      "  \"overlapping\": 1,",
      "  \"growth\": 4,",
      "  \"clean\": false,",
      "  \"findings\": [",
      "    {\"line\": 2, \"problem\": \"cut\", \"message\": \"cut: 5 units over the slot of 3\", "
      "\"text\": \"8$3 \\\"Settings\\\"\", \"offset\": 8, \"slot_length\": 3, \"units_over\": 5},",
      "    {\"line\": 3, \"problem\": \"no_opening_quote\", \"message\": \"skipped: no opening "
      "quote\", \"text\": \"10$8 Hi\"},",
      "    {\"line\": 4, \"problem\": \"past_end\", \"message\": \"past the end: the slot ends 4 "
      "bytes past the end of the target\", \"text\": \"C$4 \\\"Far\\\"\", \"offset\": 12, "
      "\"slot_length\": 4, \"bytes_past_end\": 4},",
      "    {\"line\": 4, \"problem\": \"overlap\", \"message\": \"overlaps the slot of line 2\", "
      "\"text\": \"C$4 \\\"Far\\\"\", \"offset\": 12, \"slot_length\": 4, \"earlier_line\": 2}",
      "  ]",
      "}"};
  EXPECT_EQ(result.out, console(lines));
}

TEST(PatchkitCheck, FileThatCannotBeReadExitsWithTwo) {
  ScratchDir dir;
  write_file(dir / "ui.txt", "0$4 \"Menu\"\r\n");
  write_file(dir / "ui.bin", std::string(16, '\0'));
  const auto no_table = run("patchkit", {"check", "nope.txt", "ui.bin"}, dir.path());
  EXPECT_EQ(no_table.exit_code, 2);
  // The system's reason, in words that differ between systems.
  EXPECT_TRUE(no_table.out.starts_with("patchkit: check: cannot open the table nope.txt - "))
      << no_table.out;
  const auto no_target = run("patchkit", {"check", "ui.txt", "nope.bin"}, dir.path());
  EXPECT_EQ(no_target.exit_code, 2);
  EXPECT_TRUE(no_target.out.starts_with("patchkit: check: cannot open the target nope.bin - "))
      << no_target.out;
  EXPECT_GT(no_target.out.size(),
            std::string("patchkit: check: cannot open the target nope.bin - ").size() + 2);
  fs::create_directory(dir / "folder");
  const auto folder = run("patchkit", {"check", "--json", "folder", "ui.bin"}, dir.path());
  EXPECT_EQ(folder.exit_code, 2);
  EXPECT_TRUE(folder.out.starts_with("{\"error\": \"cannot open the table folder - "))
      << folder.out;
}

}  // namespace
