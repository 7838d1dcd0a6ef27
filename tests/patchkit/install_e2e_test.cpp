// patchkit project pack, install and uninstall run as processes: a project made by project init
// on a copy of the sample application is packed, and the patch installed into another copy of
// the application, which must then hold what project apply makes of it, and be given back byte
// for byte and file for file by uninstall, whatever fails.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/platform/sha256.h"
#include "support/e2e.h"
#include "support/patch_bytes.h"
#include "texinsert/records.h"

namespace {

using e2e::differing;
using e2e::read_file;
using e2e::run;
using e2e::ScratchDir;
using e2e::write_file;
namespace fs = std::filesystem;

const fs::path kSample = KIT_SAMPLE_DIR;
const std::vector<std::string> kTargets = {"ui.bin", "level.bin", "fonts.res"};

// Every file and folder below `dir` (hidden ones too) with the bytes of every file.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> all;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).generic_string();
    all[name] = entry.is_regular_file() ? read_file(entry.path()) : std::string("<folder>");
  }
  return all;
}

// The sample's three files in app/ (the translator's copy) and player/ (a player's), a project
// for the first in proj/, made by project init and edited: two texts, a texture and a font.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"app", "player"}) {
      fs::create_directories(dir_.path() / folder);
      for (const auto& name : kTargets) fs::copy_file(kSample / name, dir_.path() / folder / name);
    }
    const auto made = run("patchkit",
                          {"project", "init", "proj", "app", "--strings-table", "--strings",
                           "ui.bin", "--textures", "level.bin", "--fonts", "fonts.res"},
                          dir_.path());
    ASSERT_EQ(made.exit_code, 1) << made.out;  // the sample's broken font entry is refused
    write_file(proj("strings/ui.bin.txt"),
               "\xEF\xBB\xBF"
               "0$8 \"Datei\"\r\n10$8 \"Edit\"\r\n20$10 \"View settings\"\r\n40$8 \"Ende\"\r\n");
    fs::copy_file(kSample / "level/DXT3/00000800.dds", proj("level/DXT3/00000800.dds"),
                  fs::copy_options::overwrite_existing);
    extracted_font_ = read_file(proj("fonts/ui/fonts/big.font"));
    write_file(proj("fonts/ui/fonts/big.font"),
               std::string("@\0\0\0", 4) + e2e::pattern_bytes(64, 7));
    player_before_ = snapshot(player());
  }
  fs::path proj(const std::string& name) const { return dir_.path() / "proj" / name; }
  fs::path player() const { return dir_.path() / "player"; }
  e2e::RunResult patchkit(const std::vector<std::string>& args, e2e::RunOptions options = {}) {
    return run("patchkit", args, dir_.path(), options);
  }
  // Packs the project into `patch`; it warns of the sample's broken font entry.
  void pack(const std::string& patch) {
    const auto packed = patchkit({"project", "pack", patch, "proj"});
    ASSERT_EQ(packed.exit_code, 1) << packed.out;
  }
  // The targets as project apply leaves them, applied on a copy of the translator's folders.
  std::map<std::string, std::string> applied() {
    ScratchDir copy;
    fs::copy(dir_.path() / "app", copy.path() / "app", fs::copy_options::recursive);
    fs::copy(dir_.path() / "proj", copy.path() / "proj", fs::copy_options::recursive);
    const auto r = run("patchkit", {"project", "apply", "proj"}, copy.path());
    EXPECT_NE(r.exit_code, 2) << r.out;
    std::map<std::string, std::string> targets;
    for (const auto& name : kTargets) targets[name] = read_file(copy.path() / "app" / name);
    return targets;
  }
  std::map<std::string, std::string> player_targets() const {
    std::map<std::string, std::string> targets;
    for (const auto& name : kTargets) targets[name] = read_file(player() / name);
    return targets;
  }
  void set_release(const std::string& version) {
    std::string toml = read_file(proj("patchkit.toml"));
    const std::string release = "\n[release]\nname = \"Sample\"\nversion = \"" + version + "\"\n";
    const auto at = toml.find("\n[release]");
    if (at != std::string::npos) toml.erase(at, toml.find("\n[[", at + 1) - at);
    toml.insert(toml.find("\n[["), release);
    write_file(proj("patchkit.toml"), toml);
  }

  ScratchDir dir_;
  std::map<std::string, std::string> player_before_;
  std::string extracted_font_;  // big.font as project init wrote it
};

TEST_F(Install, GivesWhatApplyGivesAndUninstallGivesTheFolderBackWhole) {
  const auto app_before = snapshot(dir_.path() / "app");
  pack("sample.kpatch");
  // Packing needs no apply, writes nothing into the application's folder, and gives the same
  // bytes each time.
  EXPECT_EQ(differing(snapshot(dir_.path() / "app"), app_before), std::vector<std::string>{});
  const std::string patch = read_file(dir_.path() / "sample.kpatch");
  pack("again.kpatch");
  EXPECT_EQ(read_file(dir_.path() / "again.kpatch"), patch);
  // Nothing of a target's untranslated bytes beyond the ranges the translation writes: the
  // sample's level.bin holds long runs of its own artwork around the one texture edited.
  EXPECT_LT(patch.size(), 4096u);

  const auto installed = patchkit({"install", "sample.kpatch", "player"});
  ASSERT_EQ(installed.exit_code, 0) << installed.out;
  EXPECT_NE(installed.out.find("proj 1 installed: 3 files, "), std::string::npos) << installed.out;
  EXPECT_EQ(differing(player_targets(), applied()), std::vector<std::string>{});
  const auto after = snapshot(player());

  // Again: nothing changes, and it says so.
  const auto again = patchkit({"install", "sample.kpatch", "player"});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_NE(again.out.find("proj 1 is installed already: nothing changed"), std::string::npos)
      << again.out;
  EXPECT_EQ(differing(snapshot(player()), after), std::vector<std::string>{});

  const auto removed = patchkit({"uninstall", "player"});
  EXPECT_EQ(removed.exit_code, 0) << removed.out;
  EXPECT_NE(removed.out.find("proj 1 uninstalled: 3 files given back"), std::string::npos)
      << removed.out;
  EXPECT_EQ(differing(snapshot(player()), player_before_), std::vector<std::string>{});
  const auto nothing = patchkit({"uninstall", "player"});
  EXPECT_EQ(nothing.exit_code, 0) << nothing.out;
  EXPECT_EQ(nothing.out, "nothing is installed in player: nothing changed" + e2e::nl());
}

// A data file of three textures of 256 x 256 on whole pages, its records in the first 64 KiB.
std::string three_textures() {
  std::string file(0x40000, '\0');
  for (std::uint32_t i = 0; i < 3; ++i) {
    const std::uint32_t offset = 0x10000 * (i + 1);
    texinsert_test::place(
        file, 0x40 * (i + 1),
        texinsert_test::record_bytes({.width = 256, .height = 256, .data_offset = offset}));
    texinsert_test::place(file, offset, e2e::pattern_bytes(0x10000, i + 1));
  }
  return file;
}

// Pack takes a changed DDS file's bytes again as it walks the target rather than holding them
// from the plan on; the plan over the image must still find what apply's finds: here a record
// hidden in the new bytes of one texture, whose own DDS file then changes a third.
TEST(PackTextures, FindWhatApplyFindsInTheNewBytes) {
  ScratchDir dir;
  for (const char* folder : {"app", "player"}) {
    fs::create_directories(dir.path() / folder);
    write_file(dir.path() / folder / "level.bin", three_textures());
  }
  const auto made =
      run("patchkit", {"project", "init", "proj", "app", "--textures", "level.bin"}, dir.path());
  ASSERT_EQ(made.exit_code, 0) << made.out;
  const fs::path dxt3 = dir.path() / "proj/level/DXT3";
  // The first texture redrawn; the second with a record of 16 x 16 in its pixels, whose data
  // is inside the third; that record's own DDS file.
  std::string first = read_file(dxt3 / "00010000.dds");
  first.replace(128 + 0x100, 64, std::string(64, '\x77'));
  write_file(dxt3 / "00010000.dds", first);
  std::string second = read_file(dxt3 / "00020000.dds");
  texinsert_test::place(second, 128 + 0x1000,
                        texinsert_test::record_bytes({.data_offset = 0x30100}));
  write_file(dxt3 / "00020000.dds", second);
  write_file(dxt3 / texinsert_test::dds_name(0x30100),
             texinsert_test::dds_bytes(std::string(256, '\x5A')));

  const auto packed = run("patchkit", {"project", "pack", "t.kpatch", "proj"}, dir.path());
  ASSERT_EQ(packed.exit_code, 0) << packed.out;
  EXPECT_NE(packed.out.find("level.bin: 3 textures inserted, 0 refused, 1 passed over"),
            std::string::npos)
      << packed.out;
  const auto installed = run("patchkit", {"install", "t.kpatch", "player"}, dir.path());
  ASSERT_EQ(installed.exit_code, 0) << installed.out;
  const auto applied = run("patchkit", {"project", "apply", "proj"}, dir.path());
  ASSERT_EQ(applied.exit_code, 0) << applied.out;
  const std::string level = read_file(dir.path() / "app/level.bin");
  EXPECT_EQ(level.substr(0x30100, 256), std::string(256, '\x5A'));
  EXPECT_TRUE(read_file(dir.path() / "player/level.bin") == level);

  // Packed from the translated file, the same patch; and with a texture changed for the first
  // time since, the patch packed from the original file.
  const auto pack = [&](const std::string& patch) {
    const auto r = run("patchkit", {"project", "pack", patch, "proj"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return read_file(dir.path() / patch);
  };
  EXPECT_TRUE(pack("translated.kpatch") == read_file(dir.path() / "t.kpatch"));
  std::string third = read_file(dxt3 / "00030000.dds");
  third.replace(128 + 0x8000, 16, std::string(16, '\x33'));
  write_file(dxt3 / "00030000.dds", third);
  const std::string from_translated = pack("later.kpatch");
  ASSERT_EQ(run("patchkit", {"project", "undo", "proj"}, dir.path()).exit_code, 0);
  EXPECT_TRUE(pack("later-original.kpatch") == from_translated);
}

TEST_F(Install, DryRunsReportAndWriteNothing) {
  pack("sample.kpatch");
  const auto dry = patchkit({"install", "-n", "sample.kpatch", "player"});
  EXPECT_EQ(dry.exit_code, 0) << dry.out;
  EXPECT_NE(dry.out.find("dry run: proj 1 would change 3 files, "), std::string::npos) << dry.out;
  EXPECT_EQ(differing(snapshot(player()), player_before_), std::vector<std::string>{});
  ASSERT_EQ(patchkit({"install", "sample.kpatch", "player"}).exit_code, 0);
  const auto after = snapshot(player());
  const auto dry_uninstall = patchkit({"uninstall", "-n", "player"});
  EXPECT_EQ(dry_uninstall.exit_code, 0) << dry_uninstall.out;
  EXPECT_NE(dry_uninstall.out.find("dry run: proj 1: 3 files given back"), std::string::npos)
      << dry_uninstall.out;
  EXPECT_EQ(differing(snapshot(player()), after), std::vector<std::string>{});
}

// Whatever is wrong, with the patch or with the application's files, nothing changes.
TEST_F(Install, RefusesWholeBeforeAnyChange) {
  pack("sample.kpatch");
  const std::string patch = read_file(dir_.path() / "sample.kpatch");
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string says;
  };
  const Case cases[] = {
      {"another version of one file",
       [&] {
         std::string level = read_file(player() / "level.bin");
         level[5] ^= 1;
         write_file(player() / "level.bin", level);
       },
       "level.bin: not the version this patch is for (size 4,096, SHA-256 "},
      {"a missing file", [&] { fs::remove(player() / "fonts.res"); }, "fonts.res: missing"},
      {"a damaged patch",
       [&] {
         std::string bad = patch;
         bad[bad.size() / 2] ^= 0x20;
         write_file(dir_.path() / "sample.kpatch", bad);
       },
       "sample.kpatch: damaged or cut short: its checksum does not hold; nothing changed"},
      {"a cut patch",
       [&] { write_file(dir_.path() / "sample.kpatch", patch.substr(0, patch.size() - 100)); },
       "sample.kpatch: damaged or cut short: its checksum does not hold; nothing changed"},
      {"a patch cut in its header",
       [&] { write_file(dir_.path() / "sample.kpatch", patch.substr(0, 20)); },
       "sample.kpatch: cut short: it ends within its header; nothing changed"},
      {"a foreign file",
       [&] { write_file(dir_.path() / "sample.kpatch", e2e::pattern_bytes(5000, 3)); },
       "sample.kpatch: not a patch of patchkit; nothing changed"},
      {"an empty file", [&] { write_file(dir_.path() / "sample.kpatch", ""); },
       "sample.kpatch: not a patch of patchkit (too short); nothing changed"},
      // Sound as a file, for the version the player has, but its bytes do not make the version
      // it declares: installed, the file would be one neither install nor uninstall knows.
      {"a patch whose bytes do not give its result",
       [&] {
         const std::string ui = read_file(player() / "ui.bin");
         kit::Sha256 hash;
         hash.update(ui);
         e2e::PatchTargetText t{"ui.bin", ui.size(), {{4, "XYZ"}}, hash.finish(), {}};
         hash.update(ui.substr(0, 4) + "XYW" + ui.substr(7));
         t.after = hash.finish();
         write_file(dir_.path() / "sample.kpatch", e2e::write_test_patch({t}));
       },
       "sample.kpatch: damaged: its bytes for ui.bin do not give the version it declares (size "
       "80, SHA-256 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(player());
    fs::create_directories(player());
    for (const auto& name : kTargets) fs::copy_file(kSample / name, player() / name);
    write_file(dir_.path() / "sample.kpatch", patch);
    c.setup();
    const auto before = snapshot(player());
    const auto refused = patchkit({"install", "sample.kpatch", "player"});
    EXPECT_EQ(refused.exit_code, 2) << refused.out;
    EXPECT_NE(refused.out.find(c.says), std::string::npos) << refused.out;
    EXPECT_EQ(differing(snapshot(player()), before), std::vector<std::string>{});
  }
  // A refusal for the files names each with the versions the patch is for.
  write_file(dir_.path() / "sample.kpatch", patch);
  fs::remove(player() / "ui.bin");
  const auto refused = patchkit({"install", "sample.kpatch", "player"});
  EXPECT_NE(refused.out.find("proj 1 is for:" + e2e::nl() + "  ui.bin: size 80, SHA-256 "),
            std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find("patchkit: install: 1 file is not as the patch needs; nothing "
                             "changed"),
            std::string::npos)
      << refused.out;
}

// A journal left beside a file by another program's killed run: a dry run names it and changes
// nothing; install rolls the file back from it before it sums it, then installs.
TEST_F(Install, RollsBackAKilledRunOfAnotherProgramFirst) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  pack("sample.kpatch");
  fs::copy_file(kSample / "strings.txt", dir_.path() / "strings.txt");
  const auto killed =
      patchkit({"insert", "strings", "strings.txt", "player/ui.bin"},
               e2e::with_faults({{"KIT_FAULT_PATH", "ui.bin"}, {"KIT_FAULT_KILL_AT", "sync:2"}}));
  ASSERT_NE(killed.signal, 0) << killed.out;
  ASSERT_TRUE(fs::exists(player() / "ui.bin-journal"));
  const auto before = snapshot(player());
  const auto dry = patchkit({"install", "-n", "sample.kpatch", "player"});
  EXPECT_NE(dry.out.find("ui.bin-journal: left by an interrupted run; a run without -n rolls "),
            std::string::npos)
      << dry.out;
  EXPECT_EQ(differing(snapshot(player()), before), std::vector<std::string>{});
  const auto installed = patchkit({"install", "sample.kpatch", "player"});
  EXPECT_EQ(installed.exit_code, 0) << installed.out;
  EXPECT_NE(installed.out.find("ui.bin - Rolled back an interrupted run from "), std::string::npos)
      << installed.out;
  EXPECT_EQ(differing(player_targets(), applied()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(player() / "ui.bin-journal"));
}

// A newer version of the translation installs over the older one in one run; uninstall then
// gives back the original, and a file the newer version leaves alone is given back at once.
TEST_F(Install, ANewerVersionReplacesTheOlderOne) {
  set_release("1");
  pack("v1.kpatch");
  ASSERT_EQ(patchkit({"install", "v1.kpatch", "player"}).exit_code, 0);
  write_file(proj("strings/ui.bin.txt"),
             "\xEF\xBB\xBF"
             "0$8 \"Akte\"\r\n10$8 \"Bearbeiten\"\r\n20$10 \"View settings\"\r\n40$8 \"Ende\"\r\n");
  write_file(proj("fonts/ui/fonts/big.font"), extracted_font_);  // the font edit taken back
  set_release("2");
  pack("v2.kpatch");
  const auto upgraded = patchkit({"install", "v2.kpatch", "player"});
  ASSERT_EQ(upgraded.exit_code, 0) << upgraded.out;
  EXPECT_NE(upgraded.out.find("ui.bin: replaces 1"), std::string::npos) << upgraded.out;
  EXPECT_NE(upgraded.out.find("fonts.res: given back (2 does not change it)"), std::string::npos)
      << upgraded.out;
  auto expected = applied();
  expected["fonts.res"] = read_file(kSample / "fonts.res");
  EXPECT_EQ(differing(player_targets(), expected), std::vector<std::string>{});
  // The older version over the newer one: the same translation, so it replaces it as well.
  const auto older = patchkit({"install", "v1.kpatch", "player"});
  EXPECT_EQ(older.exit_code, 0) << older.out;
  const auto removed = patchkit({"uninstall", "player"});
  EXPECT_EQ(removed.exit_code, 0) << removed.out;
  EXPECT_EQ(differing(snapshot(player()), player_before_), std::vector<std::string>{});
}

TEST_F(Install, AnotherTranslationOrAChangedFileStopsTheRun) {
  pack("sample.kpatch");
  set_release("1");
  pack("other.kpatch");  // named "Sample": another translation
  ASSERT_EQ(patchkit({"install", "sample.kpatch", "player"}).exit_code, 0);
  const auto installed = snapshot(player());
  const auto other = patchkit({"install", "other.kpatch", "player"});
  EXPECT_EQ(other.exit_code, 2) << other.out;
  EXPECT_NE(other.out.find("player has proj 1 installed: patchkit uninstall player takes it "
                           "out first; nothing changed"),
            std::string::npos)
      << other.out;
  EXPECT_EQ(differing(snapshot(player()), installed), std::vector<std::string>{});

  std::string ui = read_file(player() / "ui.bin");
  ui[70] ^= 1;
  write_file(player() / "ui.bin", ui);
  const auto updated = snapshot(player());
  const auto refused = patchkit({"uninstall", "player"});
  EXPECT_EQ(refused.exit_code, 2) << refused.out;
  EXPECT_NE(refused.out.find("ui.bin: changed since proj 1 was installed (size 80, SHA-256 "),
            std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find("the application was updated or repaired since"), std::string::npos);
  EXPECT_EQ(differing(snapshot(player()), updated), std::vector<std::string>{});
}

// A patch names its files with '/' as the translator's folder spells them; a player's copy may
// spell them otherwise. Windows finds a file whatever the case of its name, and so does install
// there; on Linux the names differ, and the file is missing.
TEST(InstallNames, MatchAsTheSystemMatchesNames) {
  ScratchDir dir;
  for (const char* folder : {"app/Data", "player/data"}) fs::create_directories(dir / folder);
  fs::copy_file(kSample / "ui.bin", dir / "app/Data/UI.bin");
  fs::copy_file(kSample / "ui.bin", dir / "player/data/ui.bin");
  ASSERT_EQ(run("patchkit",
                {"project", "init", "proj", "app", "--strings-table", "--strings", "Data/UI.bin"},
                dir.path())
                .exit_code,
            0);
  write_file(dir / "proj/strings/Data/UI.bin.txt",
             "\xEF\xBB\xBF"
             "0$8 \"Datei\"\r\n");
  ASSERT_EQ(run("patchkit", {"project", "pack", "names.kpatch", "proj"}, dir.path()).exit_code, 0);
  ASSERT_EQ(run("patchkit", {"project", "apply", "proj"}, dir.path()).exit_code, 0);
  const std::string translated = read_file(dir / "app/Data/UI.bin");

  const auto installed = run("patchkit", {"install", "names.kpatch", "player"}, dir.path());
  if (e2e::windows_build()) {
    EXPECT_EQ(installed.exit_code, 0) << installed.out;
    EXPECT_TRUE(read_file(dir / "player/data/ui.bin") == translated);
    const auto removed = run("patchkit", {"uninstall", "player"}, dir.path());
    EXPECT_EQ(removed.exit_code, 0) << removed.out;
    EXPECT_TRUE(read_file(dir / "player/data/ui.bin") == read_file(kSample / "ui.bin"));
  } else {
    EXPECT_EQ(installed.exit_code, 2) << installed.out;
    EXPECT_NE(installed.out.find("Data/UI.bin: missing"), std::string::npos) << installed.out;
    EXPECT_TRUE(read_file(dir / "player/data/ui.bin") == read_file(kSample / "ui.bin"));
  }
  EXPECT_FALSE(fs::exists(dir / "player/.patchkit-install"));
}

// For the patchers players already have: xdelta3 turns each original file and its VCDIFF file
// into what apply makes of it.
TEST_F(Install, Xdelta3AppliesTheVcdiffFilesToTheBytesOfApply) {
  const auto packed = patchkit({"project", "pack", "--vcdiff", "vcdiff", "proj"});
  ASSERT_EQ(packed.exit_code, 1) << packed.out;
  EXPECT_FALSE(fs::exists(dir_.path() / "proj.kpatch"));
  const auto expected = applied();
  e2e::RunOptions on_this_machine;
  on_this_machine.host = true;
  for (const auto& name : kTargets) {
    SCOPED_TRACE(name);
    const auto decoded =
        run("/usr/bin/xdelta3",
            {"-d", "-f", "-s", "player/" + name, "vcdiff/" + name + ".vcdiff", name + ".out"},
            dir_.path(), on_this_machine);
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    EXPECT_TRUE(read_file(dir_.path() / (name + ".out")) == expected.at(name));
  }
}

// Killed at every data-changing call, flush, rename and deletion in turn, then run again: the
// next install finishes the install, the next uninstall gives the folder back whole.
TEST_F(Install, AKilledInstallIsWholeAfterTheNextInstallOrUninstall) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  pack("sample.kpatch");
  const auto expected = applied();
  std::size_t kills = 0;
  for (const bool then_uninstall : {false, true}) {
    for (const std::string kind : {"", "sync:", "rename:", "unlink:"}) {
      for (int n = 1; n < 100; ++n) {
        SCOPED_TRACE(kind + std::to_string(n) + (then_uninstall ? " then uninstall" : ""));
        fs::remove_all(player());
        fs::create_directories(player());
        for (const auto& name : kTargets) fs::copy_file(kSample / name, player() / name);
        const auto killed =
            patchkit({"install", "sample.kpatch", "player"},
                     e2e::with_faults({{"KIT_FAULT_PATH", "player"},
                                       {"KIT_FAULT_KILL_AT", kind + std::to_string(n)}}));
        if (killed.signal != SIGKILL) {
          EXPECT_EQ(killed.exit_code, 0) << killed.out;
          EXPECT_EQ(differing(player_targets(), expected), std::vector<std::string>{});
          break;
        }
        ++kills;
        if (then_uninstall) {
          const auto removed = patchkit({"uninstall", "player"});
          EXPECT_EQ(removed.exit_code, 0) << removed.out;
          EXPECT_EQ(differing(snapshot(player()), player_before_), std::vector<std::string>{});
        } else {
          const auto again = patchkit({"install", "sample.kpatch", "player"});
          EXPECT_EQ(again.exit_code, 0) << again.out;
          EXPECT_EQ(differing(player_targets(), expected), std::vector<std::string>{});
          EXPECT_FALSE(fs::exists(player() / ".patchkit-install/changeset"));
          EXPECT_EQ(patchkit({"uninstall", "player"}).exit_code, 0);
          EXPECT_EQ(differing(snapshot(player()), player_before_), std::vector<std::string>{});
        }
      }
    }
  }
  EXPECT_GT(kills, 10u);
}

// A killed uninstall is finished by the next one.
TEST_F(Install, AKilledUninstallIsFinishedByTheNextOne) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  pack("sample.kpatch");
  std::size_t kills = 0;
  for (const std::string kind : {"", "sync:", "rename:", "unlink:"}) {
    for (int n = 1; n < 100; ++n) {
      SCOPED_TRACE(kind + std::to_string(n));
      fs::remove_all(player());
      fs::create_directories(player());
      for (const auto& name : kTargets) fs::copy_file(kSample / name, player() / name);
      ASSERT_EQ(patchkit({"install", "sample.kpatch", "player"}).exit_code, 0);
      const auto killed =
          patchkit({"uninstall", "player"},
                   e2e::with_faults({{"KIT_FAULT_PATH", "player"},
                                     {"KIT_FAULT_KILL_AT", kind + std::to_string(n)}}));
      if (killed.signal == SIGKILL) {
        ++kills;
        const auto again = patchkit({"uninstall", "player"});
        EXPECT_EQ(again.exit_code, 0) << again.out;
      } else {
        EXPECT_EQ(killed.exit_code, 0) << killed.out;
      }
      EXPECT_EQ(differing(snapshot(player()), player_before_), std::vector<std::string>{});
      if (killed.signal != SIGKILL) break;
    }
  }
  EXPECT_GT(kills, 5u);
}

}  // namespace
