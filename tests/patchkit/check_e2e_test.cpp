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

TEST(PatchkitCommandLine, VersionHelpAndMistakes) {
  ScratchDir dir;
  const auto version = run("patchkit", {"--version"}, dir.path());
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "patchkit 1.0.0" + nl());

  const auto help = run("patchkit", {"--help"}, dir.path());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("check"), std::string::npos) << help.out;
  const auto check_help = run("patchkit", {"check", "--help"}, dir.path());
  EXPECT_EQ(check_help.exit_code, 0);
  EXPECT_NE(check_help.out.find("TABLE"), std::string::npos) << check_help.out;

  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"nonsense"},
                                               {"check"},
                                               {"check", "only.txt"},
                                               {"check", "a", "b", "c"},
                                               {"check", "--frobnicate", "a", "b"}}) {
    const auto result = run("patchkit", args, dir.path());
    EXPECT_EQ(result.exit_code, 2) << testing::PrintToString(args);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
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
  EXPECT_EQ(no_table.out, "patchkit check: cannot open the table nope.txt" + nl());
  const auto no_target = run("patchkit", {"check", "ui.txt", "nope.bin"}, dir.path());
  EXPECT_EQ(no_target.exit_code, 2);
  EXPECT_EQ(no_target.out, "patchkit check: cannot open the target nope.bin" + nl());
  fs::create_directory(dir / "folder");
  const auto folder = run("patchkit", {"check", "--json", "folder", "ui.bin"}, dir.path());
  EXPECT_EQ(folder.exit_code, 2);
  EXPECT_EQ(folder.out, "{\"error\": \"cannot open the table folder\"}" + nl());
}

}  // namespace
