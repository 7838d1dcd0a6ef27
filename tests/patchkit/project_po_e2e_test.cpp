// A translator's project over months, run as processes on a copy of the sample: a PO file
// translated, applied, edited and applied again, cleared; the next version of the application
// with a moved, a changed and a vanished text; undo. The same walk as the documentation's.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace {

using e2e::read_file;
using e2e::run;
using e2e::ScratchDir;
using e2e::utf16le;
using e2e::write_file;
namespace fs = std::filesystem;

const fs::path kSample = KIT_SAMPLE_DIR;
const std::vector<std::string> kTargets = {"ui.bin", "level.bin", "fonts.res"};

// Every file below `dir` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), dir).generic_string()] = read_file(entry.path());
    }
  }
  return files;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The next version of the sample's ui.bin: "Quit" moved to the start, "Edit" gone (binary where
// it was), "View settings" changed, "File" moved to the end.
std::string next_ui() {
  return utf16le(u"Quit    ") + std::string(16, '\0') + utf16le(u"View options    File    ");
}

class ProjectPo : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "app");
    for (const auto& name : kTargets) fs::copy_file(kSample / name, dir_ / "app" / name);
    const auto made = run("patchkit",
                          {"project", "init", "proj", "app", "--strings", "ui.bin", "--textures",
                           "level.bin", "--fonts", "fonts.res"},
                          dir_.path());
    ASSERT_EQ(made.exit_code, 1) << made.out;  // the sample's broken font entry is refused
    original_ui_ = read_file(dir_ / "app/ui.bin");
  }
  fs::path po() const { return dir_ / "proj/strings/ui.bin.po"; }
  // Sets the msgstr of the entry of `msgid` (the first whose msgstr is `from`).
  void translate(const std::string& msgid, const std::string& to, const std::string& from = "") {
    std::string text = read_file(po());
    const std::string entry = "msgid \"" + msgid + "\"\nmsgstr \"" + from + "\"";
    const auto at = text.find(entry);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, entry.size(), "msgid \"" + msgid + "\"\nmsgstr \"" + to + "\"");
    write_file(po(), text);
  }
  // The PO file as gettext's own checker sees it (natively: the tool runs as a process).
  void expect_msgfmt_clean() {
    if (e2e::windows_build()) return;
    const auto r =
        run("/usr/bin/msgfmt", {"--check-format", "-o", "/dev/null", po().string()}, dir_.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  e2e::RunResult project(const std::vector<std::string>& args, e2e::RunOptions options = {}) {
    std::vector<std::string> all = {"project"};
    all.insert(all.end(), args.begin(), args.end());
    return run("patchkit", all, dir_ / "proj", options);
  }
  std::string ui(const std::string& app = "app") const { return read_file(dir_ / app / "ui.bin"); }

  ScratchDir dir_;
  std::string original_ui_;
};

TEST_F(ProjectPo, TranslateApplyEditApplyClearThenTheNextVersionThenUndo) {
  translate("File", "Datei");
  expect_msgfmt_clean();
  const auto applied = project({"apply"});
  EXPECT_EQ(applied.exit_code, 1) << applied.out;  // the broken font entry
  EXPECT_TRUE(contains(applied.out,
                       "strings/ui.bin.po into ui.bin: 1 translated, 3 untranslated, "
                       "0 fuzzy, 0 refused"))
      << applied.out;
  // No texture edited: both passed over, neither decoded.
  EXPECT_TRUE(contains(applied.out, "level.bin: 0 textures inserted, 0 refused, 2 passed over"))
      << applied.out;
  EXPECT_TRUE(contains(applied.out, "1 of 3 targets, 4 bytes changed")) << applied.out;
  EXPECT_EQ(ui(), utf16le(u"Datei   ") + original_ui_.substr(16));
  // Nothing but the application's own files in its folder.
  EXPECT_EQ(snapshot(dir_ / "app").size(), kTargets.size());

  // Edited again and applied again, without an undo between.
  translate("File", "Akte", "Datei");
  translate("Quit", "Ende");
  const auto again = project({"apply"});
  EXPECT_EQ(again.exit_code, 1) << again.out;
  EXPECT_EQ(ui(), utf16le(u"Akte    ") + original_ui_.substr(16, 0x30) + utf16le(u"Ende    "));
  // A fuzzy translation is not written; a cleared one gives the slot its original text back.
  std::string text = read_file(po());
  text.replace(text.find("msgctxt \"10$8\""), 0, "#, fuzzy\n");
  write_file(po(), text);
  translate("Edit", "Bearb.");
  translate("Quit", "", "Ende");
  expect_msgfmt_clean();
  const auto cleared = project({"apply"});
  EXPECT_TRUE(contains(cleared.out, "1 translated, 2 untranslated, 1 fuzzy")) << cleared.out;
  EXPECT_EQ(ui(), utf16le(u"Akte    ") + original_ui_.substr(16));
  EXPECT_EQ(snapshot(dir_ / "app").size(), kTargets.size());
  const auto status = project({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.out;
  EXPECT_TRUE(contains(status.out, "ui.bin: translated, 3 bytes differ from the original"))
      << status.out;

  // The next version, beside the old one: a moved, a changed and a vanished text.
  translate("View settings", "Einstellungen");
  translate("Quit", "Ende");
  translate("Edit", "", "Bearb.");
  text = read_file(po());
  text.replace(text.find("#, fuzzy\n"), 9, "");
  write_file(po(), text);
  translate("Edit", "Bearb.");
  fs::copy(dir_ / "app", dir_ / "app2", fs::copy_options::recursive);
  write_file(dir_ / "app2/ui.bin", next_ui());
  const auto old_app = snapshot(dir_ / "app");
  const auto updated = project({"update", "../app2"});
  EXPECT_EQ(updated.exit_code, 0) << updated.out;
  EXPECT_TRUE(contains(updated.out, "2 carried, 1 fuzzy, 0 new, 1 gone")) << updated.out;
  EXPECT_EQ(snapshot(dir_ / "app"), old_app);
  const std::string moved = read_file(po());
  EXPECT_TRUE(contains(moved, "msgctxt \"0$8\"\nmsgid \"Quit\"\nmsgstr \"Ende\"")) << moved;
  EXPECT_TRUE(contains(moved, "msgctxt \"40$8\"\nmsgid \"File\"\nmsgstr \"Akte\"")) << moved;
  EXPECT_TRUE(contains(moved,
                       "#, fuzzy, max-length:16\n#| msgid \"View settings\"\n"
                       "msgctxt \"20$10\"\nmsgid \"View options\"\nmsgstr \"Einstellungen\""))
      << moved;
  EXPECT_TRUE(contains(moved, "#~ msgctxt \"10$8\"\n#~ msgid \"Edit\"\n#~ msgstr \"Bearb.\""))
      << moved;
  expect_msgfmt_clean();
  EXPECT_TRUE(contains(read_file(dir_ / "proj/patchkit.toml"), "application = \"../app2\""));

  // The fuzzy translation waits for a person.
  const auto next = project({"apply"});
  EXPECT_EQ(next.exit_code, 1) << next.out;
  EXPECT_EQ(ui("app2"),
            utf16le(u"Ende    ") + std::string(16, '\0') + utf16le(u"View options    Akte    "));
  text = read_file(po());
  text.replace(text.find("#, fuzzy, max-length:16\n#| msgid \"View settings\"\n"),
               std::string("#, fuzzy, max-length:16\n#| msgid \"View settings\"\n").size(),
               "#, max-length:16\n");
  write_file(po(), text);
  ASSERT_EQ(project({"apply"}).exit_code, 1);
  EXPECT_EQ(ui("app2"),
            utf16le(u"Ende    ") + std::string(16, '\0') + utf16le(u"Einstellungen   Akte    "));
  EXPECT_EQ(snapshot(dir_ / "app2").size(), kTargets.size());

  const auto undone = project({"undo"});
  EXPECT_EQ(undone.exit_code, 0) << undone.out;
  EXPECT_EQ(ui("app2"), next_ui());
  EXPECT_EQ(snapshot(dir_ / "app"), old_app);
}

// What a team's tools do to a catalogue, and what apply and update make of it: a translation
// too long for its slot refused in strict mode; a catalogue through XLIFF and back (which keeps
// only the #: reference of each entry's keys) applied to the same bytes; a catalogue that lost
// every key refused; an update from the folder that holds the translation refused.
TEST_F(ProjectPo, StrictModeXliffRoundTripAndAFolderThatHoldsTheTranslation) {
  translate("File", "Datei");
  translate("Edit", "Bearbeiten");  // two units over its slot of 8
  for (const bool in_project_file : {false, true}) {
    SCOPED_TRACE(in_project_file ? "strict = true" : "--strict");
    const std::string project_file = read_file(dir_ / "proj/patchkit.toml");
    if (in_project_file) {
      std::string text = project_file;
      text.insert(text.find('\n', text.find("application")) + 1, "strict = true\n");
      write_file(dir_ / "proj/patchkit.toml", text);
    }
    const auto strict = project(in_project_file ? std::vector<std::string>{"apply"}
                                                : std::vector<std::string>{"apply", "--strict"});
    EXPECT_EQ(strict.exit_code, 2) << strict.out;
    EXPECT_TRUE(contains(strict.out, "strings/ui.bin.po:24: msgctxt \"10$8\", msgid \"Edit\": cut"))
        << strict.out;
    EXPECT_TRUE(contains(strict.out, "1 translation too long for its slot")) << strict.out;
    EXPECT_EQ(ui(), original_ui_);
    write_file(dir_ / "proj/patchkit.toml", project_file);
  }
  ASSERT_EQ(project({"apply"}).exit_code, 1);  // cut, as without strict mode
  const std::string applied = ui();
  EXPECT_EQ(applied.substr(0, 32), utf16le(u"Datei   Bearbeit"));

  if (!e2e::windows_build() && fs::exists("/usr/bin/po2xliff")) {
    const std::string po_text = read_file(po());
    ASSERT_EQ(project({"undo"}).exit_code, 0);
    const auto there = run("/usr/bin/po2xliff", {po().string(), "ui.xlf"}, dir_.path());
    ASSERT_EQ(there.exit_code, 0) << there.out << there.err;
    const auto back = run("/usr/bin/xliff2po", {"ui.xlf", po().string()}, dir_.path());
    ASSERT_EQ(back.exit_code, 0) << back.out << back.err;
    ASSERT_FALSE(contains(read_file(po()), "msgctxt")) << read_file(po());
    const auto round = project({"apply"});
    EXPECT_EQ(round.exit_code, 1) << round.out;
    EXPECT_TRUE(contains(round.out, "2 translated (1 cut), 2 untranslated")) << round.out;
    EXPECT_EQ(ui(), applied);
    write_file(po(), po_text);
  }

  // A tool that dropped every key: nothing can be placed, nothing is written.
  std::string keyless;
  for (std::size_t at = 0; at < read_file(po()).size();) {
    const std::string text = read_file(po());
    const std::size_t end = text.find('\n', at) + 1;
    const std::string line = text.substr(at, end - at);
    if (!line.starts_with("msgctxt") && !line.starts_with("#:")) keyless += line;
    at = end;
  }
  const std::string po_text = read_file(po());
  write_file(po(), keyless);
  const std::string before = ui();
  const auto lost = project({"apply"});
  EXPECT_EQ(lost.exit_code, 2) << lost.out;
  EXPECT_TRUE(contains(lost.out, "strings/ui.bin.po: no entry names its slot")) << lost.out;
  EXPECT_EQ(ui(), before);
  write_file(po(), po_text);

  // The application's folder holds the translation: it is no next version.
  ASSERT_EQ(project({"apply"}).exit_code, 1);
  const auto project_before = snapshot(dir_ / "proj");
  const auto own = project({"update", "../app"});
  EXPECT_EQ(own.exit_code, 2) << own.out;
  EXPECT_TRUE(contains(own.out, "ui.bin holds this project's own translation")) << own.out;
  fs::copy(dir_ / "app", dir_ / "copy", fs::copy_options::recursive);
  ASSERT_EQ(project({"undo"}).exit_code, 0);
  const auto other = project({"update", "../copy"});
  EXPECT_EQ(other.exit_code, 2) << other.out;
  EXPECT_TRUE(contains(other.out, "ui.bin holds 1 translation of strings/ui.bin.po")) << other.out;
  const auto project_after = snapshot(dir_ / "proj");
  EXPECT_EQ(project_after.at("strings/ui.bin.po"), project_before.at("strings/ui.bin.po"));
  EXPECT_TRUE(contains(read_file(dir_ / "proj/patchkit.toml"), "application = \"../app\""));
}

// Killed at every write, flush, rename and deletion of an update, then any project command: the
// project is the old one or the new one, whole, and neither application folder changed.
TEST_F(ProjectPo, AKilledUpdateLeavesTheProjectWhole) {
  if (!e2e::fault_injection_available()) GTEST_SKIP() << e2e::kNoFaultInjection;
  translate("File", "Datei");
  fs::copy(dir_ / "app", dir_ / "app2", fs::copy_options::recursive);
  write_file(dir_ / "app2/ui.bin", next_ui());
  const auto apps = std::make_pair(snapshot(dir_ / "app"), snapshot(dir_ / "app2"));
  const auto old_project = snapshot(dir_ / "proj");
  ScratchDir whole;
  fs::copy(dir_.path(), whole.path(), fs::copy_options::recursive);
  ASSERT_EQ(run("patchkit", {"project", "update", "../app2"}, whole / "proj").exit_code, 0);
  const auto new_project = snapshot(whole / "proj");

  const fs::path pristine = whole / "pristine";
  fs::copy(dir_ / "proj", pristine, fs::copy_options::recursive);
  std::size_t kills = 0;
  for (const std::string kind : {"", "sync:", "rename:", "unlink:"}) {
    for (int n = 1; n < 100; ++n) {
      SCOPED_TRACE(kind + std::to_string(n));
      fs::remove_all(dir_ / "proj");
      fs::copy(pristine, dir_ / "proj", fs::copy_options::recursive);
      const auto killed =
          project({"update", "../app2"},
                  e2e::with_faults({{"KIT_FAULT_KILL_AT", kind + std::to_string(n)}}));
      if (killed.signal != SIGKILL) {
        EXPECT_EQ(killed.exit_code, 0) << killed.out;
        break;
      }
      ++kills;
      const auto status = project({"status"});
      EXPECT_NE(status.exit_code, 2) << status.out;
      const auto now = snapshot(dir_ / "proj");
      EXPECT_TRUE(now == old_project || now == new_project);
      EXPECT_EQ(snapshot(dir_ / "app"), apps.first);
      EXPECT_EQ(snapshot(dir_ / "app2"), apps.second);
    }
  }
  EXPECT_GT(kills, 5u);
}

}  // namespace
