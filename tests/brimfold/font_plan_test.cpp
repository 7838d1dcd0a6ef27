// The planning and extraction functions with the options other front ends use: a dry run that
// makes nothing, a commit that keeps its journal as an undo file, and an extraction that keeps
// existing outputs that differ. Real files in a scratch folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brimfold/font_extract.h"
#include "brimfold/font_insert.h"
#include "common/engine/engine.h"
#include "common/platform/platform.h"
#include "run_helpers.h"
#include "support/e2e.h"
#include "support/resource_image.h"

namespace {

using brimfold_test::build_resource_image;
using brimfold_test::ResourceImage;
using brimfold_test::TestEntry;
using brimfold_test::tree;
using e2e::read_file;
using e2e::ScratchDir;
using e2e::write_file;
using Status = brimfold::FontInsertionPlan::Status;
namespace fs = std::filesystem;

// ui.res with fonts a (a font data file that fits), b (one too large), c (none) and d (a bad
// count), and the files for a and b under ui/.
class FontPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = build_resource_image({TestEntry{.name = "a", .block_size = 0x20},
                                   TestEntry{.name = "b", .block_size = 0x20},
                                   TestEntry{.name = "c", .block_size = 0x20},
                                   TestEntry{.name = "d", .character_count = 225}});
    path_ = (dir_ / "ui.res").string();
    write_file(path_, image_.bytes);
    fs::create_directory(dir_ / "ui");
    write_file(dir_ / "ui" / "a.font", "head" + std::string(0x10, 'A'));
    write_file(dir_ / "ui" / "b.font", std::string(0x25, 'B'));
  }

  brimfold::FontInsertionPlan plan(const brimfold::FontPlanOptions& options) {
    std::error_code why;
    file_ = kit::File::open(path_, kit::FileAccess::read_write, why);
    view_ = kit::FileView::map(file_, kit::ViewMode::private_copy, why);
    EXPECT_TRUE(view_) << why.message();
    return brimfold::plan_font_insertion(file_, view_, path_, options);
  }

  // Where the font data file of entry NAME is, as the run names it.
  std::string font_path(const std::string& name) const {
    return (dir_ / "ui").string() + kit::kPathSeparator + name + ".font";
  }

  std::string inserted_image() const {
    return image_.with_blocks({{0, std::string(0x10, 'A') + std::string(0x10, '\0')}});
  }

  ScratchDir dir_;
  ResourceImage image_;
  std::string path_;
  kit::File file_;
  kit::FileView view_;
};

TEST_F(FontPlan, DryRunFindsEverythingAndMakesNothing) {
  fs::remove_all(dir_ / "ui");
  const auto p = plan({.make_folders = false});
  EXPECT_EQ(p.status, Status::planned);
  EXPECT_TRUE(p.inserted.empty());
  EXPECT_EQ(p.passed_over, 3u);
  ASSERT_EQ(p.messages.size(), 1u);
  EXPECT_EQ(p.messages[0].entry, 3u);
  EXPECT_EQ(p.messages[0].text, "Font 0xE0 error!!!");
  EXPECT_EQ(tree(dir_.path()), std::vector<std::string>{"ui.res"});
}

TEST_F(FontPlan, PlanNamesTheBlocksAndLeavesTheFileAlone) {
  const auto p = plan({.make_folders = false});
  EXPECT_EQ(p.status, Status::planned);
  ASSERT_EQ(p.inserted.size(), 1u);
  EXPECT_EQ(p.inserted[0].entry, 0u);
  EXPECT_EQ(p.inserted[0].path, font_path("a"));
  ASSERT_EQ(p.change.ranges.size(), 1u);
  EXPECT_EQ(p.change.ranges[0], (kit::ByteRange{image_.entries[0].block, 0x20}));
  EXPECT_EQ(p.change.old_size, image_.bytes.size());
  EXPECT_EQ(p.change.new_size, image_.bytes.size());
  EXPECT_EQ(p.passed_over, 2u);
  EXPECT_EQ(read_file(path_), image_.bytes);
}

TEST_F(FontPlan, CommitKeepingTheJournalAsAnUndoFile) {
  const auto p = plan({});
  const std::string undo = path_ + ".undo";
  kit::Target target;
  ASSERT_FALSE(target.open(path_, kit::TargetUse::change).why);
  const kit::TargetOutcome outcome = brimfold::commit_font_insertion(target, p, view_, undo);
  ASSERT_FALSE(outcome.failed()) << outcome.why.message();
  EXPECT_EQ(outcome.holds, kit::Holds::after);
  EXPECT_EQ(outcome.undo_path, undo);
  EXPECT_EQ(read_file(path_), inserted_image());
  EXPECT_FALSE(fs::exists(kit::journal_path(path_)));
  kit::UndoInfo info;
  ASSERT_FALSE(kit::read_undo(undo, info));
  EXPECT_EQ(info.old_size, image_.bytes.size());
  // Given back as patchkit undo does: under the journal's name, recovered.
  fs::rename(undo, kit::journal_path(path_));
  kit::Recovery found = kit::Recovery::none;
  ASSERT_FALSE(kit::recover(path_, found));
  EXPECT_EQ(found, kit::Recovery::rolled_back);
  EXPECT_EQ(read_file(path_), image_.bytes);
}

TEST_F(FontPlan, ExtractionKeepsExistingOutputsThatDiffer) {
  std::error_code why;
  const kit::File file = kit::File::open(path_, kit::FileAccess::read, why);
  const kit::FileView view = kit::FileView::map(file, kit::ViewMode::read_only, why);
  ASSERT_TRUE(view);
  // a.font and b.font differ from the blocks; c.font holds its block already.
  write_file(dir_ / "ui" / "c.font", std::string("\x20\0\0\0", 4) + image_.block(2));
  const auto done = brimfold::extract_font_data_files(
      file, view, path_, {.existing = brimfold::ExistingOutput::keep_if_different});
  EXPECT_EQ(done.status, brimfold::FontExtraction::Status::done);
  EXPECT_EQ(done.written, 0u);
  EXPECT_EQ(done.unchanged, 1u);
  EXPECT_EQ(done.kept, (std::vector<std::string>{font_path("a"), font_path("b")}));
  EXPECT_EQ(done.refused_entries, 1u);
  EXPECT_EQ(read_file(dir_ / "ui" / "a.font"), "head" + std::string(0x10, 'A'));
  EXPECT_EQ(read_file(dir_ / "ui" / "b.font"), std::string(0x25, 'B'));
}

}  // namespace
