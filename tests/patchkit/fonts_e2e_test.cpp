// patchkit insert fonts, extract fonts and undo run as processes on resource files in a scratch
// folder.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/resource_image.h"

namespace {

using brimfold_test::build_resource_image;
using brimfold_test::ResourceImage;
using brimfold_test::TestEntry;
using e2e::nl;
using e2e::read_file;
using e2e::run;
using e2e::RunResult;
using e2e::ScratchDir;
using e2e::sep;
using e2e::tree;
using e2e::write_file;
namespace fs = std::filesystem;

// Each line is followed by nl(), the last one too.
std::string console(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + nl();
  return text;
}

// Only standard error is searched, because that is where these commands report failures.
bool says(const RunResult& r, const std::string& text) {
  return r.err.find(text) != std::string::npos;
}

// A resource file ui.res with five font entries: two with font data files that fit (big and
// small), one that fails the font check, one without a font data file and one whose file is too
// long. The file of the refused entry is there too, and left alone.
class UiRes : public ::testing::Test {
 protected:
  // Block sizes are hex: 0x40 for big, 0x20 for small and 0x10 for the rest. Changing reference 3
  // of bad is what makes it fail the font check. Entries without .fill still get bytes from the
  // builder, and extract writes those out below.
  void SetUp() override {
    TestEntry bad{.name = "fonts\\bad", .block_size = 0x10};
    bad.references[3] = "mtib";
    image_ = build_resource_image({
        TestEntry{.name = "fonts\\big", .block_size = 0x40, .fill = 'b'},
        TestEntry{.name = "fonts\\small", .block_size = 0x20, .fill = 's'},
        bad,
        TestEntry{.name = "extra\\missing", .block_size = 0x10},
        TestEntry{.name = "fonts\\huge", .block_size = 0x10},
    });
    // A font data file starts with four bytes that insert skips, "HEAD" here, followed by the
    // block's bytes. big_ is exactly 0x40 bytes and small_ is 15, while huge.font is 0x15 = 21
    // bytes against the 4 + 16 = 20 allowed. extra\missing gets no file and is passed over.
    write_file(dir_ / "ui.res", image_.bytes);
    fs::create_directories(dir_ / "ui" / "fonts");
    write_file(dir_ / "ui" / "fonts" / "big.font", "HEAD" + big_);
    write_file(dir_ / "ui" / "fonts" / "small.font", "HEAD" + small_);
    write_file(dir_ / "ui" / "fonts" / "bad.font", "HEAD" + std::string(0x10, 'x'));
    write_file(dir_ / "ui" / "fonts" / "huge.font", std::string(0x15, 'h'));
  }

  // sep() is the platform's path separator, so the expected lines match the output on any system.
  std::string path(const std::string& name) const {
    return "ui" + sep() + "fonts" + sep() + name + ".font";
  }
  // The line of the entry that fails the font check, named by itself.
  static std::string bad_line() {
    return "refused: entry 2 \"fonts\\bad\": its four font references do not all hold the font "
           "code \"tnof\"";
  }
  std::string huge_line() const {
    return "refused: " + path("huge") +
           " is 1 byte too long for its block: 21 bytes, at most 20 "
           "(4 + 16)";
  }
  // Blocks 0 and 1 take the payloads. small_ is 15 bytes, so block 1 ends in 0x20 - 15 = 17 NUL
  // bytes. Every other block keeps its bytes.
  std::string inserted_bytes() const {
    return image_.with_blocks({{0, big_}, {1, small_ + std::string(0x20 - small_.size(), '\0')}});
  }
  RunResult patchkit(const std::vector<std::string>& args) {
    return run("patchkit", args, dir_.path());
  }

  ScratchDir dir_;
  ResourceImage image_;
  // This is exactly 0x40 bytes, so block 0 needs no padding.
  const std::string big_ = e2e::pattern_bytes(0x40, 7);
  const std::string small_ = "small and short";
};

TEST_F(UiRes, DryRunReportsEverythingAndWritesNothing) {
  const auto before = tree(dir_.path());
  const auto r = patchkit({"insert", "fonts", "ui.res", "--dry-run"});
  // The exit code is 1 because entries were refused, even though nothing failed.
  EXPECT_EQ(r.exit_code, 1);
  // Refusals come first, then the entries that would be inserted. The summary counts big and small
  // to insert, bad and huge as refused, and extra\missing as passed over.
  EXPECT_EQ(
      r.out,
      console({bad_line(), huge_line(), path("big") + " - would be inserted",
               path("small") + " - would be inserted",
               "2 to insert, 0 unchanged, 2 refused, 1 passed over (dry run: nothing written)"}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tree(dir_.path()), before);  // no folder for extra\missing, no journal, no undo file
  EXPECT_EQ(read_file(dir_ / "ui.res"), image_.bytes);
}

TEST_F(UiRes, InsertThenUndoGivesBackTheOriginalBytes) {
  const auto r = patchkit({"insert", "fonts", "ui.res"});
  EXPECT_EQ(r.exit_code, 1);  // an entry was refused
  // A real run adds one closing line that names the undo file and says how to use it.
  EXPECT_EQ(r.out, console({bad_line(), huge_line(), path("big") + " - Inserted",
                            path("small") + " - Inserted",
                            "2 inserted, 0 unchanged, 2 refused, 1 passed over",
                            "ui.res.undo keeps what ui.res held before: patchkit undo ui.res puts "
                            "it back"}));
  EXPECT_EQ(read_file(dir_ / "ui.res"), inserted_bytes());
  EXPECT_TRUE(fs::is_directory(dir_ / "ui" / "extra"));  // the folders are made, as brimfold does
  // The undo file stays, while the journal exists only during a write.
  EXPECT_TRUE(fs::exists(dir_ / "ui.res.undo"));
  EXPECT_FALSE(fs::exists(dir_ / "ui.res-journal"));

  // Undo uses up the undo file. ui.res returns to the built image, and both side files are gone
  // afterwards.
  const auto u = patchkit({"undo", "ui.res"});
  EXPECT_EQ(u.exit_code, 0) << u.err;
  EXPECT_EQ(u.out, console({"ui.res - restored as it was before the insert; ui.res.undo used up"}));
  EXPECT_EQ(read_file(dir_ / "ui.res"), image_.bytes);
  EXPECT_FALSE(fs::exists(dir_ / "ui.res.undo"));
  EXPECT_FALSE(fs::exists(dir_ / "ui.res-journal"));

  // Used up: a second undo has nothing to work from.
  const auto again = patchkit({"undo", "ui.res"});
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_TRUE(says(again, "there is no undo file ui.res.undo")) << again.err;
  EXPECT_EQ(read_file(dir_ / "ui.res"), image_.bytes);
}

TEST_F(UiRes, UndoIsRefusedAfterAForeignChange) {
  ASSERT_EQ(patchkit({"insert", "fonts", "ui.res"}).exit_code, 1);
  std::string changed = read_file(dir_ / "ui.res");
  // Flipping the lowest bit of the first byte of block 0 makes ui.res differ from what the insert
  // wrote, so its checksum no longer matches the recorded one.
  changed[image_.entries[0].block] ^= 0x01;  // an edit by hand into the first block
  write_file(dir_ / "ui.res", changed);
  const std::string undo = read_file(dir_ / "ui.res.undo");

  const auto u = patchkit({"undo", "ui.res"});
  EXPECT_EQ(u.exit_code, 2);
  EXPECT_EQ(u.out, "");
  EXPECT_TRUE(says(u,
                   "ui.res changed since the insert (its checksum is not the one recorded): "
                   "nothing undone"))
      << u.err;
  // A refused undo leaves both ui.res and the undo file as they were.
  EXPECT_EQ(read_file(dir_ / "ui.res"), changed);
  EXPECT_EQ(read_file(dir_ / "ui.res.undo"), undo);  // still there for when the edit is undone
}

TEST_F(UiRes, OneLevelOfUndoTheLastInsertIsUndone) {
  ASSERT_EQ(patchkit({"insert", "fonts", "ui.res"}).exit_code, 1);
  // This payload is 0x30 bytes, 0x10 short of the block, so the second insert pads block 0 with
  // 0x10 NUL bytes.
  const std::string big2 = e2e::pattern_bytes(0x30, 8);
  write_file(dir_ / "ui" / "fonts" / "big.font", "HEAD" + big2);
  ASSERT_EQ(patchkit({"insert", "fonts", "ui.res"}).exit_code, 1);
  EXPECT_EQ(read_file(dir_ / "ui.res"),
            image_.with_blocks({{0, big2 + std::string(0x10, '\0')},
                                {1, small_ + std::string(0x20 - small_.size(), '\0')}}));

  // The second insert replaced the undo file. Undo therefore returns the first insert's result,
  // not the original, and a further undo fails.
  ASSERT_EQ(patchkit({"undo", "ui.res"}).exit_code, 0);
  EXPECT_EQ(read_file(dir_ / "ui.res"), inserted_bytes());
  EXPECT_EQ(patchkit({"undo", "ui.res"}).exit_code, 2);
  EXPECT_EQ(read_file(dir_ / "ui.res"), inserted_bytes());
}

TEST_F(UiRes, AnUnusableUndoFileIsRefused) {
  const auto none = patchkit({"undo", "ui.res"});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_TRUE(says(none, "there is no undo file ui.res.undo")) << none.err;

  // The undo file holds text that is not an undo file. Undo refuses it and leaves both files as
  // they were.
  write_file(dir_ / "ui.res.undo", "not an undo file at all");
  const auto foreign = patchkit({"undo", "ui.res"});
  EXPECT_EQ(foreign.exit_code, 2);
  EXPECT_TRUE(says(foreign, "ui.res.undo is not a usable undo file")) << foreign.err;
  EXPECT_EQ(read_file(dir_ / "ui.res"), image_.bytes);
  EXPECT_EQ(read_file(dir_ / "ui.res.undo"), "not an undo file at all");
}

TEST_F(UiRes, NothingToChangeWritesNoUndoFileAndKeepsAnOlderOne) {
  ASSERT_EQ(patchkit({"insert", "fonts", "ui.res"}).exit_code, 1);
  const std::string undo = read_file(dir_ / "ui.res.undo");
  // With these three removed, only bad is left to act on, and it is refused, so nothing is
  // written.
  for (const char* name : {"big.font", "small.font", "huge.font"}) {
    fs::remove(dir_ / "ui" / "fonts" / name);
  }
  const auto r = patchkit({"insert", "fonts", "ui.res"});
  EXPECT_EQ(r.exit_code, 1);
  // The 4 passed over are big, small, huge and extra\missing.
  EXPECT_EQ(r.out, console({bad_line(), "0 inserted, 0 unchanged, 1 refused, 4 passed over"}));
  // The first run's undo file is kept, so undo still restores the original image.
  EXPECT_EQ(read_file(dir_ / "ui.res.undo"), undo);
  ASSERT_EQ(patchkit({"undo", "ui.res"}).exit_code, 0);
  EXPECT_EQ(read_file(dir_ / "ui.res"), image_.bytes);
}

TEST_F(UiRes, ExtractKeepsAnEditedOutputUnlessForced) {
  // An extracted font data file is four bytes that hold the block size, low byte first, followed
  // by the block. For big that is 0x40, then 0x40 'b' bytes.
  const std::string big_font = std::string("\x40\0\0\0", 4) + std::string(0x40, 'b');
  const std::string edited = "HEAD" + std::string(0x40, 'E');
  write_file(dir_ / "ui" / "fonts" / "big.font", edited);
  // small.font already holds what extract would write, so it stays unchanged. huge.font is
  // removed, so extract makes it.
  write_file(dir_ / "ui" / "fonts" / "small.font",
             std::string("\x20\0\0\0", 4) + std::string(0x20, 's'));
  fs::remove(dir_ / "ui" / "fonts" / "huge.font");

  const auto kept = patchkit({"extract", "fonts", "ui.res"});
  // The exit code is 1 because of the refused entry. The unchanged small.font gets no line, and
  // big.font differs, so it is counted as kept, not failed.
  EXPECT_EQ(kept.exit_code, 1);
  EXPECT_EQ(kept.out,
            console({bad_line(), "ui" + sep() + "extra" + sep() + "missing.font - Extracted",
                     path("huge") + " - Extracted",
                     path("big") + " differs from what would be written: kept; --force replaces it",
                     "2 extracted, 1 unchanged, 1 kept, 1 refused, 0 failed"}));
  EXPECT_EQ(read_file(dir_ / "ui" / "fonts" / "big.font"), edited);
  // huge has no .fill, so its block holds 0x10 bytes of 0xEE from the builder, after a header
  // holding 0x10.
  EXPECT_EQ(read_file(dir_ / "ui" / "fonts" / "huge.font"),
            std::string("\x10\0\0\0", 4) + std::string(0x10, '\xEE'));

  // --force rewrites every file, so small is now extracted rather than unchanged and big.font is
  // replaced. Here the lines follow entry order.
  const auto forced = patchkit({"extract", "fonts", "ui.res", "--force"});
  EXPECT_EQ(forced.exit_code, 1);  // the refused entry is still a warning
  EXPECT_EQ(forced.out,
            console({path("big") + " - Extracted", path("small") + " - Extracted", bad_line(),
                     "ui" + sep() + "extra" + sep() + "missing.font - Extracted",
                     path("huge") + " - Extracted",
                     "4 extracted, 0 unchanged, 0 kept, 1 refused, 0 failed"}));
  EXPECT_EQ(read_file(dir_ / "ui" / "fonts" / "big.font"), big_font);
  // Extract never writes to the resource file.
  EXPECT_EQ(read_file(dir_ / "ui.res"), image_.bytes);
}

// Every entry patchkit refuses is named with its reason, by itself (never by the path of the
// entry before it, as brimfold's caption does); a font data file that holds the block's bytes
// already is unchanged, not inserted, and a run where all are changes nothing.
TEST(PatchkitFonts, RefusedEntriesAreNamedWithTheirReason) {
  // Three entries fail checks on the resource itself: reference 1 of refs, a character count of
  // 225, and a name that climbs out with "..". long's file is 0x18 = 24 bytes against 4 + 16
  // allowed.
  TestEntry refs{.name = "fonts\\refs", .block_size = 0x10};
  refs.references[1] = "mtib";
  const ResourceImage image = build_resource_image({
      refs,
      TestEntry{.name = "fonts\\count", .block_size = 0x10, .character_count = 225},
      TestEntry{.name = "..\\evil", .block_size = 0x10},
      TestEntry{.name = "fonts\\long", .block_size = 0x10},
      TestEntry{.name = "fonts\\new", .block_size = 0x10, .fill = 'o'},
      TestEntry{.name = "fonts\\same", .block_size = 0x10, .fill = 's'},
  });
  ScratchDir dir;
  write_file(dir / "ui.res", image.bytes);
  fs::create_directories(dir / "ui" / "fonts");
  write_file(dir / "ui" / "fonts" / "long.font", std::string(0x18, 'L'));  // 4 bytes too long
  write_file(dir / "ui" / "fonts" / "new.font", "HEAD" + std::string(0x10, 'n'));
  // The payload of same.font matches the 's' fill of its block, so it is unchanged. The 'n' bytes
  // of new.font replace the 'o' fill.
  write_file(dir / "ui" / "fonts" / "same.font", "HEAD" + std::string(0x10, 's'));
  const auto font = [](const std::string& name) {
    return "ui" + sep() + "fonts" + sep() + name + ".font";
  };
  const std::vector<std::string> refusals = {
      R"(refused: entry 0 "fonts\refs": its four font references do not all hold the font code "tnof")",
      R"(refused: entry 1 "fonts\count": its character count is not 224, 663 or 1186)",
      R"(refused: entry 2 "..\evil": its name leads outside the base folder)",
  };
  const std::string too_long = "refused: " + font("long") +
                               " is 4 bytes too long for its block: 24 bytes, at most 20 (4 + 16)";

  // --dry-run is not an extract option, so this is a command line mistake.
  const auto extracted = run("patchkit", {"extract", "fonts", "ui.res", "--dry-run"}, dir.path());
  EXPECT_EQ(extracted.exit_code, 2);  // extract has no dry run
  // -n is the short form of --dry-run. The refused entries make the run exit 1.
  const auto dry = run("patchkit", {"insert", "fonts", "-n", "ui.res"}, dir.path());
  EXPECT_EQ(dry.exit_code, 1);
  std::vector<std::string> lines = refusals;
  lines.insert(lines.end(),
               {too_long, font("new") + " - would be inserted", font("same") + " - unchanged",
                "1 to insert, 1 unchanged, 4 refused, 0 passed over (dry run: "
                "nothing written)"});
  EXPECT_EQ(dry.out, console(lines));

  const auto r = run("patchkit", {"insert", "fonts", "ui.res"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  lines = refusals;
  lines.insert(lines.end(), {too_long, font("new") + " - Inserted", font("same") + " - unchanged",
                             "1 inserted, 1 unchanged, 4 refused, 0 passed over",
                             "ui.res.undo keeps what ui.res held before: patchkit undo ui.res "
                             "puts it back"});
  EXPECT_EQ(r.out, console(lines));
  // Only block 4, the one for new, changes.
  EXPECT_EQ(read_file(dir / "ui.res"), image.with_blocks({{4, std::string(0x10, 'n')}}));

  // Again: nothing changes, so no byte is written and the undo file stays the first run's.
  const std::string undo = read_file(dir / "ui.res.undo");
  // The refusals are printed again. ends_with checks only the tail, where new is now unchanged.
  const auto again = run("patchkit", {"insert", "fonts", "ui.res"}, dir.path());
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_TRUE(
      again.out.ends_with(console({font("new") + " - unchanged", font("same") + " - unchanged",
                                   "0 inserted, 2 unchanged, 4 refused, 0 passed over"})))
      << again.out;
  EXPECT_EQ(read_file(dir / "ui.res.undo"), undo);

  // Extract names the same entries the same way, and nothing it extracts is refused after.
  const auto out = run("patchkit", {"extract", "fonts", "-f", "ui.res"}, dir.path());
  // Extract refuses only the three entries that fail on the resource itself. long is not refused,
  // because extract writes its file from the block.
  EXPECT_EQ(out.exit_code, 1);
  lines = {refusals[0],
           refusals[1],
           refusals[2],
           font("long") + " - Extracted",
           font("new") + " - Extracted",
           font("same") + " - Extracted",
           "3 extracted, 0 unchanged, 0 kept, 3 refused, 0 failed"};
  EXPECT_EQ(out.out, console(lines));
}

TEST(PatchkitFonts, FilesThatCannotBeUsedFailWithTwoAndNothingWritten) {
  // The image has one entry, and a field of its index is then set so that it points past the end
  // of the file, which the tool reports as index out of file.
  ResourceImage out_of_file = build_resource_image({TestEntry{.name = "big"}});
  out_of_file.set32(out_of_file.index_offset + 0x0C, 0x08000000);
  const struct {
    const char* what;
    std::string bytes;  // empty: no file
    bool folder;
    std::string message;
  } cases[] = {
      {"missing", "", false, "ui.res - "},
      {"a folder", "", true, "ui.res - "},
      {"short", "dae", false, "ui.res is not a resource file"},
      {"no magic", "DAEH" + std::string(0x40, '\0'), false, "ui.res is not a resource file"},
      {"index out of file", out_of_file.bytes, false, "ui.res - Index out of file!"},
  };
  // Each case is tried with insert, a dry-run insert and extract, each in a fresh folder, so no
  // run sees what another one left.
  for (const auto& c : cases) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"insert", "fonts", "ui.res"},
          {"insert", "fonts", "ui.res", "--dry-run"},
          {"extract", "fonts", "ui.res"}}) {
      ScratchDir dir;
      // A folder named ui.res stands where the file should be. Empty bytes with no folder means
      // there is no ui.res at all.
      if (c.folder) fs::create_directory(dir / "ui.res");
      if (!c.bytes.empty()) write_file(dir / "ui.res", c.bytes);
      const auto before = tree(dir.path());
      const auto r = run("patchkit", args, dir.path());
      const std::string label = std::string(c.what) + " " + testing::PrintToString(args);
      EXPECT_EQ(r.exit_code, 2) << label;
      // For a missing file or a folder, the message is "ui.res - " followed by the system's
      // reason.
      EXPECT_TRUE(says(r, c.message)) << label << ": " << r.err;
      // A failing run creates, removes and changes nothing in the folder.
      EXPECT_EQ(tree(dir.path()), before) << label;
      if (!c.bytes.empty()) {
        EXPECT_EQ(read_file(dir / "ui.res"), c.bytes) << label;
      }
    }
  }
}

TEST(PatchkitFonts, HelpAndGroups) {
  ScratchDir dir;
  const auto undo_help = run("patchkit", {"undo", "--help"}, dir.path());
  EXPECT_EQ(undo_help.exit_code, 0);
  // Undo's help says that it keeps one level of undo.
  EXPECT_NE(undo_help.out.find("one level of undo"), std::string::npos) << undo_help.out;
  const auto insert_help = run("patchkit", {"insert", "--help"}, dir.path());
  EXPECT_EQ(insert_help.exit_code, 0);
  EXPECT_NE(insert_help.out.find("fonts"), std::string::npos) << insert_help.out;
  const auto fonts_help = run("patchkit", {"insert", "fonts", "--help"}, dir.path());
  EXPECT_NE(fonts_help.out.find("--dry-run"), std::string::npos) << fonts_help.out;
  const auto extract_help = run("patchkit", {"extract", "fonts", "--help"}, dir.path());
  EXPECT_NE(extract_help.out.find("--force"), std::string::npos) << extract_help.out;
  // Each of these is either a command line mistake or an incomplete command, so each exits with 2.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"insert"},
                                               {"extract"},
                                               {"insert", "fonts"},
                                               {"insert", "nonsense", "ui.res"},
                                               {"undo"},
                                               {"extract", "fonts", "ui.res", "--dry-run"}}) {
    EXPECT_EQ(run("patchkit", args, dir.path()).exit_code, 2) << testing::PrintToString(args);
  }
  // Neither the help runs nor the failing runs made a file in the folder.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace

namespace {

// An undo killed before it hands its undo file over changes nothing; killed after, the next run
// finishes it.
TEST_F(UiRes, KilledUndoIsFinishedOrNeverBegun) {
  // Fault injection comes from the build, and without it the test is skipped.
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  // kill_at names the point where the undo is killed. "rename:1" leaves the undo file, so the next
  // undo simply restores. The other two leave it gone, and the next run rolls back from the
  // journal and then finishes the undo.
  const struct {
    const char* kill_at;
    bool undo_file_left;
    std::string second_run;
  } cases[] = {
      {"rename:1", true, "ui.res - restored as it was before the insert; ui.res.undo used up"},
      {"1", false,
       "ui.res - Rolled back an interrupted run from ui.res-journal\n"
       "ui.res - restored as it was before the insert: the interrupted undo is finished"},
      {"2", false,
       "ui.res - Rolled back an interrupted run from ui.res-journal\n"
       "ui.res - restored as it was before the insert: the interrupted undo is finished"},
  };
  for (const auto& c : cases) {
    // Each case starts from the built image and a fresh insert, which writes a new undo file.
    write_file(dir_ / "ui.res", image_.bytes);
    ASSERT_EQ(patchkit({"insert", "fonts", "ui.res"}).exit_code, 1);
    const auto killed =
        run("patchkit", {"undo", "ui.res"}, dir_.path(),
            e2e::with_faults({{"KIT_FAULT_PATH", "ui.res"}, {"KIT_FAULT_KILL_AT", c.kill_at}}));
    // The run must have been stopped by SIGKILL, not have ended on its own.
    EXPECT_EQ(killed.signal, SIGKILL) << c.kill_at;
    EXPECT_EQ(fs::exists(dir_ / "ui.res.undo"), c.undo_file_left) << c.kill_at;

    const auto second = patchkit({"undo", "ui.res"});
    EXPECT_EQ(second.exit_code, 0) << c.kill_at << ": " << second.err;
    EXPECT_EQ(second.out, c.second_run + "\n") << c.kill_at;
    // Either way, the second undo succeeds and ui.res ends up as the original image.
    EXPECT_EQ(read_file(dir_ / "ui.res"), image_.bytes) << c.kill_at;
    // tree lists paths with '/' and marks folders with a trailing one. No undo file or journal is
    // left, and ui/extra from the insert stays.
    EXPECT_EQ(tree(dir_.path()),
              (std::vector<std::string>{"ui.res", "ui/", "ui/extra/", "ui/fonts/",
                                        "ui/fonts/bad.font", "ui/fonts/big.font",
                                        "ui/fonts/huge.font", "ui/fonts/small.font"}))
        << c.kill_at;
  }
}

// A walk that runs longer than a second (here: every font data file is slow to open) shows its
// progress line on a terminal, redrawn in place and wiped before the report; in a pipe, nothing.
TEST_F(UiRes, ProgressLineOnATerminalAndNotInAPipe) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  // script runs patchkit on a pseudo-terminal. Without it, only the pipe could be tried.
  if (!fs::exists("/usr/bin/script")) {
    GTEST_SKIP() << "script(1) from util-linux runs a program on a pseudo-terminal";
  }
  // Four of the five entries open a font data file: the walk takes over two seconds.
  const auto slow = e2e::with_faults({{"KIT_FAULT_SLOW_OPEN", ".font:600"}});
  // In a pipe there is no progress line, no CR anywhere in the output, and nothing on standard
  // error.
  const auto piped = run("patchkit", {"insert", "fonts", "-n", "ui.res"}, dir_.path(), slow);
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out.find('\r'), std::string::npos) << piped.out;

  // -q drops script's own messages, -e passes the child's exit code on, -c gives the command, and
  // /dev/null takes the typescript. Everything patchkit prints comes back on standard output.
  const auto tty = run("/usr/bin/script",
                       {"-qec", std::string(KIT_PATCHKIT) + " insert fonts -n ui.res", "/dev/null"},
                       dir_.path(), slow);
  EXPECT_EQ(tty.exit_code, 1) << tty.out;
  // What, how far and how long left; how far it has got when first drawn depends on the clock.
  const std::size_t drawn = tty.out.find("\rinsert fonts ui.res: ");
  ASSERT_NE(drawn, std::string::npos) << tty.out;
  const std::string first = tty.out.substr(drawn + 1, tty.out.find('\r', drawn + 1) - drawn - 1);
  EXPECT_NE(first.find(" of 5 entries ("), std::string::npos) << first;
  EXPECT_NE(first.find("%), about "), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with(" s left")) << first;
  // Wiped (spaces over it, back to the line's start) before the first line of the report.
  const std::size_t report = tty.out.find("refused: ");
  // The wipe is spaces followed by CR. It is found by searching back from the report and must come
  // after the first drawing.
  const std::size_t wiped = tty.out.rfind("          \r", report);
  EXPECT_LT(drawn, report);
  EXPECT_NE(wiped, std::string::npos);
  EXPECT_GT(wiped, drawn);
  // The report is the same as in the pipe, line for line (the terminal ends lines in CR LF).
  std::string report_lines = tty.out.substr(report);
  // The terminal turns each LF into CR LF. Removing those CRs leaves the report as the pipe gave
  // it.
  for (std::size_t at = 0; (at = report_lines.find("\r\n", at)) != std::string::npos;) {
    report_lines.erase(at, 1);
  }
  EXPECT_EQ(report_lines, piped.out);
}

// A run killed half-way leaves its journal: extract rolls the file back before it reads it.
TEST_F(UiRes, ExtractRollsBackAnInterruptedRunFirst) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  // An insert is followed by an undo killed at point 2, which leaves ui.res half undone with its
  // journal.
  ASSERT_EQ(patchkit({"insert", "fonts", "ui.res"}).exit_code, 1);
  const auto killed =
      run("patchkit", {"undo", "ui.res"}, dir_.path(),
          e2e::with_faults({{"KIT_FAULT_PATH", "ui.res"}, {"KIT_FAULT_KILL_AT", "2"}}));
  ASSERT_EQ(killed.signal, SIGKILL);
  ASSERT_TRUE(fs::exists(dir_ / "ui.res-journal"));

  // Rolling back is a write: a dry run leaves it to the next real run.
  const std::string half_undone = read_file(dir_ / "ui.res");
  // A dry run will not roll back, because rolling back writes. It exits 2 and leaves both the file
  // and the journal.
  const auto dry = patchkit({"insert", "fonts", "ui.res", "--dry-run"});
  EXPECT_EQ(dry.exit_code, 2);
  EXPECT_TRUE(says(dry, "ui.res-journal is left from an interrupted run")) << dry.err;
  EXPECT_EQ(read_file(dir_ / "ui.res"), half_undone);
  ASSERT_TRUE(fs::exists(dir_ / "ui.res-journal"));

  // Extract rolls back first and says so in its first line of output. ui.res then holds the built
  // image, big.font is extracted from it, and the journal is gone.
  const auto r = patchkit({"extract", "fonts", "ui.res", "--force"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            "ui.res - Rolled back an interrupted run from ui.res-journal\n");
  EXPECT_EQ(read_file(dir_ / "ui.res"), image_.bytes);
  EXPECT_EQ(read_file(dir_ / "ui" / "fonts" / "big.font"),
            std::string("\x40\0\0\0", 4) + std::string(0x40, 'b'));
  EXPECT_FALSE(fs::exists(dir_ / "ui.res-journal"));
}

}  // namespace
