// The in-place change engine against real files: what a whole change, a failed one and an
// interrupted one leave behind.
#include "common/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/checksum.h"
#include "common/saved_frames.h"
#include "support/files.h"
#include "support/le_bytes.h"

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
  // The file holds `bytes` from here on.
  void use_original(std::string bytes) {
    file_.close();
    original_ = std::move(bytes);
    write_file(path_, original_);
    file_ = File::open(path_.string(), FileAccess::read_write);
    ASSERT_TRUE(file_);
  }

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

// A filler that may run on two threads: each thread fills and writes pieces of its own, every
// piece lands once, and a failure in any piece (the first, a middle one, the last) rolls the
// whole file back, whatever the other thread had written by then.
TEST_F(Engine, ACommitFilledOnTwoThreadsWritesEveryPieceOrNone) {
  const std::uint64_t size = 3 * kit::kPieceSize + 50;  // four pieces, from 50 on
  const auto byte_at = [](std::uint64_t position) {
    return static_cast<std::uint8_t>(position * 31 / 7);
  };
  for (const std::uint64_t failing :
       {UINT64_MAX, std::uint64_t{50}, kit::kPieceSize, 3 * kit::kPieceSize}) {
    SCOPED_TRACE(failing);
    write_file(path_, original_);
    file_ = File::open(path_.string(), FileAccess::read_write);
    ASSERT_TRUE(file_);
    std::atomic<int> calls{0};
    kit::NewBytes bytes([&](std::uint64_t position, std::span<std::uint8_t> piece) {
      ++calls;
      if (position == failing) return std::make_error_code(std::errc::no_space_on_device);
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = byte_at(position + i);
      return std::error_code{};
    });
    bytes.fill_in_parallel = true;
    const auto outcome = kit::apply_in_place(file_, path_.string(), plan({{50, size}}), bytes);
    file_.close();
    EXPECT_FALSE(fs::exists(journal()));
    if (failing == UINT64_MAX) {
      ASSERT_FALSE(outcome.why) << outcome.why.message();
      EXPECT_EQ(calls.load(), 4);
      std::string expected = original_;
      for (std::uint64_t p = 50; p < 50 + size; ++p) expected[p] = static_cast<char>(byte_at(p));
      EXPECT_EQ(read_file(path_), expected);
    } else {
      EXPECT_EQ(outcome.why, std::errc::no_space_on_device);
      EXPECT_EQ(read_file(path_), original_);
    }
  }
}

// A source handed over to the commit is let go before commit_and_finish returns, once the
// change stands, and one whose commit failed as well: what it holds goes with it.
TEST_F(Engine, ASourceHandedOverIsLetGoWithTheChange) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    write_file(path_, original_);
    file_ = File::open(path_.string(), FileAccess::read_write);
    ASSERT_TRUE(file_);
    const auto held = std::make_shared<int>(0);
    kit::NewBytes bytes([held, fails](std::uint64_t, std::span<std::uint8_t> piece) {
      if (fails) return std::make_error_code(std::errc::io_error);
      std::fill(piece.begin(), piece.end(), 'h');
      return std::error_code{};
    });
    std::error_code why;
    InPlaceChange change =
        InPlaceChange::prepare(file_, path_.string(), plan({{7, 70}}), bytes, why);
    ASSERT_TRUE(change) << why.message();
    const auto outcome = kit::commit_and_finish(change, std::move(bytes));
    EXPECT_EQ(held.use_count(), 1);
    file_.close();
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(outcome.why, fails ? std::make_error_code(std::errc::io_error) : std::error_code());
    EXPECT_EQ(read_file(path_), fails ? original_ : expected_after(original_, 7, 70, 'h'));
  }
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
// Leaves the journal of a change of `ranges` to `fill_byte` whose run was killed after the
// commit, as a kill between the commit and the journal's removal leaves it.
void leave_committed_journal(File& file, const fs::path& path, const ChangePlan& plan,
                             char fill_byte) {
  std::error_code why;
  InPlaceChange change = InPlaceChange::prepare(file, path.string(), plan, why);
  ASSERT_TRUE(change) << why.message();
  bool rolled_back = false;
  ASSERT_FALSE(change.commit(fill_with(fill_byte), rolled_back));
  // The change object goes without finish: the journal stays, as after a kill.
}

TEST_F(Engine, RecoveryRollsBackAnInterruptedChange) {
  // Killed in the middle of the commit: the first range holds its new bytes, the block the
  // commit had not reached in the second its original ones, the growth is partly written.
  leave_committed_journal(file_, path_, plan({{10, 20}, {8192, 9000}, {original_.size() + 7, 5}}),
                          'X');
  ASSERT_FALSE(file_.write_all(12288, original_.data() + 12288, 4096));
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

// A journal begun over more than the change writes: a plan that fits it commits with it, and a
// kill half-way is rolled back (the blocks the commit wrote are whole blocks of the journal's
// record, the bytes it did not change written as they were); a plan reaching past what was saved
// is refused; a change never completed takes its unfinished journal with it.
TEST_F(Engine, AJournalBegunEarlyServesAPlanWithinIt) {
  const fs::path pending = kit::pending_journal_path(path_.string());
  const ChangePlan saved = plan({{0, original_.size()}});
  const ChangePlan change_plan = plan({{10, 20}, {5000, 3000}, {original_.size() - 3, 3}});
  std::string after = expected_after(original_, 10, 20, 'z');
  after = expected_after(after, 5000, 3000, 'z');
  after = expected_after(after, original_.size() - 3, 3, 'z');
  // Writes 'z' into the plan's ranges alone: the commit asks for whole blocks around them.
  const kit::PieceFiller fill = [&](std::uint64_t position, std::span<std::uint8_t> bytes) {
    for (const ByteRange& r : change_plan.ranges) {
      for (std::uint64_t at = std::max(r.position, position);
           at < std::min(r.end(), position + bytes.size()); ++at) {
        bytes[at - position] = 'z';
      }
    }
    return std::error_code{};
  };
  std::error_code why;
  {
    InPlaceChange change = InPlaceChange::start(file_, path_.string(), saved, why);
    ASSERT_TRUE(change) << why.message();
    EXPECT_TRUE(fs::exists(pending));
    ASSERT_FALSE(change.complete(change_plan, fill));
    const auto outcome = kit::commit_and_finish(change, fill);
    ASSERT_FALSE(outcome.why) << outcome.why.message();
  }
  EXPECT_EQ(read_file(path_), after);
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_FALSE(fs::exists(pending));

  // Killed after the commit: the next run rolls the file back to what it was before.
  write_file(path_, original_);
  {
    InPlaceChange change = InPlaceChange::start(file_, path_.string(), saved, why);
    ASSERT_TRUE(change) << why.message();
    ASSERT_FALSE(change.complete(change_plan, fill));
    bool rolled_back = false;
    ASSERT_FALSE(change.commit(fill, rolled_back));
  }
  EXPECT_EQ(read_file(path_), after);
  Recovery found = Recovery::none;
  ASSERT_FALSE(kit::recover(path_.string(), found));
  EXPECT_EQ(found, Recovery::rolled_back);
  EXPECT_EQ(read_file(path_), original_);

  // Saved: the first MiB only; a plan past it is refused, and the journal goes.
  {
    InPlaceChange change = InPlaceChange::start(file_, path_.string(), plan({{0, 1 << 20}}), why);
    ASSERT_TRUE(change) << why.message();
    EXPECT_EQ(change.complete(plan({{(1 << 20) - 8, 16}}), fill), std::errc::invalid_argument);
    EXPECT_FALSE(change);
  }
  // Begun and dropped.
  { const InPlaceChange change = InPlaceChange::start(file_, path_.string(), saved, why); }
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_FALSE(fs::exists(journal()));
  file_.close();
  EXPECT_EQ(read_file(path_), original_);
}

TEST_F(Engine, AJournalLeftUnderItsTemporaryNameIsDeletedAndTheFileLeft) {
  // A run killed before its journal was flushed whole and renamed into place never touched the
  // file: an empty or just begun journal, or a complete header over a torn body.
  const fs::path pending = kit::pending_journal_path(path_.string());
  {
    std::error_code why;
    InPlaceChange change = InPlaceChange::prepare(file_, path_.string(), plan({{0, 64}}), why);
    ASSERT_TRUE(change) << why.message();
  }
  std::string torn = read_file(journal());
  fs::remove(journal());
  torn[200] ^= 1;
  for (const std::string& bytes :
       {std::string(), std::string("KITJRNL1\x02\0\0\0\x80", 13), torn,
        // begun by an earlier version, whose journals were of the layout before
        std::string("KITJRNL1\x02\0\0\0\x80", 13) + std::string(115, '\0')}) {
    write_file(pending, bytes);
    Recovery found = Recovery::none;
    ASSERT_FALSE(kit::recover(path_.string(), found));
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_FALSE(fs::exists(journal()));
  }
  file_.close();
  EXPECT_EQ(read_file(path_), original_);
}

TEST_F(Engine, AWholeJournalWhoseRenameWasLostRollsTheFileBack) {
  // A crash lost the journal's rename but not the writes of the file made after it.
  leave_committed_journal(file_, path_, plan({{10, 20}, {8192, 9000}}), 'X');
  const fs::path pending = kit::pending_journal_path(path_.string());
  fs::rename(journal(), pending);
  ASSERT_NE(read_file(path_), original_);
  // It is a journal to apply, not a leftover for the next change to clear away.
  std::error_code why;
  EXPECT_FALSE(InPlaceChange::prepare(file_, path_.string(), plan({{0, 4}}), why));
  EXPECT_EQ(why, std::errc::file_exists);
  ASSERT_TRUE(fs::exists(pending));
  file_.close();
  Recovery found = Recovery::none;
  ASSERT_FALSE(kit::recover(path_.string(), found));
  EXPECT_EQ(found, Recovery::rolled_back);
  EXPECT_EQ(read_file(path_), original_);
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(Engine, RecoveryLeavesAForeignOrDamagedFileAloneAndSaysSo) {
  // Files of someone else's under the journal's name, empty ones included: never deleted.
  for (const std::string& bytes :
       {std::string(), std::string(60, '\0'), std::string(128, '\0') + "original bytes",
        std::string("notes of mine, not a journal at all.........")}) {
    write_file(journal(), bytes);
    Recovery found = Recovery::none;
    EXPECT_EQ(kit::recover(path_.string(), found), kit::Fault::not_a_journal);
    EXPECT_EQ(read_file(journal()), bytes);
  }

  // A complete journal whose body was damaged afterwards.
  fs::remove(journal());
  {
    std::error_code why;
    InPlaceChange change = InPlaceChange::prepare(file_, path_.string(), plan({{0, 64}}), why);
    ASSERT_TRUE(change);
  }
  std::string bytes = read_file(journal());
  bytes[200] ^= 1;
  write_file(journal(), bytes);
  Recovery found = Recovery::none;
  EXPECT_EQ(kit::recover(path_.string(), found), kit::Fault::damaged_journal);
  EXPECT_TRUE(fs::exists(journal()));
  file_.close();
  EXPECT_EQ(read_file(path_), original_);
}

// A journal is applied only to the file it was written for, as that run left it.
TEST_F(Engine, AJournalWithItsSumsAheadFitsWhateverBlocksReachedTheDisk) {
  // A power cut may let some of the file's new blocks reach the disk while writes made before
  // them (to the journal) do not. With the new bytes a whole image, or a filler that may be asked
  // twice, the journal holds their sums from its one flush on: the file's blocks written behind
  // the engine's back, and no commit, still make a journal that fits and rolls the file back.
  std::string image = original_;
  const std::vector<ByteRange> ranges = {{10, 20}, {8192, 9000}, {20000, 5000}};
  for (const ByteRange& r : ranges) {
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(r.position), r.size, 'N');
  }
  const auto whole = kit::NewBytes::whole_image(
      {reinterpret_cast<const std::uint8_t*>(image.data()), image.size()});
  kit::NewBytes filler(whole.as_filler());
  filler.sums_ahead = true;
  for (const kit::NewBytes* bytes : {&whole, static_cast<const kit::NewBytes*>(&filler)}) {
    SCOPED_TRACE(bytes == &whole ? "a whole image" : "a filler");
    write_file(path_, original_);
    file_ = File::open(path_.string(), FileAccess::read_write);
    {
      std::error_code why;
      InPlaceChange change =
          InPlaceChange::prepare(file_, path_.string(), plan(ranges), *bytes, why);
      ASSERT_TRUE(change) << why.message();
      // The second range's first and last blocks, and the whole third range, reached the disk.
      ASSERT_FALSE(file_.write_all(8192, image.data() + 8192, 4096));
      ASSERT_FALSE(file_.write_all(16384, image.data() + 16384, 17192 - 16384));
      ASSERT_FALSE(file_.write_all(20000, image.data() + 20000, 5000));
    }
    file_.close();
    EXPECT_FALSE(kit::check_journal_fits(journal().string(), path_.string(), false));
    Recovery found = Recovery::none;
    ASSERT_FALSE(kit::recover(path_.string(), found));
    EXPECT_EQ(found, Recovery::rolled_back);
    EXPECT_EQ(read_file(path_), original_);
    EXPECT_FALSE(fs::exists(journal()));
  }
}

TEST_F(Engine, AJournalThatDoesNotFitTheFileIsNeverApplied) {
  const fs::path other = dir_ / "other.bin";
  struct Case {
    const char* what;
    // What happens to the file (or the journal) after the kill.
    std::function<void()> after_kill;
  };
  const Case cases[] = {
      {"the file replaced by a newer version",
       [&] {
         const fs::path newer = dir_ / "newer.bin";
         write_file(newer, e2e::pattern_bytes(original_.size() + 4096, 9));
         fs::rename(newer, path_);
       }},
      {"a changed range edited in place since",
       [&] {
         File file = File::open(path_.string(), FileAccess::read_write);
         ASSERT_FALSE(file.write_all(100, "edited", 6));
       }},
      {"the file grown past the change's size",
       [&] {
         File file = File::open(path_.string(), FileAccess::read_write);
         ASSERT_FALSE(file.set_size(original_.size() + 1));
       }},
      {"another file's journal copied under this one's name",
       [&] {
         write_file(other, original_);
         File file = File::open(other.string(), FileAccess::read_write);
         fs::remove(journal());
         leave_committed_journal(file, other, plan({{100, 50}}), 'Q');
         file.close();
         fs::rename(kit::journal_path(other.string()), journal());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path_, original_);
    file_ = File::open(path_.string(), FileAccess::read_write);
    leave_committed_journal(file_, path_, plan({{64, 4096}}), 'N');
    file_.close();
    c.after_kill();
    const std::string file_before = read_file(path_);
    const std::string journal_before = read_file(journal());
    Recovery found = Recovery::none;
    EXPECT_EQ(kit::recover(path_.string(), found), kit::Fault::journal_mismatch);
    EXPECT_EQ(kit::check_journal_fits(journal().string(), path_.string(), false),
              kit::Fault::journal_mismatch);
    EXPECT_EQ(read_file(path_), file_before);
    EXPECT_EQ(read_file(journal()), journal_before);
    fs::remove(journal());
  }
}

// One writer per file: a journal is a killed run's only while no other run holds the lock.
TEST_F(Engine, ALiveRunsJournalIsLeftToItsRun) {
  std::error_code why;
  File other;
  {
    InPlaceChange change = InPlaceChange::prepare(file_, path_.string(), plan({{0, 64}}), why);
    ASSERT_TRUE(change) << why.message();
    bool rolled_back = false;
    ASSERT_FALSE(change.commit(fill_with('L'), rolled_back));
    // Another run, as another process holds it: a lock of its own on a handle of its own.
    other = File::open_for_lock(path_.string(), why);
    ASSERT_TRUE(other) << why.message();
    EXPECT_EQ(other.lock(kit::LockKind::shared), kit::Fault::locked);
    EXPECT_EQ(other.lock(kit::LockKind::exclusive), kit::Fault::locked);
    // The live run goes on and ends whole; the lock goes with its journal.
    ASSERT_FALSE(change.finish());
  }
  EXPECT_FALSE(other.lock(kit::LockKind::exclusive));
  // Now this process must wait for the other handle: a second run stops at once.
  kit::FileLock lock;
  EXPECT_EQ(kit::FileLock::take(path_.string(), kit::LockKind::shared, lock), kit::Fault::locked);
  std::error_code refused;
  {
    const InPlaceChange second =
        InPlaceChange::prepare(file_, path_.string(), plan({{0, 64}}), refused);
    EXPECT_FALSE(second);
  }
  EXPECT_EQ(refused, kit::Fault::locked);
  EXPECT_FALSE(fs::exists(journal()));
  file_.close();
  EXPECT_EQ(read_file(path_), expected_after(original_, 0, 64, 'L'));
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

namespace {

// `size` bytes of UTF-16 text, Latin and Cyrillic with spaces and zeros between.
std::string text_bytes(std::size_t size) {
  std::mt19937 random(5);
  const char16_t alphabet[] = {u'a', u'Q', u' ', u'\u0430', u'\u044F', 0};
  std::string bytes;
  while (bytes.size() < size) {
    const char16_t unit = alphabet[random() % std::size(alphabet)];
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  bytes.resize(size);
  return bytes;
}

std::uint64_t get64(const std::string& bytes, std::size_t at) {
  return test_bytes::get_le<std::uint64_t>(bytes, at);
}
std::uint64_t checksum(const std::string& bytes, std::size_t size) {
  return kit::checksum_of(reinterpret_cast<const std::uint8_t*>(bytes.data()), size);
}

// The journal `journal` in the layout of the kit's earlier versions, which saved each record's
// bytes as they are: what an undo file kept from one of them holds.
std::string in_former_layout(const std::string& journal) {
  const auto* stored = reinterpret_cast<const std::uint8_t*>(journal.data());
  const std::uint64_t body_size = get64(journal, 40);
  std::string body;
  std::size_t at = 128;
  for (std::uint64_t r = get64(journal, 32); r > 0; --r) {
    const std::uint64_t position = get64(journal, at);
    const std::uint64_t end = position + get64(journal, at + 8);
    body.append(journal, at, 16);
    at += 16;
    for (std::uint64_t p = position; p < end; p = kit::frame_end(p, end)) {
      const auto size = static_cast<std::size_t>(kit::frame_end(p, end) - p);
      std::string frame(size, '\0');
      kit::unpack_frame(stored + at, size, reinterpret_cast<std::uint8_t*>(frame.data()));
      body += frame;
      at += kit::stored_frame_size(p, size, stored[at]);
    }
  }
  EXPECT_EQ(at, 128 + body_size);
  std::string former = journal.substr(0, 128) + body + journal.substr(128 + body_size);
  former[8] = 2;
  test_bytes::put_le<std::uint64_t>(former, 40, body.size());
  test_bytes::put_le<std::uint64_t>(former, 48, checksum(body, body.size()));
  test_bytes::put_le<std::uint64_t>(former, 120, checksum(former, 120));
  return former;
}

// Ranges of a text file that reach odd positions and sizes, several frames and the end.
std::vector<ByteRange> text_ranges(std::uint64_t size) {
  return {{1, 5000}, {10000, 2 << 20}, {size - 101, 101}};
}

TEST_F(Engine, AJournalOfTextTakesLittleMoreThanHalfItsSizeAndRollsBack) {
  use_original(text_bytes(3 << 20));
  const ChangePlan change = plan(text_ranges(original_.size()));
  leave_committed_journal(file_, path_, change, 'X');
  ASSERT_NE(read_file(path_), original_);
  const std::uint64_t saved = change.bytes_within_old_size();
  EXPECT_LT(fs::file_size(journal()), saved * 6 / 10) << saved;
  file_.close();
  Recovery found = Recovery::none;
  ASSERT_FALSE(kit::recover(path_.string(), found));
  EXPECT_EQ(found, Recovery::rolled_back);
  EXPECT_EQ(read_file(path_), original_);
}

// An undo file of this version and one of the layout before (as earlier versions kept them)
// each fit the file the change left, and each undoes it through the plan it gives.
TEST_F(Engine, AnUndoFileOfEitherLayoutUndoesTheChange) {
  use_original(text_bytes(3 << 20));
  const std::string before = original_;
  const std::string undo = path_.string() + ".undo";
  std::string changed = original_;
  for (const ByteRange& r : text_ranges(original_.size())) {
    changed = expected_after(changed, r.position, r.size, 'u');
  }
  {
    std::error_code why;
    InPlaceChange change =
        InPlaceChange::prepare(file_, path_.string(), plan(text_ranges(original_.size())), why);
    ASSERT_TRUE(change) << why.message();
    bool rolled_back = false;
    ASSERT_FALSE(change.commit(fill_with('u'), rolled_back));
    ASSERT_FALSE(change.finish_keeping(undo, {}));
  }
  const std::string kept = read_file(undo);
  for (const bool former : {false, true}) {
    SCOPED_TRACE(former ? "the layout before" : "this layout");
    write_file(undo, former ? in_former_layout(kept) : kept);
    // The file as the change left it, written in place: its identity is part of the fit.
    ASSERT_FALSE(
        file_.write_all(0, reinterpret_cast<const std::uint8_t*>(changed.data()), changed.size()));
    file_.close();
    const std::error_code fits = kit::check_journal_fits(undo, path_.string(), true);
    ASSERT_FALSE(fits) << fits.message();
    file_ = File::open(path_.string(), FileAccess::read_write);
    kit::UndoPlan back;
    ASSERT_FALSE(kit::undo_plan(undo, back));
    const auto outcome = kit::apply_in_place(file_, path_.string(), back.plan, back.fill);
    ASSERT_FALSE(outcome.why) << outcome.why.message();
    std::string now(before.size(), '\0');
    ASSERT_FALSE(file_.read_exact(0, reinterpret_cast<std::uint8_t*>(now.data()), now.size()));
    EXPECT_EQ(now, before);
  }
}

TEST_F(Engine, AJournalOfTheLayoutBeforeIsStillRolledBack) {
  use_original(text_bytes(3 << 20));
  leave_committed_journal(file_, path_, plan(text_ranges(original_.size())), 'X');
  write_file(journal(), in_former_layout(read_file(journal())));
  file_.close();
  Recovery found = Recovery::none;
  ASSERT_FALSE(kit::recover(path_.string(), found));
  EXPECT_EQ(found, Recovery::rolled_back);
  EXPECT_EQ(read_file(path_), original_);
}

}  // namespace
