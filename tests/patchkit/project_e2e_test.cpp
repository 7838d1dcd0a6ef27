// patchkit project init, check and status run as processes on an application folder and a project
// folder made in a scratch folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace {

using e2e::nl;
using e2e::read_file;
using e2e::run;
using e2e::ScratchDir;
using e2e::sep;
using e2e::write_file;
namespace fs = std::filesystem;

// Builds the expected console text by ending each given line with nl(), the last line included, so
// one string comparison checks every line of a command's output in order.
std::string console(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + nl();
  return text;
}

// Every file below `dir` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  // Keys are paths relative to dir in generic form, with '/' as separator, and only regular files
  // are kept. Two snapshots are therefore equal only when the same files exist with the same
  // bytes, which is how the tests prove a command wrote nothing.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), dir).generic_string()] = read_file(entry.path());
    }
  }
  return files;
}

// The SHA-256 of a file as the system's own sha256sum command gives it.
std::string sha256sum(const fs::path& file) {
  // The digest comes from the system sha256sum command, not from patchkit, so the checksums
  // patchkit records are checked against an independent tool. Its output starts with the 64 hex
  // digits, and only those are read; if the command cannot start or gives fewer than 64
  // characters, the result is an empty string.
  const std::string command = "sha256sum '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char digest[65] = {};
  const std::size_t got = std::fread(digest, 1, 64, pipe);
  ::pclose(pipe);
  return got == 64 ? std::string(digest, 64) : "";
}

// An application with a file of UTF-16 slots and a resource file; its bytes are fixed.
class Project : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "app" / "data");
    // Layout, 44 bytes in all: "Menu" is 4 UTF-16LE units (bytes 0..7), then 4 zero bytes (2 zero
    // units), then "File    " at byte 12 = 0xC and "Edit    " at byte 28 = 0x1C, 8 units each.
    // These give the slot names "0$4", "C$8" and "1C$8" the tests expect.
    write_file(ui_,
               e2e::utf16le(u"Menu") + std::string(4, '\0') + e2e::utf16le(u"File    Edit    "));
    // 3000 bytes, which is the size init records for fonts.res.
    write_file(fonts_, e2e::pattern_bytes(3000, 5));
  }
  // Runs "patchkit project init proj app" with the scratch folder as working folder, so both names
  // are relative to it. A caller's list replaces the default steps (one strings file and one fonts
  // file) instead of adding to them.
  e2e::RunResult init(std::vector<std::string> extra = {"--strings", "data/ui.bin", "--fonts",
                                                        "data/fonts.res"}) {
    std::vector<std::string> args = {"project", "init", "proj", "app"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run("patchkit", args, dir_.path());
  }

  // dir_ is declared before ui_ and fonts_, so it is constructed first and their initialisers can
  // join paths onto it.
  ScratchDir dir_;
  fs::path ui_ = dir_ / "app/data/ui.bin";
  fs::path fonts_ = dir_ / "app/data/fonts.res";
};

TEST_F(Project, InitRecordsEveryTargetAndWritesAFirstTableThatChecksClean) {
  const auto made = init();
  // Exit 1: the fixture's resource file is not one, so there are no fonts to extract.
  ASSERT_EQ(made.exit_code, 1) << made.out;
  EXPECT_EQ(made.out, console({"data/ui.bin: 3 slots into strings/data/ui.bin.po",
                               "data/fonts.res: not a resource file: no fonts to extract",
                               "proj" + sep() +
                                   "patchkit.toml written: 1 strings, 0 textures "
                                   "and 1 fonts steps, 2 targets"}));
  // Taken after init, which must have left both files untouched, so they equal the checksums the
  // project file should record.
  const std::string ui_sha = sha256sum(ui_);
  const std::string fonts_sha = sha256sum(fonts_);
  ASSERT_EQ(ui_sha.size(), 64u);
  // The application is recorded relative to the project folder. pad and allow_grow are written out
  // even at their defaults, and the targets follow the order in which their steps were named.
  EXPECT_EQ(read_file(dir_ / "proj/patchkit.toml"),
            "# patchkit project\n"
            "application = \"../app\"\n"
            "\n[[strings]]\ntable = \"strings/data/ui.bin.po\"\ntarget = \"data/ui.bin\"\n"
            "pad = \"space\"\nallow_grow = false\n"
            "\n[[fonts]]\nfile = \"data/fonts.res\"\n"
            "\n[[targets]]\npath = \"data/ui.bin\"\nsize = 44\nsha256 = \"" +
                ui_sha +
                "\"\n"
                "\n[[targets]]\npath = \"data/fonts.res\"\nsize = 3000\nsha256 = \"" +
                fonts_sha + "\"\n");
  // One entry per slot: the slot as a table names it, the original text, the limit.
  const std::string po = read_file(dir_ / "proj/strings/data/ui.bin.po");
  EXPECT_NE(po.find("\"Content-Type: text/plain; charset=UTF-8\\n\"\n"), std::string::npos) << po;
  // Trace for the first entry: after "Menu" come 2 zero units (bytes 8..11) before "File" at 0xC.
  // The 8-unit slots get no such note because their room is spaces inside the text.
  EXPECT_NE(po.find("\n\n#. slot of 4 UTF-16 units\n#. 2 zero units follow: 1 more unit with "
                    "project init --zero-room\n#: data/ui.bin:0+4\n#, max-length:4\n"
                    "msgctxt \"0$4\"\nmsgid \"Menu\"\nmsgstr \"\"\n\n#. slot of 8 UTF-16 units\n"
                    "#: data/ui.bin:C+8\n#, max-length:8\nmsgctxt \"C$8\"\nmsgid \"File\"\n"
                    "msgstr \"\"\n\n#. slot of 8 UTF-16 units\n#: data/ui.bin:1C+8\n"
                    "#, max-length:8\nmsgctxt \"1C$8\"\nmsgid \"Edit\"\nmsgstr \"\"\n"),
            std::string::npos)
      << po;
  // The original bytes of every slot, kept in the project from the start.
  EXPECT_TRUE(fs::exists(dir_ / "proj/.patchkit/originals/data/ui.bin.orig"));
  EXPECT_TRUE(fs::exists(dir_ / "proj/.patchkit/originals/data/fonts.res.orig"));
  // The string table, for those who prefer it.
  ASSERT_EQ(run("patchkit",
                {"project", "init", "tables", "app", "--strings-table", "--strings", "data/ui.bin"},
                dir_.path())
                .exit_code,
            0);
  EXPECT_EQ(read_file(dir_ / "tables/strings/data/ui.bin.txt"),
            "\xEF\xBB\xBF"
            "0$4 \"Menu\"\r\nC$8 \"File\"\r\n1C$8 \"Edit\"\r\n");

  // check takes the project folder as an argument; status below runs inside the project folder
  // with none, so both ways of naming the project are covered.
  const auto clean = run("patchkit", {"project", "check", "proj"}, dir_.path());
  EXPECT_EQ(clean.exit_code, 0);
  EXPECT_EQ(
      clean.out,
      console({"2 targets: 2 as recorded, 0 not; 1 string tables: 1 clean, 0 with warnings"}));
  const auto status = run("patchkit", {"project", "status"}, dir_ / "proj");
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out,
            console({"data/ui.bin: original", "data/fonts.res: original",
                     "2 targets: 2 original, 0 translated, 0 changed since, 0 missing"}));
}

TEST_F(Project, CheckAndStatusReportEveryTargetThatIsNotAsRecorded) {
  ASSERT_EQ(init().exit_code, 1);  // no fonts in the fixture's resource file
  // Taken after init, so the comparison at the end covers only what check and status might write.
  const auto before = snapshot(dir_.path());
  const std::string fonts_recorded = sha256sum(fonts_);
  // A longer ui.bin, and a resource file of the same size with one byte changed.
  write_file(ui_, read_file(ui_) + std::string(16, 'x'));
  std::string fonts = read_file(fonts_);
  // Flipping the lowest bit of byte 100 keeps fonts.res at 3000 bytes, so only the checksum can
  // reveal it; the output must name both the current and the recorded SHA-256.
  fonts[100] ^= 1;
  write_file(fonts_, fonts);
  const std::string fonts_now = sha256sum(fonts_);
  ASSERT_NE(fonts_now, fonts_recorded);

  const auto check = run("patchkit", {"project", "check", "proj"}, dir_.path());
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_EQ(check.out,
            console({"data/ui.bin: not the version this project was made for (size 60, expected "
                     "44)",
                     "data/fonts.res: not the version this project was made for (same size, "
                     "SHA-256 " +
                         fonts_now + ", expected " + fonts_recorded + ")",
                     "2 targets: 0 as recorded, 2 not; 1 string tables: 1 clean, 0 with "
                     "warnings"}));

  // With fonts.res gone, status must report it as missing, separately from the changed ui.bin, and
  // exit 1.
  fs::remove(fonts_);
  const auto status = run("patchkit", {"project", "status", "proj"}, dir_.path());
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_EQ(status.out,
            console({"data/ui.bin: changed since (size 60, original 44)", "data/fonts.res: missing",
                     "2 targets: 0 original, 0 translated, 1 changed since, 1 missing"}));
  // Neither command writes anything.
  auto after = snapshot(dir_.path());
  // ui.bin was changed by the test itself and fonts.res was removed, so both are left out; every
  // other file, the project's included, must be byte for byte as before.
  after.erase("app/data/ui.bin");
  auto expected = before;
  expected.erase("app/data/ui.bin");
  expected.erase("app/data/fonts.res");
  EXPECT_EQ(after, expected);
}

TEST_F(Project, StatusKnowsTheTranslationByItsRecordedChecksum) {
  // Only the fonts step is given, so the project records a single target and no string tables.
  ASSERT_EQ(init({"--fonts", "data/fonts.res"}).exit_code,
            1);  // no fonts in the fixture's resource file
  std::string fonts = read_file(fonts_);
  fonts.replace(0, 4, "XXXX");
  write_file(fonts_, fonts);
  // What the end of an apply records.
  std::string text = read_file(dir_ / "proj/patchkit.toml");
  // TOML puts a key written after a table header into that table, so the appended line belongs to
  // the last [[targets]] entry, here the only one. It records the modified file's current checksum
  // as the translated one.
  text += "translated_sha256 = \"" + sha256sum(fonts_) + "\"\n";
  write_file(dir_ / "proj/patchkit.toml", text);
  const auto status = run("patchkit", {"project", "status", "proj"}, dir_.path());
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out,
            console({"data/fonts.res: translated, 0 bytes differ from the original",
                     "1 targets: 0 original, 1 translated, 0 changed since, 0 missing"}));
  // The file matches its translated checksum rather than its recorded original, so check counts it
  // as not as recorded and exits 1, while status above exits 0.
  const auto check = run("patchkit", {"project", "check", "proj"}, dir_.path());
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_EQ(check.out, console({"data/fonts.res: translated already (patchkit project undo gives "
                                "the original back)",
                                "1 targets: 0 as recorded, 1 not; 0 string tables: 0 clean, 0 "
                                "with warnings"}));
}

TEST_F(Project, CheckReportsATablesWarningsUnderItsName) {
  // No fonts in the fixture's resource file.
  ASSERT_EQ(
      init({"--strings-table", "--strings", "data/ui.bin", "--fonts", "data/fonts.res"}).exit_code,
      1);
  // Replaces the table with two lines. "Menu" fits its slot of 4; "Datei und mehr" is 14 units in
  // a slot of 8, so it is cut by 6. The omitted "Edit" line is simply not counted, which gives "2
  // lines".
  write_file(dir_ / "proj/strings/data/ui.bin.txt",
             "\xEF\xBB\xBF"
             "0$4 \"Menu\"\r\nC$8 \"Datei und mehr\"\r\n");
  const auto check = run("patchkit", {"project", "check", "proj"}, dir_.path());
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_EQ(check.out, console({"strings/data/ui.bin.txt into data/ui.bin:",
                                "  strings/data/ui.bin.txt:2: cut: 6 units over the slot of 8: "
                                "C$8 \"Datei und mehr\"",
                                "  2 lines: 1 fit, 1 cut, 0 skipped, 0 past the end, 0 refused",
                                "2 targets: 2 as recorded, 0 not; 1 string tables: 0 clean, 1 "
                                "with warnings"}));
}

TEST_F(Project, CheckReportsAPoFilesWarningsByLine) {
  ASSERT_EQ(init().exit_code, 1);  // no fonts in the fixture's resource file
  const fs::path po = dir_ / "proj/strings/data/ui.bin.po";
  std::string text = read_file(po);
  // ASSERT_NE inside a lambda that returns void leaves only the lambda on failure, so a missing
  // entry marks the test failed but the test continues.
  const auto translate = [&](const std::string& id, const std::string& to) {
    const std::string from = "msgid \"" + id + "\"\nmsgstr \"\"";
    ASSERT_NE(text.find(from), std::string::npos);
    text.replace(text.find(from), from.size(), "msgid \"" + id + "\"\nmsgstr \"" + to + "\"");
  };
  // "Menü" is 4 UTF-16 units and fits the slot of 4 exactly.
  translate("Menu", "Menü");
  translate("File", "Datei und mehr");
  text += "\nmsgctxt \"40$8\"\nmsgid \"Day\"\nmsgid_plural \"Days\"\nmsgstr[0] \"Tag\"\n";
  write_file(po, text);
  const auto check = run("patchkit", {"project", "check", "proj"}, dir_.path());
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_EQ(check.out,
            console({"strings/data/ui.bin.po into data/ui.bin:",
                     "  strings/data/ui.bin.po:36: msgctxt \"40$8\", msgid \"Day\": plural forms "
                     "are not used by a slot: the entry "
                     "is not written",
                     "  strings/data/ui.bin.po:25: msgctxt \"C$8\", msgid \"File\": cut: 6 units "
                     "over the slot of 8",
                     "  2 translated, 1 untranslated, 0 fuzzy, 1 refused",
                     "2 targets: 2 as recorded, 0 not; 1 string tables: 0 clean, 1 with "
                     "warnings"}));
}

// A slot typed wrong in a project's strings (two bytes early into the padding, or at an odd
// offset) is reported by check and refuses apply, which writes nothing, unless --force: in a PO
// file and in a string table alike, as insert strings refuses it.
TEST_F(Project, ASlotOverWhatIsNotItsTextRefusesApplyUnlessForced) {
  struct Case {
    std::vector<std::string> init_extra;
    std::string file;      // below proj/strings/data
    std::string from, to;  // what the translator's edit replaces in it
    std::string finding;
  };
  // Offset 0xE = 14 falls between "F" (bytes 12..13) and "i" (14..15) of "File". Offset 0xD = 13
  // is odd and splits a UTF-16 unit.
  const Case cases[] = {
      {{},
       "ui.bin.po",
       "msgctxt \"C$8\"\nmsgid \"File\"\nmsgstr \"\"",
       "msgctxt \"E$8\"\nmsgid \"File\"\nmsgstr \"Datei\"",
       "strings/data/ui.bin.po:25: msgctxt \"E$8\", msgid \"File\": refused: the slot starts in "
       "the middle of a word (a letter on each side of byte E)"},
      {{"--strings-table"},
       "ui.bin.txt",
       "C$8 \"File\"",
       "D$8 \"Datei\"",
       "strings/data/ui.bin.txt:2: refused: odd offset: the slot splits the units of the text at "
       "byte C: D$8 \"Datei\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Removing the project lets each case's init start fresh. Init exits 0 here because no fonts
    // step is given.
    fs::remove_all(dir_ / "proj");
    std::vector<std::string> extra = {"--strings", "data/ui.bin"};
    extra.insert(extra.end(), c.init_extra.begin(), c.init_extra.end());
    ASSERT_EQ(init(extra).exit_code, 0);
    const fs::path file = dir_ / "proj/strings/data" / c.file;
    std::string text = read_file(file);
    ASSERT_NE(text.find(c.from), std::string::npos) << text;
    text.replace(text.find(c.from), c.from.size(), c.to);
    write_file(file, text);

    const auto check = run("patchkit", {"project", "check", "proj"}, dir_.path());
    EXPECT_EQ(check.exit_code, 1);
    // Findings are printed indented by two spaces under the table's heading line.
    EXPECT_NE(check.out.find("  " + c.finding + nl()), std::string::npos) << check.out;
    // Taken after check, so the comparison after the refused apply shows that apply itself wrote
    // nothing.
    const auto before = snapshot(dir_.path());
    const auto refused = run("patchkit", {"project", "apply", "proj"}, dir_.path());
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.out.find(c.finding), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("1 slot writes over what is not its text in data/ui.bin (--force "
                               "writes it as it stands); nothing written"),
              std::string::npos)
        << refused.out;
    EXPECT_EQ(snapshot(dir_.path()), before);
    // With -f the refused slot is written as it stands. The exit code is 1, not 0, and "Datei"
    // must then appear in ui.bin.
    const auto forced = run("patchkit", {"project", "apply", "-f", "proj"}, dir_.path());
    EXPECT_EQ(forced.exit_code, 1) << forced.out;
    EXPECT_NE(read_file(ui_).find(e2e::utf16le(u"Datei")), std::string::npos);
    // Undo restores ui.bin, so the next case's init records the original 44 bytes again.
    ASSERT_EQ(run("patchkit", {"project", "undo", "proj"}, dir_.path()).exit_code, 0);
  }
}

TEST_F(Project, InitRefusesAndWritesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // An empty message means only the exit code and the unchanged files are checked. The last case
  // names the same file twice, once with a doubled separator.
  const Case cases[] = {
      {{},
       "patchkit: project init: no step: name at least one --strings, --textures or --fonts "
       "file"},
      {{"--strings", "data/none.bin"}, "patchkit: project init: data/none.bin: missing"},
      {{"--fonts", "../outside.res"}, ""},
      {{"--textures", "data/*.dds"}, "patchkit: project init: data/*.dds: matches no file"},
      {{"--strings", "data"}, "patchkit: project init: data: not a plain file"},
      {{"--fonts", "data/fonts.res", "--fonts", "data//fonts.res"},
       "patchkit: project init: nothing written"},
  };
  // Written before the snapshot, so the file outside the application is part of what must stay
  // unchanged.
  write_file(dir_ / "outside.res", "not the application's");
  const auto before = snapshot(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = init(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.out;
    if (!c.message.empty()) {
      EXPECT_NE(r.out.find(c.message + nl()), std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(dir_ / "proj"));
    EXPECT_EQ(snapshot(dir_.path()), before);
  }

  // A project is never overwritten, and neither is a table.
  ASSERT_EQ(init().exit_code, 1);  // no fonts in the fixture's resource file
  const auto made = snapshot(dir_.path());
  // With a complete project already present, a second init must refuse.
  const auto again = init();
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_NE(again.out.find("exists already"), std::string::npos) << again.out;
  // Removing patchkit.toml leaves only the table, so this init is refused by the table alone. The
  // table keeps the user's text and no project file is written.
  fs::remove(dir_ / "proj/patchkit.toml");
  write_file(dir_ / "proj/strings/data/ui.bin.po", "my translation");
  const auto table_there = init();
  EXPECT_EQ(table_there.exit_code, 2);
  EXPECT_EQ(table_there.out,
            console({"patchkit: project init: strings/data/ui.bin.po exists already: it is "
                     "never overwritten"}));
  EXPECT_EQ(read_file(dir_ / "proj/strings/data/ui.bin.po"), "my translation");
  EXPECT_FALSE(fs::exists(dir_ / "proj/patchkit.toml"));
  static_cast<void>(made);
}

TEST_F(Project, ATargetReachedThroughALinkIsRefused) {
  if (e2e::windows_build()) GTEST_SKIP() << "symbolic links are set up on POSIX only";
  fs::create_directories(dir_ / "elsewhere");
  write_file(dir_ / "elsewhere/ui.bin", read_file(ui_));
  // Makes app/linked a directory link to a folder outside the application, so linked/ui.bin is
  // reached through it.
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "app/linked");
  const auto r = init({"--strings", "linked/ui.bin"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.out.find("linked/ui.bin: a symbolic link or junction is in the way"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "proj"));

  // One made a link after init is reported by check and status.
  ASSERT_EQ(init({"--strings", "data/ui.bin"}).exit_code, 0);
  // Moves the real file out and puts a file link in its place. Init recorded a plain file, and
  // check must now report the path as not a plain file.
  fs::rename(ui_, dir_ / "elsewhere/ui2.bin");
  fs::create_symlink(dir_ / "elsewhere/ui2.bin", ui_);
  const auto check = run("patchkit", {"project", "check", "proj"}, dir_.path());
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_NE(check.out.find("data/ui.bin: not a plain file" + nl()), std::string::npos) << check.out;
}

TEST_F(Project, AProjectFileThatCannotBeReadIsAFailure) {
  fs::create_directories(dir_ / "proj");
  // With no patchkit.toml at all, check fails with exit 2.
  const auto missing = run("patchkit", {"project", "check", "proj"}, dir_.path());
  EXPECT_EQ(missing.exit_code, 2);
  write_file(dir_ / "proj/patchkit.toml", "application = \"../app\"\n[[strings]]\ntable = 3\n");
  for (const char* command : {"check", "status"}) {
    const auto r = run("patchkit", {"project", command, "proj"}, dir_.path());
    EXPECT_EQ(r.exit_code, 2) << command;
    EXPECT_NE(r.out.find("patchkit.toml:3:9: [[strings]] #1: table must be a string"),
              std::string::npos)
        << r.out;
  }
}

}  // namespace
