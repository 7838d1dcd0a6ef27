// The in-place change engine against real files: what a whole change, a failed one and an
// interrupted one leave behind.
#include "common/engine/engine.h"
#include "common/engine/target.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/engine/change_report.h"
#include "common/engine/checksum.h"
#include "common/engine/saved_frames.h"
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
  // Prepares, commits and finishes `change` on the open file, as a target's handle does.
  kit::ChangeOutcome apply(ChangePlan change, const kit::NewBytes& bytes) {
    kit::ChangeOutcome outcome;
    InPlaceChange prepared =
        InPlaceChange::prepare(file_, path_.string(), std::move(change), bytes, outcome.why);
    if (!prepared) return outcome;
    return kit::commit_and_finish(prepared, bytes);
  }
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
  const auto outcome = apply(plan({{100, 50}}), fill_with('x'));
  ASSERT_FALSE(outcome.why) << outcome.why.message();
  file_.close();
  EXPECT_EQ(read_file(path_), expected_after(original_, 100, 50, 'x'));
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(Engine, GrowsTheFileWithZeroBytesUpToTheRangePastTheEnd) {
  const std::uint64_t at = original_.size() + 1000;
  const auto outcome = apply(plan({{at, 16}}, at + 16), fill_with('g'));
  ASSERT_FALSE(outcome.why) << outcome.why.message();
  file_.close();
  EXPECT_EQ(read_file(path_), expected_after(original_, at, 16, 'g'));
}

TEST_F(Engine, AnEmptyPlanTouchesNothingAndWritesNoJournal) {
  file_.close();
  kit::Target target;
  ASSERT_FALSE(target.open(path_.string(), kit::TargetUse::change).why);
  bool called = false;
  const auto outcome = target.change(plan({{10, 0}}), [&](std::uint64_t, std::span<std::uint8_t>) {
    called = true;
    return std::error_code{};
  });
  EXPECT_FALSE(outcome.why);
  EXPECT_EQ(target.close(), std::error_code());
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
      apply(plan({{start, size}}), [&](std::uint64_t position, std::span<std::uint8_t> bytes) {
        pieces.push_back({position, bytes.size()});
        seen.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return std::error_code{};
      });
  ASSERT_FALSE(outcome.why);
  // Asked twice, the same pieces: for the journal's sums, then for the writes.
  const std::vector<ByteRange> once = {
      {start, 10}, {kit::kPieceSize, kit::kPieceSize}, {2 * kit::kPieceSize, 20}};
  std::vector<ByteRange> expected = once;
  expected.insert(expected.end(), once.begin(), once.end());
  EXPECT_EQ(pieces, expected);
  EXPECT_EQ(seen, original_.substr(start, size) + original_.substr(start, size));
}

// A filler that fails while prepare asks it for the sums stops the run before the file is
// touched; one that fails in the commit, after two of its three pieces were written, has the file
// rolled back.
TEST_F(Engine, AFailedFillerLeavesTheFileAsItWas) {
  for (const int failing : {2, 6}) {
    SCOPED_TRACE(failing);
    int calls = 0;
    const auto outcome =
        apply(plan({{0, 3 * kit::kPieceSize}}), [&](std::uint64_t, std::span<std::uint8_t> bytes) {
          if (++calls == failing) return std::make_error_code(std::errc::no_space_on_device);
          std::fill(bytes.begin(), bytes.end(), 'z');
          return std::error_code{};
        });
    EXPECT_EQ(outcome.why, std::errc::no_space_on_device);
    EXPECT_EQ(outcome.touched, failing > 3);
    EXPECT_EQ(outcome.rolled_back, failing > 3);
    EXPECT_EQ(read_file(path_), original_);
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_FALSE(fs::exists(kit::pending_journal_path(path_.string())));
  }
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
    const auto outcome = apply(plan({{50, size}}), bytes);
    file_.close();
    EXPECT_FALSE(fs::exists(journal()));
    if (failing == UINT64_MAX) {
      ASSERT_FALSE(outcome.why) << outcome.why.message();
      EXPECT_EQ(calls.load(), 8);  // each piece for its sums, then for its write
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
    // Asked once for the journal's sums, then (failing there) for the commit.
    kit::NewBytes bytes([held, fails](std::uint64_t, std::span<std::uint8_t> piece) {
      if (fails && ++*held > 1) return std::make_error_code(std::errc::io_error);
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
  const auto outcome =
      apply(plan({{100, 10}, {end - 10, 10}}, end),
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
  InPlaceChange change = InPlaceChange::prepare(file_, path_.string(), stale, fill_with('s'), why);
  EXPECT_FALSE(change);
  EXPECT_EQ(why, kit::Fault::file_changed);
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(Engine, AJournalThatCannotBeCreatedStopsBeforeAnyChange) {
  fs::create_directory(journal());  // the name is taken: the journal cannot be made
  std::error_code why;
  InPlaceChange change =
      InPlaceChange::prepare(file_, path_.string(), plan({{0, 10}}), fill_with('c'), why);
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
  InPlaceChange change =
      InPlaceChange::prepare(file, path.string(), plan, fill_with(fill_byte), why);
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

TEST_F(Engine, AJournalLeftUnderItsTemporaryNameIsDeletedAndTheFileLeft) {
  // A run killed before its journal was flushed whole and named never touched the file: an
  // empty or just begun journal, a complete header over a torn body, or one whose size reached
  // the disk and its bytes did not (zeros, wholly or from some block on). A file there with
  // other bytes and no header of the kit's is not the kit's, and stays.
  const fs::path pending = kit::pending_journal_path(path_.string());
  {
    std::error_code why;
    InPlaceChange change =
        InPlaceChange::prepare(file_, path_.string(), plan({{0, 64}}), fill_with('j'), why);
    ASSERT_TRUE(change) << why.message();
  }
  const std::string whole = read_file(journal());
  fs::remove(journal());
  std::string torn = whole;
  torn[200] ^= 1;
  std::string zeros_on = whole;
  std::fill(zeros_on.begin() + 130, zeros_on.end(), '\0');
  for (const std::string& bytes :
       {std::string(), std::string("KITJRNL1\x02\0\0\0\x80", 13), torn, zeros_on,
        std::string(whole.size(), '\0'), std::string(5000, '\0'),
        // begun by an earlier version, whose journals were of the layout before
        std::string("KITJRNL1\x02\0\0\0\x80", 13) + std::string(115, '\0')}) {
    write_file(pending, bytes);
    Recovery found = Recovery::none;
    ASSERT_FALSE(kit::recover(path_.string(), found));
    EXPECT_EQ(found, Recovery::incomplete);
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_FALSE(fs::exists(journal()));
  }
  // Said in one line, and never a stop.
  write_file(pending, std::string(4096, '\0'));
  {
    kit::Target target;
    const kit::Target::Opening opening = target.open(path_.string(), kit::TargetUse::change);
    EXPECT_FALSE(opening.why);
    EXPECT_EQ(opening.line, path_.string() +
                                " - Deleted the unfinished journal of an interrupted run; " +
                                path_.string() + " was not changed");
  }
  const std::string someones = std::string(100, '\0') + "my notes";
  write_file(pending, someones);
  Recovery found = Recovery::none;
  ASSERT_FALSE(kit::recover(path_.string(), found));
  EXPECT_EQ(found, Recovery::none);
  EXPECT_EQ(read_file(pending), someones);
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
  EXPECT_FALSE(InPlaceChange::prepare(file_, path_.string(), plan({{0, 4}}), fill_with('j'), why));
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
    InPlaceChange change =
        InPlaceChange::prepare(file_, path_.string(), plan({{0, 64}}), fill_with('j'), why);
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

// A power cut after the journal is named and its folder flushed may let any of the file's new
// sectors reach the disk and not others, a 4 KiB block torn between its sectors included: the
// journal holds the sums of every sector's new bytes from its one flush on, whatever makes them
// (a whole image, a filler, one run on two threads), so it fits every such file and rolls it
// back. A sector that holds anything else was changed since: the journal is refused and both
// files are left as they are.
TEST_F(Engine, EveryMixOfOldAndNewSectorsIsRolledBackAndAForeignSectorRefused) {
  std::string image = original_;
  const std::vector<ByteRange> ranges = {{10, 20}, {8192, 9000}, {20000, 5000}};
  for (const ByteRange& r : ranges) {
    for (std::uint64_t p = r.position; p < r.end(); ++p) image[p] = static_cast<char>('A' + p % 23);
  }
  const auto whole = kit::NewBytes::whole_image(
      {reinterpret_cast<const std::uint8_t*>(image.data()), image.size()});
  const kit::NewBytes filler(whole.as_filler());
  kit::NewBytes two_threads(whole.as_filler());
  two_threads.fill_in_parallel = true;
  const kit::NewBytes* const sources[] = {&whole, &filler, &two_threads};
  const std::vector<ByteRange> sectors = [&] {
    std::vector<ByteRange> all;
    for (const ByteRange& r : ranges) {
      for (std::uint64_t p = r.position; p < r.end(); p = (p / 512 + 1) * 512) {
        all.push_back({p, std::min(r.end(), (p / 512 + 1) * 512) - p});
      }
    }
    return all;
  }();
  std::mt19937 random(11);
  for (const kit::NewBytes* bytes : sources) {
    for (int mix = 0; mix < 8; ++mix) {
      SCOPED_TRACE(std::to_string(bytes == &whole    ? 0
                                  : bytes == &filler ? 1
                                                     : 2) +
                   " mix " + std::to_string(mix));
      use_original(original_);
      {
        std::error_code why;
        InPlaceChange change =
            InPlaceChange::prepare(file_, path_.string(), plan(ranges), *bytes, why);
        ASSERT_TRUE(change) << why.message();
        // What reached the disk: none, all, or some of the sectors (the first and last of the
        // block at 12288 among them in every other mix, torn from the ones between).
        for (const ByteRange& sector : sectors) {
          const bool reached = mix == 0   ? false
                               : mix == 1 ? true
                                          : (random() % 2 == 0 ||
                                             (mix % 2 == 0 && (sector.position == 12288 ||
                                                               sector.position == 16384 - 512)));
          if (reached) {
            ASSERT_FALSE(file_.write_all(sector.position, image.data() + sector.position,
                                         static_cast<std::size_t>(sector.size)));
          }
        }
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

  // One sector of a half-written block holds bytes that are neither.
  use_original(original_);
  {
    std::error_code why;
    InPlaceChange change = InPlaceChange::prepare(file_, path_.string(), plan(ranges), filler, why);
    ASSERT_TRUE(change) << why.message();
    ASSERT_FALSE(file_.write_all(12288, image.data() + 12288, 1024));
    ASSERT_FALSE(file_.write_all(12288 + 1024, "someone else's", 14));
  }
  file_.close();
  const std::string file_before = read_file(path_);
  const std::string journal_before = read_file(journal());
  Recovery found = Recovery::none;
  EXPECT_EQ(kit::recover(path_.string(), found), kit::Fault::journal_mismatch);
  EXPECT_EQ(read_file(path_), file_before);
  EXPECT_EQ(read_file(journal()), journal_before);
}

// The journal names the file by its index alone (a remount gives the volume another device
// number), and is named, with the rename's folder flushed, before the file is touched.
TEST_F(Engine, TheJournalIsNamedBeforeTheFileIsTouchedAndRecordsNoDevice) {
  std::string seen_journal;
  bool pending_left = true;
  int asked = 0;
  const auto outcome =
      apply(plan({{100, 4000}}), [&](std::uint64_t, std::span<std::uint8_t> bytes) {
        // The second time: the commit, before its first write.
        if (++asked == 2) {
          seen_journal = read_file(journal());
          pending_left = fs::exists(kit::pending_journal_path(path_.string()));
        }
        std::fill(bytes.begin(), bytes.end(), 'd');
        return std::error_code{};
      });
  ASSERT_FALSE(outcome.why) << outcome.why.message();
  ASSERT_GE(seen_journal.size(), 128u);
  EXPECT_FALSE(pending_left);
  EXPECT_EQ(test_bytes::get_le<std::uint32_t>(seen_journal, 8), 4u);
  EXPECT_EQ(test_bytes::get_le<std::uint64_t>(seen_journal, 88), 0u);  // no device
  const std::optional<std::uint64_t> index = file_.lasting_index();
  ASSERT_TRUE(index.has_value());  // the scratch folder's file system keeps its inodes
  EXPECT_EQ(test_bytes::get_le<std::uint64_t>(seen_journal, 96), *index);
  EXPECT_EQ(test_bytes::get_le<std::uint32_t>(seen_journal, 112) & 1, 1u);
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
    InPlaceChange change =
        InPlaceChange::prepare(file_, path_.string(), plan({{0, 64}}), fill_with('L'), why);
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
        InPlaceChange::prepare(file_, path_.string(), plan({{0, 64}}), fill_with('j'), refused);
    EXPECT_FALSE(second);
  }
  EXPECT_EQ(refused, kit::Fault::locked);
  EXPECT_FALSE(fs::exists(journal()));
  file_.close();
  EXPECT_EQ(read_file(path_), expected_after(original_, 0, 64, 'L'));
}

TEST_F(Engine, AKeptJournalUndoesTheChange) {
  std::error_code why;
  InPlaceChange change = InPlaceChange::prepare(
      file_, path_.string(), plan({{5, 5}}, original_.size() + 100), fill_with('u'), why);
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
  file_.close();
  // As patchkit undo gives it back: fitted, then recovered from under the journal's name.
  ASSERT_FALSE(kit::check_journal_fits(undo, path_.string(), true));
  fs::rename(undo, journal());
  Recovery found = Recovery::none;
  ASSERT_FALSE(kit::recover(path_.string(), found));
  EXPECT_EQ(found, Recovery::rolled_back);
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

// Ranges of a text file that reach odd positions and sizes, several frames and the end.
std::vector<ByteRange> text_ranges(std::uint64_t size) {
  return {{1, 5000}, {10000, 2 << 20}, {size - 101, 101}};
}

TEST_F(Engine, AJournalOfTextTakesLittleMoreThanHalfItsSizeAndRollsBack) {
  use_original(text_bytes(3 << 20));
  const ChangePlan change = plan(text_ranges(original_.size()));
  leave_committed_journal(file_, path_, change, 'X');
  ASSERT_NE(read_file(path_), original_);
  std::uint64_t saved = 0;  // the ranges lie apart, within the file
  for (const ByteRange& range : change.ranges) saved += range.size;
  EXPECT_LT(fs::file_size(journal()), saved * 6 / 10) << saved;
  file_.close();
  Recovery found = Recovery::none;
  ASSERT_FALSE(kit::recover(path_.string(), found));
  EXPECT_EQ(found, Recovery::rolled_back);
  EXPECT_EQ(read_file(path_), original_);
}

// Journals and undo files as earlier versions wrote them (tests/common/fixtures): a killed run's
// journal still rolls the target back, and an undo file still fits the file its change left
// and gives it back. Each records the inode of the file it was written for, which is given that
// of this test's copy; its device stays the one it was written on (it is not compared).
TEST(EarlierJournals, AreRolledBackAndUndone) {
  const fs::path fixtures = KIT_FIXTURE_DIR;
  const std::string before = read_file(fixtures / "journal-before.bin");
  const std::string after = read_file(fixtures / "journal-after.bin");
  for (const std::string version : {"v2", "v3"}) {
    for (const bool undo : {false, true}) {
      SCOPED_TRACE(version + (undo ? " undo file" : " journal"));
      ScratchDir dir;
      const fs::path target = dir / "target.bin";
      write_file(target, after);
      std::string kept = read_file(fixtures / (version + (undo ? ".undo" : ".journal")));
      std::optional<kit::FileIdentity> identity;
      {
        const File file = File::open(target.string(), FileAccess::read);
        identity = file.identity();
      }
      ASSERT_TRUE(identity);
      test_bytes::put_le<std::uint64_t>(kept, 96, identity->index);
      test_bytes::put_le<std::uint64_t>(
          kept, 120, kit::checksum_of(reinterpret_cast<const std::uint8_t*>(kept.data()), 120));
      const fs::path journal = kit::journal_path(target.string());
      if (undo) {
        const fs::path undo_path = target.string() + ".undo";
        write_file(undo_path, kept);
        kit::UndoInfo info;
        ASSERT_FALSE(kit::read_undo(undo_path.string(), info));
        EXPECT_EQ(info.old_size, before.size());
        EXPECT_EQ(info.new_size, after.size());
        EXPECT_NE(info.after_digest, kit::UndoInfo{}.after_digest);
        ASSERT_FALSE(kit::check_journal_fits(undo_path.string(), target.string(), true));
        fs::rename(undo_path, journal);
      } else {
        write_file(journal, kept);
        // Killed part-way: a block the commit had not reached holds its original bytes.
        File file = File::open(target.string(), FileAccess::read_write);
        ASSERT_FALSE(file.write_all(12000, before.data() + 12000, 288));
      }
      Recovery found = Recovery::none;
      ASSERT_FALSE(kit::recover(target.string(), found));
      EXPECT_EQ(found, Recovery::rolled_back);
      EXPECT_EQ(read_file(target), before);
      EXPECT_FALSE(fs::exists(journal));
    }
  }
}

}  // namespace
