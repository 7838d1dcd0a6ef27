// The in-place change engine against real files: what a whole change, a failed one and an
// interrupted one leave behind.
#include "common/engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"

namespace {

using e2e::read_file;
using e2e::ScratchDir;
using e2e::write_file;
using kit::ByteRange;
using kit::ChangePlan;
using kit::File;
using kit::FileAccess;
using kit::InPlaceChange;
using kit::Recovery;
namespace fs = std::filesystem;

// A filler that writes `fill_byte` into every byte of every piece.
kit::PieceFiller fill_with(char fill_byte) {
  return [fill_byte](std::uint64_t, std::span<std::uint8_t> bytes) {
    std::fill(bytes.begin(), bytes.end(), static_cast<std::uint8_t>(fill_byte));
    return std::error_code{};
  };
}

// `original` with [position, position + size) set to `fill_byte` (growing it with zero bytes
// where the range lies past its end).
std::string expected_after(std::string original, std::uint64_t position, std::uint64_t size,
                           char fill_byte) {
  if (original.size() < position + size) original.resize(position + size, '\0');
  original.replace(position, size, size, fill_byte);
  return original;
}

TEST(NormaliseRanges, SortsMergesAndDropsEmptyRanges) {
  struct Case {
    std::vector<ByteRange> in;
    std::vector<ByteRange> out;
  };
  const Case cases[] = {
      {{}, {}},
      {{{5, 0}}, {}},
      {{{10, 5}, {0, 5}}, {{0, 5}, {10, 5}}},
      {{{0, 5}, {5, 5}}, {{0, 10}}},                    // touching
      {{{0, 8}, {4, 2}}, {{0, 8}}},                     // inside
      {{{6, 4}, {0, 7}, {20, 1}}, {{0, 10}, {20, 1}}},  // overlapping, out of order
  };
  for (const Case& c : cases) EXPECT_EQ(kit::normalise_ranges(c.in), c.out);
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    original_ = e2e::pattern_bytes(3 * 1024 * 1024 + 123, 7);
    write_file(path_, original_);
    file_ = File::open(path_.string(), FileAccess::read_write);
    ASSERT_TRUE(file_);
  }
  ChangePlan plan(std::vector<ByteRange> ranges, std::uint64_t new_size = 0) const {
    return ChangePlan{original_.size(), std::max<std::uint64_t>(new_size, original_.size()),
                      std::move(ranges)};
  }
  fs::path journal() const { return kit::journal_path(path_.string()); }

  ScratchDir dir_;
  fs::path path_ = dir_ / "data.bin";
  std::string original_;
  File file_;
};

TEST_F(Engine, AppliesEveryRangeAndLeavesNoJournal) {
  const auto outcome =
      kit::apply_in_place(file_, path_.string(), plan({{100, 50}}), fill_with('x'));
  ASSERT_FALSE(outcome.why) << outcome.why.message();
  file_.close();
  EXPECT_EQ(read_file(path_), expected_after(original_, 100, 50, 'x'));
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(Engine, GrowsTheFileWithZeroBytesUpToTheRangePastTheEnd) {
  const std::uint64_t at = original_.size() + 1000;
  const auto outcome =
      kit::apply_in_place(file_, path_.string(), plan({{at, 16}}, at + 16), fill_with('g'));
  ASSERT_FALSE(outcome.why) << outcome.why.message();
  file_.close();
  EXPECT_EQ(read_file(path_), expected_after(original_, at, 16, 'g'));
}

TEST_F(Engine, AnEmptyPlanTouchesNothingAndWritesNoJournal) {
  bool called = false;
  const auto outcome = kit::apply_in_place(file_, path_.string(), plan({{10, 0}}),
                                           [&](std::uint64_t, std::span<std::uint8_t>) {
                                             called = true;
                                             return std::error_code{};
                                           });
  EXPECT_FALSE(outcome.why);
  EXPECT_FALSE(called);
  EXPECT_FALSE(fs::exists(journal()));
  file_.close();
  EXPECT_EQ(read_file(path_), original_);
}

TEST_F(Engine, PiecesHoldTheFileBytesAndNeverCrossAPieceBoundary) {
  const std::uint64_t start = kit::kPieceSize - 10;
  const std::uint64_t size = kit::kPieceSize + 30;  // crosses two boundaries
  std::vector<ByteRange> pieces;
  std::string seen;
  const auto outcome =
      kit::apply_in_place(file_, path_.string(), plan({{start, size}}),
                          [&](std::uint64_t position, std::span<std::uint8_t> bytes) {
                            pieces.push_back({position, bytes.size()});
                            seen.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                            return std::error_code{};
                          });
  ASSERT_FALSE(outcome.why);
  const std::vector<ByteRange> expected = {
      {start, 10}, {kit::kPieceSize, kit::kPieceSize}, {2 * kit::kPieceSize, 20}};
  EXPECT_EQ(pieces, expected);
  EXPECT_EQ(seen, original_.substr(start, size));
}

TEST_F(Engine, AFailedCommitRollsTheFileBack) {
  int calls = 0;
  const auto outcome =
      kit::apply_in_place(file_, path_.string(), plan({{0, 3 * kit::kPieceSize}}),
                          [&](std::uint64_t, std::span<std::uint8_t> bytes) {
                            if (++calls == 3)
                              return std::make_error_code(std::errc::no_space_on_device);
                            std::fill(bytes.begin(), bytes.end(), 'z');
                            return std::error_code{};
                          });
  EXPECT_EQ(outcome.why, std::errc::no_space_on_device);
  EXPECT_TRUE(outcome.rolled_back);
  file_.close();
  EXPECT_EQ(read_file(path_), original_);
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(Engine, AFailedCommitOfAGrowingChangeGivesBackTheOldSize) {
  const std::uint64_t end = original_.size() + 5000;
  const auto outcome = kit::apply_in_place(
      file_, path_.string(), plan({{100, 10}, {end - 10, 10}}, end),
      [&](std::uint64_t position, std::span<std::uint8_t> bytes) {
        std::fill(bytes.begin(), bytes.end(), 'q');
        return position > 100 ? std::make_error_code(std::errc::io_error) : std::error_code{};
      });
  EXPECT_TRUE(outcome.why);
  EXPECT_TRUE(outcome.rolled_back);
  file_.close();
  EXPECT_EQ(read_file(path_), original_);
}

TEST_F(Engine, AFileThatChangedSincePlanningIsRefusedBeforeAnyJournal) {
  ChangePlan stale = plan({{0, 10}});
  stale.old_size -= 1;
  std::error_code why;
  InPlaceChange change = InPlaceChange::prepare(file_, path_.string(), stale, why);
  EXPECT_FALSE(change);
  EXPECT_EQ(why, kit::Fault::file_changed);
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(Engine, AJournalThatCannotBeCreatedStopsBeforeAnyChange) {
  fs::create_directory(journal());  // the name is taken: the journal cannot be made
  std::error_code why;
  InPlaceChange change = InPlaceChange::prepare(file_, path_.string(), plan({{0, 10}}), why);
  EXPECT_FALSE(change);
  EXPECT_TRUE(why);
  file_.close();
  EXPECT_EQ(read_file(path_), original_);
}

// A run killed after its journal was complete: the file is partly changed, the journal is there.
TEST_F(Engine, RecoveryRollsBackAnInterruptedChange) {
  {
    std::error_code why;
    InPlaceChange change = InPlaceChange::prepare(file_, path_.string(),
                                                  plan({{10, 20}, {original_.size() + 7, 5}}), why);
    ASSERT_TRUE(change) << why.message();
    // Part of the commit, as a kill in the middle of it would leave it.
    ASSERT_FALSE(file_.write_all(10, "XXXXX", 5));
    ASSERT_FALSE(file_.write_all(original_.size() + 7, "YYYYY", 5));
    // The change object goes without finish: the journal stays, as after a kill.
  }
  file_.close();
  ASSERT_TRUE(fs::exists(journal()));
  Recovery found = Recovery::none;
  ASSERT_FALSE(kit::recover(path_.string(), found));
  EXPECT_EQ(found, Recovery::rolled_back);
  EXPECT_EQ(read_file(path_), original_);
  EXPECT_FALSE(fs::exists(journal()));
  // Nothing left to do the second time.
  ASSERT_FALSE(kit::recover(path_.string(), found));
  EXPECT_EQ(found, Recovery::none);
}

TEST_F(Engine, RecoveryDeletesAnIncompleteJournalAndLeavesTheFile) {
  for (const std::string& journal_bytes :
       {std::string(), std::string(60, '\0'), std::string(128, '\0') + "original bytes"}) {
    write_file(journal(), journal_bytes);
    Recovery found = Recovery::none;
    ASSERT_FALSE(kit::recover(path_.string(), found));
    EXPECT_EQ(found, Recovery::incomplete);
    EXPECT_FALSE(fs::exists(journal()));
  }
  file_.close();
  EXPECT_EQ(read_file(path_), original_);
}

TEST_F(Engine, RecoveryLeavesAForeignOrDamagedFileAloneAndSaysSo) {
  // A file of someone else's under the journal's name.
  write_file(journal(), "notes of mine, not a journal at all.........");
  Recovery found = Recovery::none;
  EXPECT_EQ(kit::recover(path_.string(), found), kit::Fault::not_a_journal);
  EXPECT_TRUE(fs::exists(journal()));

  // A complete journal whose body was damaged afterwards.
  fs::remove(journal());
  {
    std::error_code why;
    InPlaceChange change = InPlaceChange::prepare(file_, path_.string(), plan({{0, 64}}), why);
    ASSERT_TRUE(change);
  }
  std::string bytes = read_file(journal());
  bytes[bytes.size() - 1] ^= 1;
  write_file(journal(), bytes);
  EXPECT_EQ(kit::recover(path_.string(), found), kit::Fault::damaged_journal);
  EXPECT_TRUE(fs::exists(journal()));
  file_.close();
  EXPECT_EQ(read_file(path_), original_);
}

TEST_F(Engine, AKeptJournalUndoesTheChange) {
  std::error_code why;
  InPlaceChange change =
      InPlaceChange::prepare(file_, path_.string(), plan({{5, 5}}, original_.size() + 100), why);
  ASSERT_TRUE(change) << why.message();
  bool rolled_back = false;
  ASSERT_FALSE(change.commit(fill_with('u'), rolled_back));
  std::array<std::uint8_t, 32> digest{};
  digest[0] = 0xAB;
  digest[31] = 0xCD;
  const std::string undo = path_.string() + ".undo";
  ASSERT_FALSE(change.finish_keeping(undo, digest));
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(read_file(path_).size(), original_.size() + 100);

  kit::UndoInfo info;
  ASSERT_FALSE(kit::read_undo(undo, info));
  EXPECT_EQ(info.old_size, original_.size());
  EXPECT_EQ(info.new_size, original_.size() + 100);
  EXPECT_EQ(info.after_digest, digest);
  ASSERT_FALSE(kit::apply_undo(undo, file_));
  file_.close();
  EXPECT_EQ(read_file(path_), original_);
}

}  // namespace
