// The project file: reading, problems with their places, writing, and path checks.
#include "patchkit/project/project_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using patchkit::FontsEntry;
using patchkit::Pad;
using patchkit::Project;
using patchkit::ProjectProblem;
using patchkit::StringsEntry;
using patchkit::TargetRecord;
using patchkit::TexturesEntry;

// Fills a digest from 64 hex digits. A string that does not parse fails the current test through
// EXPECT_TRUE.
kit::Sha256Digest digest(const char* hex) {
  kit::Sha256Digest d{};
  EXPECT_TRUE(kit::from_hex(hex, d)) << hex;
  return d;
}

// Two well-formed digests, used only as recorded checksum values; nothing here hashes data against
// them.
constexpr const char* kEmptyHex =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcHex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Prints each problem as "line:column message" on its own line. A whole list then compares against
// one string, and a failure shows every problem at once.
std::string problems_text(const std::vector<ProjectProblem>& problems) {
  std::string text;
  for (const ProjectProblem& p : problems) {
    text += std::to_string(p.line) + ":" + std::to_string(p.column) + " " + p.message + "\n";
  }
  return text;
}

struct GoodCase {
  const char* name;
  const char* text;
  Project expected;
};

TEST(ParseProject, GoodFiles) {
  // The cases show that pad and allow_grow default to space and false and that translated_sha256
  // is optional. Single-quoted literal strings keep their backslashes, and uppercase hex is
  // accepted. A """ string drops the newline right after its opening quotes. Inline tables and
  // empty arrays read the same as [[...]] sections, and paths such as "./data/../fonts/ui.res" are
  // stored as written, without normalising.
  const GoodCase cases[] = {
      {"only the application", "application = \"../app\"\n", Project{.application = "../app"}},
      {"every section, defaults left out",
       R"(# patchkit project
application = "../app"          # the application folder
[[strings]]
table = "strings/ui.txt"
target = "data/ui.bin"
[[strings]]
table = 'strings\menu.txt'
target = 'data\menu.bin'
pad = "zero"
allow_grow = true
[[textures]]
mask = "data/*.bin"
[[fonts]]
file = "data/fonts.res"
[[targets]]
path = "data/ui.bin"
size = 80896
sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
[[targets]]
path = "data/fonts.res"
size = 0
sha256 = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"
translated_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
)",
       Project{
           .application = "../app",
           .strings = {StringsEntry{"strings/ui.txt", "data/ui.bin", Pad::space, false},
                       StringsEntry{"strings\\menu.txt", "data\\menu.bin", Pad::zero, true}},
           .textures = {TexturesEntry{"data/*.bin"}},
           .fonts = {FontsEntry{"data/fonts.res"}},
           .targets = {TargetRecord{"data/ui.bin", 80896, digest(kEmptyHex), std::nullopt},
                       TargetRecord{"data/fonts.res", 0, digest(kAbcHex), digest(kEmptyHex)}},
       }},
      {"a release for players",
       "application = \"app\"\n[release]\nname = \"Sample translation\"\nversion = \"2.1\"\n"
       "notes = \"\"\"\nFirst line\nsecond line\"\"\"\n",
       Project{.application = "app",
               .release = {"Sample translation", "2.1", "First line\nsecond line"}}},
      {"inline tables and empty sections",
       "application = \"C:\\\\Games\\\\App\"\n"
       "strings = [{ table = \"a.txt\", target = \"a.bin\" }]\n"
       "textures = []\nfonts = []\n",
       Project{.application = "C:\\Games\\App",
               .strings = {StringsEntry{"a.txt", "a.bin", Pad::space, false}}}},
      {"paths that come back inside their folder",
       "application = \"/opt/app\"\n"
       "[[fonts]]\nfile = \"./data/../fonts/ui.res\"\n"
       "[[textures]]\nmask = \"levels/level?.*\"\n",
       Project{.application = "/opt/app",
               .textures = {TexturesEntry{"levels/level?.*"}},
               .fonts = {FontsEntry{"./data/../fonts/ui.res"}}}},
  };
  for (const GoodCase& c : cases) {
    // Starting from a non-default application shows that the value comes from the text and not
    // from what the Project held before.
    Project project;
    project.application = "left over";
    EXPECT_EQ(problems_text(patchkit::parse_project(c.text, project)), "") << c.name;
    EXPECT_EQ(project, c.expected) << c.name;
  }
}

struct BadCase {
  const char* name;
  std::string text;
  const char* problems;  // "line:column message" lines, in order of the text
};

TEST(ParseProject, BadFilesReportEveryProblemAtItsPlace) {
  // Columns are 1-based. A missing key is placed at its section header, column 1, and a missing
  // application at 1:1. A wrong value is placed where the value starts; for example "application =
  // 7" gives column 15, and [[target]] gives column 3, where its name begins. The third target
  // names the same file as the first once "./" is dropped and "\" is read as a separator.
  const BadCase cases[] = {
      {"misspelt keys are never ignored",
       "aplication = \"../app\"\n"
       "[[strings]]\ntabel = \"strings/ui.txt\"\ntarget = \"data/ui.bin\"\nallow-grow = true\n"
       "[[fonts]]\nfile = \"fonts.res\"\nfiles = \"more.res\"\n"
       "[[target]]\npath = \"x\"\n",
       "1:1 application is missing\n"
       "1:1 unknown key \"aplication\"\n"
       "2:1 [[strings]] #1: table is missing\n"
       "3:1 [[strings]] #1: unknown key \"tabel\"\n"
       "5:1 [[strings]] #1: unknown key \"allow-grow\"\n"
       "8:1 [[fonts]] #1: unknown key \"files\"\n"
       "9:3 unknown key \"target\"\n"},
      {"values of the wrong kind",
       "application = 7\n"
       "[[strings]]\ntable = \"t.txt\"\ntarget = [\"a.bin\"]\npad = \"tab\"\nallow_grow = \"no\"\n"
       "[[strings]]\ntable = \"t.txt\"\ntarget = \"b.bin\"\npad = 0\nallow_grow = 1\n"
       "[[targets]]\npath = \"a.bin\"\nsize = -1\nsha256 = \"e3b0c442\"\n"
       "translated_sha256 = 5\n"
       "[[targets]]\npath = \"b.bin\"\nsize = 1.5\n"
       "sha256 = \"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b85g\"\n",
       "1:15 application must be a string\n"
       "4:10 [[strings]] #1: target must be a string\n"
       "5:7 [[strings]] #1: pad must be \"space\" or \"zero\"\n"
       "6:14 [[strings]] #1: allow_grow must be true or false\n"
       "10:7 [[strings]] #2: pad must be a string\n"
       "11:14 [[strings]] #2: allow_grow must be true or false\n"
       "14:8 [[targets]] #1: size must be a whole number of bytes\n"
       "15:10 [[targets]] #1: sha256 must be 64 hex digits\n"
       "16:21 [[targets]] #1: translated_sha256 must be a string\n"
       "19:8 [[targets]] #2: size must be a whole number of bytes\n"
       "20:10 [[targets]] #2: sha256 must be 64 hex digits\n"},
      {"missing keys are placed at their section",
       "application = \"\"\n\n[[strings]]\n[[textures]]\n[[fonts]]\n[[targets]]\n",
       "1:15 application is empty\n"
       "3:1 [[strings]] #1: table is missing\n"
       "3:1 [[strings]] #1: target is missing\n"
       "4:1 [[textures]] #1: mask is missing\n"
       "5:1 [[fonts]] #1: file is missing\n"
       "6:1 [[targets]] #1: path is missing\n"
       "6:1 [[targets]] #1: size is missing\n"
       "6:1 [[targets]] #1: sha256 is missing\n"},
      {"paths that lead out or name nothing",
       "application = \"../app\"\n"
       "[[strings]]\ntable = \"../shared/ui.txt\"\ntarget = \"C:/app/ui.bin\"\n"
       "[[strings]]\ntable = \"\"\ntarget = \"data/\\u0000ui.bin\"\n"
       "[[textures]]\nmask = \"lev*/*.bin\"\n"
       "[[fonts]]\nfile = \"/data/fonts.res\"\n"
       "[[fonts]]\nfile = \"data/fonts?.res\"\n"
       "[[fonts]]\nfile = \"data\\\\fonts\\\\\"\n"
       "[[targets]]\npath = \"data\\\\..\\\\..\\\\ui.bin\"\nsize = 1\nsha256 = \"" +
           std::string() + "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"\n",
       "3:9 [[strings]] #1: table \"../shared/ui.txt\" is not inside the project folder\n"
       "4:10 [[strings]] #1: target \"C:/app/ui.bin\" is not inside the application folder\n"
       "6:9 [[strings]] #2: table is empty\n"
       "7:10 [[strings]] #2: target holds a NUL character\n"
       "9:8 [[textures]] #1: mask \"lev*/*.bin\" has wildcards outside its file name\n"
       "11:8 [[fonts]] #1: file \"/data/fonts.res\" is not inside the application folder\n"
       "13:8 [[fonts]] #2: file \"data/fonts?.res\" has wildcards\n"
       "15:8 [[fonts]] #3: file \"data\\fonts\\\" names a folder, not a file\n"
       "17:8 [[targets]] #1: path \"data\\..\\..\\ui.bin\" is not inside the application "
       "folder\n"},
      {"a file recorded twice",
       "application = \"a\"\n"
       "[[targets]]\npath = \"data/ui.bin\"\nsize = 1\nsha256 = \"" +
           std::string(kEmptyHex) +
           "\"\n"
           "[[targets]]\npath = \"data/other.bin\"\nsize = 1\nsha256 = \"" +
           kEmptyHex +
           "\"\n"
           "[[targets]]\npath = \"./data\\\\ui.bin\"\nsize = 1\nsha256 = \"" +
           kEmptyHex + "\"\n",
       "11:8 [[targets]] #3: path \"./data\\ui.bin\" is already recorded by [[targets]] #1\n"},
      {"a release with a misspelt, empty or mistyped key",
       "application = \"a\"\n[release]\nname = \"\"\nversion = 2\nnote = \"x\"\n",
       "3:8 [release]: name is empty\n"
       "4:11 [release]: version must be a string\n"
       "5:1 [release]: unknown key \"note\"\n"},
      {"sections written as plain tables or values",
       "application = \"a\"\nstrings = \"ui.txt\"\nfonts = [1, 2]\n[textures]\nmask = \"*.bin\"\n",
       "2:11 strings must be written as [[strings]] tables\n"
       "3:9 fonts must be written as [[fonts]] tables\n"
       "4:1 textures must be written as [[textures]] tables\n"},
  };
  for (const BadCase& c : cases) {
    Project project;
    EXPECT_EQ(problems_text(patchkit::parse_project(c.text, project)), c.problems) << c.name;
  }
}

TEST(ParseProject, EntriesWithProblemsAreStillReadInOrder) {
  Project project;
  // Two problems are reported, the unknown key "colour" and the path leading out, yet both entries
  // are kept in order. pad = "zero" is still read, and "../b.bin" is kept exactly as written.
  const auto problems = patchkit::parse_project(
      "application = \"app\"\n"
      "[[strings]]\ntable = \"a.txt\"\ntarget = \"a.bin\"\npad = \"zero\"\ncolour = 1\n"
      "[[strings]]\ntable = \"b.txt\"\ntarget = \"../b.bin\"\n",
      project);
  EXPECT_EQ(problems.size(), 2u);
  const Project expected{.application = "app",
                         .strings = {StringsEntry{"a.txt", "a.bin", Pad::zero, false},
                                     StringsEntry{"b.txt", "../b.bin", Pad::space, false}}};
  EXPECT_EQ(project, expected);
}

TEST(ParseProject, SyntaxErrorsAreOneProblemAndLeaveNothing) {
  const struct {
    const char* text;
    int line;
  } cases[] = {
      {"application = \"a\"\n[[strings]\ntable = \"a\"\n", 2},
      {"application = \"a\"\napplication = \"b\"\n", 2},
      {"application = \"a\n", 1},
      {"application = \"a\"\n\n[[fonts]]\nfile = \"\xFF.res\"\n", 4},  // not UTF-8
  };
  for (const auto& c : cases) {
    Project project;
    project.application = "left over";
    const auto problems = patchkit::parse_project(c.text, project);
    ASSERT_EQ(problems.size(), 1u) << c.text;
    EXPECT_EQ(problems[0].line, c.line) << c.text;
    EXPECT_FALSE(problems[0].message.empty()) << c.text;
    // A syntax error resets the whole Project to its default, the preset "left over" included, so
    // no partly read project survives.
    EXPECT_EQ(project, Project{}) << c.text;
  }
}

TEST(WriteProject, WritesTheDocumentedLayout) {
  const Project project{
      .application = "..\\app",
      .strings = {StringsEntry{"strings/ui.txt", "data/ui.bin", Pad::zero, true}},
      .textures = {TexturesEntry{"data/*.bin"}},
      .fonts = {FontsEntry{"data/fonts.res"}},
      .targets = {TargetRecord{"data/ui.bin", 80896, digest(kAbcHex), std::nullopt},
                  TargetRecord{"data/fonts.res", 12, digest(kEmptyHex), digest(kAbcHex)}},
  };
  // The expected layout: a heading comment, then application, then each entry after a blank line,
  // in the order strings, textures, fonts, targets. Backslashes are escaped, digests are written
  // in lowercase, and translated_sha256 appears only when set.
  EXPECT_EQ(patchkit::write_project(project),
            "# patchkit project\n"
            "application = \"..\\\\app\"\n"
            "\n[[strings]]\ntable = \"strings/ui.txt\"\ntarget = \"data/ui.bin\"\n"
            "pad = \"zero\"\nallow_grow = true\n"
            "\n[[textures]]\nmask = \"data/*.bin\"\n"
            "\n[[fonts]]\nfile = \"data/fonts.res\"\n"
            "\n[[targets]]\npath = \"data/ui.bin\"\nsize = 80896\n"
            "sha256 = \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"\n"
            "\n[[targets]]\npath = \"data/fonts.res\"\nsize = 12\n"
            "sha256 = \"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"\n"
            "translated_sha256 = "
            "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"\n");
}

TEST(WriteProject, WhatItWritesReadsBackTheSame) {
  // The cases cover a release with no name, control and quote characters, multi-byte UTF-8, and a
  // size of 9223372036854775807. That size is 2^63 − 1, the largest value a TOML integer can hold.
  const Project projects[] = {
      Project{.application = "app"},
      Project{.application = "app", .release = {std::nullopt, "3", "Line one\n\"two\""}},
      Project{
          .application = "C:\\Program Files\\\"App\"\t\x01\x1F\x7F \xC3\xA9\xE2\x82\xAC",
          .strings = {StringsEntry{"strings\\ui \"main\".txt", "data/ui.bin", Pad::space, false},
                      StringsEntry{"\xD0\x96/\xF0\x9F\x98\x80.txt", "b.bin", Pad::zero, true}},
          .textures = {TexturesEntry{"data/*.bin"}, TexturesEntry{"levels\\l??.lvl"}},
          .fonts = {FontsEntry{"fonts.res"}},
          .targets = {TargetRecord{"data/ui.bin", 9223372036854775807u, digest(kAbcHex),
                                   digest(kEmptyHex)},
                      TargetRecord{"b.bin", 0, digest(kEmptyHex), std::nullopt}},
      },
  };
  for (const Project& project : projects) {
    const std::string text = patchkit::write_project(project);
    Project read;
    EXPECT_EQ(problems_text(patchkit::parse_project(text, read)), "") << text;
    EXPECT_EQ(read, project) << text;
    // Writing what was read must reproduce the same text, so repeated read and write cycles leave
    // the file stable.
    EXPECT_EQ(patchkit::write_project(read), text);
  }
}

TEST(InsideFolder, RelativePathsThatStayInside) {
  // Names that only resemble device names ("console.txt", "com10", "lpt0.bin"), names that begin
  // or contain ".." but are not "..", and separators of either kind all stay inside the folder.
  for (const char* path :
       {"a", "data/ui.bin", "data\\ui.bin", "./a", "a/../b", "a//b", "a/./b/", "a\\b/c", ".hidden",
        "..a", "a..b", "console.txt", "com10", "lpt0.bin", "\xD0\x96.txt"}) {
    EXPECT_TRUE(patchkit::inside_folder(path)) << path;
  }
}

TEST(InsideFolder, PathsThatLeadOutOrNameNothing) {
  // A path is refused when, after its "." and ".." parts are resolved, it names the folder itself
  // or lies above it. Absolute paths, any colon, an embedded NUL, a part ending in a dot or a
  // space, and a reserved device name as the stem of any part are refused too.
  const std::string refused[] = {
      "",
      ".",
      "./",
      "a/..",
      "a\\b\\..\\..",  // the folder itself
      "..",
      "../a",
      "a/../../b",
      "a\\..\\..\\b",
      "./../a",  // above it
      "/a",
      "\\a",
      "//server/share/a",
      "\\\\server\\share\\a",
      "\\\\?\\C:\\a",  // absolute
      "C:a",
      "C:\\a",
      "c:/a",
      "a:b",
      "data/ui.bin:stream",    // drive letters and streams
      std::string("a\0b", 3),  // cut short by the system
      "a/.../b",
      "a/. ./b",
      "a./b",
      "data/ui.bin.",
      "a /b",  // Windows drops trailing dots, spaces
      "con",
      "data/NUL.txt",
      "Com1.bin",
      "lpt9",
      "aux.tar.gz",
      "prn",  // Windows devices
  };
  for (const std::string& path : refused) {
    EXPECT_FALSE(patchkit::inside_folder(path)) << path;
  }
}

}  // namespace
