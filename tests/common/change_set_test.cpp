// One change across several real files: a whole set, failures inside a step, and runs killed at
// every stage (the set dropped there, as a kill leaves it), mended by the recovery.
#include "common/engine/change_set.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"

namespace {

using e2e::read_file;
using e2e::ScratchDir;
using e2e::write_file;
using kit::ChangePlan;
using kit::ChangeSet;
using kit::File;
using kit::FileAccess;
using kit::SetRecovery;
namespace fs = std::filesystem;

kit::PieceFiller fill_with(char fill_byte) {
  return [fill_byte](std::uint64_t, std::span<std::uint8_t> bytes) {
    std::fill(bytes.begin(), bytes.end(), static_cast<std::uint8_t>(fill_byte));
    return std::error_code{};
  };
}

kit::Sha256Digest digest_of(const std::string& bytes) {
  kit::Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

class ChangeSetTest : public ::testing::Test {
 protected:
  static constexpr int kFiles = 3;

  void SetUp() override {
    for (int i = 0; i < kFiles; ++i) {
      // Appended rather than concatenated: gcc 12 misreads "f" + string under -Wrestrict.
      std::string name = "f";
      name += std::to_string(i);
      name += ".bin";
      paths_[i] = (dir_ / name).string();
      original_[i] = e2e::pattern_bytes(2 * 1024 * 1024 + 100 * i + 7, 11 + i);
      write_file(paths_[i], original_[i]);
      // What each change makes of it: 64 bytes at 4096; the last file also grows by 100 bytes.
      after_[i] = original_[i];
      after_[i].replace(4096, 64, 64, static_cast<char>('a' + i));
      if (i == kFiles - 1) after_[i].resize(after_[i].size() + 100, '\0');
    }
  }
  // Opens every file and adds its change to `set`.
  void add_all(ChangeSet& set) {
    for (int i = 0; i < kFiles; ++i) {
      files_[i] = File::open(paths_[i], FileAccess::read_write);
      ASSERT_TRUE(files_[i]);
      const std::uint64_t size = original_[i].size();
      set.add(files_[i], paths_[i], {size, i == kFiles - 1 ? size + 100 : size, {{4096, 64}}},
              fill_with(static_cast<char>('a' + i)), undo(i));
    }
  }
  void close_all() {
    for (File& f : files_) f.close();
  }
  std::string undo(int i) const { return paths_[i] + ".undo"; }
  std::string marker() const { return (dir_ / "project.toml-changeset").string(); }
  // Every file holds `expected` and nothing but the files (and `kept` names) is in the folder.
  void expect_files(const std::string (&expected)[kFiles], const std::vector<std::string>& kept) {
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(read_file(paths_[i]) == expected[i], true) << i;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::vector<std::string> want = {"f0.bin", "f1.bin", "f2.bin"};
    want.insert(want.end(), kept.begin(), kept.end());
    std::sort(names.begin(), names.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
  }

  ScratchDir dir_;
  std::string paths_[kFiles];
  std::string original_[kFiles];
  std::string after_[kFiles];
  File files_[kFiles];
};

TEST_F(ChangeSetTest, AWholeSetChangesEveryFileAndKeepsAnUndoFileForEach) {
  {
    ChangeSet set(marker());
    add_all(set);
    ASSERT_FALSE(set.prepare());
    // Between prepare and finish the marker lists every file with its undo file.
    const std::string text = read_file(marker());
    ASSERT_GT(text.size(), 54u);
    EXPECT_EQ(text.substr(0, 21), "KITSET2 changing\nset ");
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 21), 53u);
    EXPECT_EQ(text.substr(53), "\ntarget " + paths_[0] + "\nundo " + undo(0) + "\ntarget " +
                                   paths_[1] + "\nundo " + undo(1) + "\ntarget " + paths_[2] +
                                   "\nundo " + undo(2) + "\nend\n");
    for (int i = 0; i < kFiles; ++i) EXPECT_TRUE(fs::exists(kit::journal_path(paths_[i])));
    ASSERT_FALSE(set.commit());
    ASSERT_FALSE(set.keep_undo());
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(set.after_digest(i), digest_of(after_[i])) << i;
    ASSERT_FALSE(set.finish());
    EXPECT_TRUE(set.stands());
  }
  close_all();
  expect_files(after_, {"f0.bin.undo", "f1.bin.undo", "f2.bin.undo"});
  for (int i = 0; i < kFiles; ++i) {
    kit::UndoInfo info;
    ASSERT_FALSE(kit::read_undo(undo(i), info));
    EXPECT_EQ(info.after_digest, digest_of(after_[i]));
    // As patchkit undo does: under the journal's name, recovered. The undo file names no set.
    fs::rename(undo(i), kit::journal_path(paths_[i]));
    kit::Recovery found = kit::Recovery::none;
    ASSERT_FALSE(kit::recover(paths_[i], found));
    EXPECT_EQ(found, kit::Recovery::rolled_back);
    EXPECT_EQ(read_file(paths_[i]) == original_[i], true) << i;
  }
  kit::SetRecoveryReport report;
  ASSERT_FALSE(kit::recover_change_set(marker(), report));
  EXPECT_EQ(report.found, SetRecovery::none);
}

// Where a kill stops a set, and how it is simulated once the set has been dropped there.
enum class KillAt {
  after_prepare,
  during_commit,  // the first file partly written, the others not yet
  after_commit,
  during_keep_undo,  // the first file's undo file made, the others still journals
  after_keep_undo,
  after_marker_switch,  // the set stands; the undo files not yet renamed into place
};

TEST_F(ChangeSetTest, AKillAtAnyStageIsMendedByTheNextRecovery) {
  for (const KillAt kill :
       {KillAt::after_prepare, KillAt::during_commit, KillAt::after_commit,
        KillAt::during_keep_undo, KillAt::after_keep_undo, KillAt::after_marker_switch}) {
    SCOPED_TRACE(static_cast<int>(kill));
    for (int i = 0; i < kFiles; ++i) {
      write_file(paths_[i], original_[i]);
      fs::remove(undo(i));
    }
    // An undo file of an earlier run, which a set rolled back must leave as it was.
    write_file(undo(1), "earlier");
    {
      ChangeSet set(marker());
      add_all(set);
      ASSERT_FALSE(set.prepare());
      if (kill >= KillAt::during_commit) {
        ASSERT_FALSE(set.commit());
      }
      if (kill == KillAt::during_commit) {
        // Killed while it committed the second file: the last one not reached yet.
        ASSERT_FALSE(files_[2].write_all(0, original_[2].data(), original_[2].size()));
      }
      if (kill >= KillAt::during_keep_undo) {
        ASSERT_FALSE(set.keep_undo());
      }
      if (kill == KillAt::during_keep_undo) {
        // Files 1 and 2 not kept yet: their journals are still under the journal's name.
        for (int i = 1; i < kFiles; ++i) {
          fs::rename(ChangeSet::pending_undo_path(undo(i)), kit::journal_path(paths_[i]));
        }
      }
      if (kill == KillAt::after_marker_switch) {
        std::string text = read_file(marker());
        text.replace(0, 16, "KITSET2 finishing");
        write_file(marker(), text);
        fs::rename(ChangeSet::pending_undo_path(undo(0)), undo(0));  // one renamed already
      }
    }
    close_all();
    kit::SetRecoveryReport report;
    ASSERT_FALSE(kit::recover_change_set(marker(), report));
    EXPECT_EQ(report.targets, (std::vector<std::string>{paths_[0], paths_[1], paths_[2]}));
    if (kill == KillAt::after_marker_switch) {
      EXPECT_EQ(report.found, SetRecovery::completed);
      expect_files(after_, {"f0.bin.undo", "f1.bin.undo", "f2.bin.undo"});
      kit::UndoInfo info;
      ASSERT_FALSE(kit::read_undo(undo(1), info));
      EXPECT_EQ(info.after_digest, digest_of(after_[1]));
    } else {
      EXPECT_EQ(report.found, SetRecovery::rolled_back);
      expect_files(original_, {"f1.bin.undo"});
      EXPECT_EQ(read_file(undo(1)), "earlier");
      // Every file had its journal: each is rolled back (an untouched one gets its own bytes).
      EXPECT_EQ(report.rolled_back, (std::vector<std::string>{paths_[0], paths_[1], paths_[2]}));
    }
    // Nothing left for a second recovery.
    ASSERT_FALSE(kit::recover_change_set(marker(), report));
    EXPECT_EQ(report.found, SetRecovery::none);
  }
}

TEST_F(ChangeSetTest, AMarkerCutShortMeansNoFileWasTouched) {
  const std::string whole =
      "KITSET1 changing\ntarget " + paths_[0] + "\nundo " + undo(0) + "\nend\n";
  for (const std::size_t cut :
       {std::size_t{0}, std::size_t{5}, std::size_t{17}, whole.size() - 1}) {
    write_file(marker(), whole.substr(0, cut));
    kit::SetRecoveryReport report;
    ASSERT_FALSE(kit::recover_change_set(marker(), report)) << cut;
    EXPECT_EQ(report.found, SetRecovery::incomplete) << cut;
    expect_files(original_, {});
  }
}

TEST_F(ChangeSetTest, AFileUnderTheMarkersNameThatIsNoMarkerIsLeftAlone) {
  write_file(marker(), "my own notes, nothing of the kit's\n");
  kit::SetRecoveryReport report;
  EXPECT_EQ(kit::recover_change_set(marker(), report), kit::Fault::not_a_journal);
  EXPECT_EQ(read_file(marker()), "my own notes, nothing of the kit's\n");
}

TEST_F(ChangeSetTest, AFileChangedAfterTheKillStopsTheRecoveryAndKeepsWhatItNeeds) {
  {
    ChangeSet set(marker());
    add_all(set);
    ASSERT_FALSE(set.prepare());
    ASSERT_FALSE(set.commit());
    ASSERT_FALSE(set.keep_undo());
  }
  close_all();
  std::string edited = after_[1];
  edited[0] ^= 0x55;
  write_file(paths_[1], edited);
  kit::SetRecoveryReport report;
  EXPECT_EQ(kit::recover_change_set(marker(), report), kit::Fault::file_changed);
  EXPECT_EQ(report.failed_target, paths_[1]);
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_TRUE(fs::exists(ChangeSet::pending_undo_path(undo(1))));
  EXPECT_EQ(read_file(paths_[0]) == original_[0], true);  // the one before it is back
  EXPECT_EQ(read_file(paths_[1]) == edited, true);        // left as the person made it
}

TEST_F(ChangeSetTest, AFailureInAnyStepGivesEveryFileBackAtOnce) {
  // The second file shorter than planned: its prepare fails after the first one's.
  {
    ChangeSet set(marker());
    add_all(set);
    ASSERT_FALSE(files_[1].set_size(original_[1].size() - 1));
    const auto failure = set.prepare();
    EXPECT_EQ(failure.why, kit::Fault::file_changed);
    EXPECT_EQ(failure.target, 1u);
    EXPECT_TRUE(failure.restored);
    ASSERT_FALSE(files_[1].write_all(original_[1].size() - 1, &original_[1].back(), 1));
  }
  close_all();
  expect_files(original_, {});

  // The last file's filler fails in the middle of the commit (having given prepare the sums of
  // its pieces): the first two were committed.
  {
    ChangeSet set(marker());
    for (int i = 0; i < kFiles; ++i) {
      files_[i] = File::open(paths_[i], FileAccess::read_write);
      const std::uint64_t size = original_[i].size();
      kit::PieceFiller fill = fill_with('z');
      if (i == 2) {
        fill = [asked = 0](std::uint64_t, std::span<std::uint8_t> bytes) mutable {
          if (++asked > 3) return std::make_error_code(std::errc::io_error);
          std::fill(bytes.begin(), bytes.end(), 'z');
          return std::error_code{};
        };
      }
      set.add(files_[i], paths_[i], {size, size, {{4096, 64}, {size - 10, 10}}}, fill, undo(i));
    }
    ASSERT_FALSE(set.prepare());
    const auto failure = set.commit();
    EXPECT_EQ(failure.why, std::errc::io_error);
    EXPECT_EQ(failure.target, 2u);
    EXPECT_TRUE(failure.restored);
  }
  close_all();
  expect_files(original_, {});
}

TEST_F(ChangeSetTest, TheSameFileTwiceAndPathsWithLineEndsAreRefusedBeforeAnything) {
  File a = File::open(paths_[0], FileAccess::read_write);
  File b = File::open(paths_[0], FileAccess::read_write);
  const std::uint64_t size = original_[0].size();
  {
    ChangeSet set(marker());
    set.add(a, paths_[0], {size, size, {{0, 4}}}, fill_with('q'), undo(0));
    set.add(b, (dir_ / "." / "f0.bin").string(), {size, size, {{8, 4}}}, fill_with('q'),
            undo(0) + "2");
    const auto failure = set.prepare();
    EXPECT_EQ(failure.why, std::errc::invalid_argument);
    EXPECT_EQ(failure.target, 1u);
  }
  {
    ChangeSet set(marker());
    set.add(a, paths_[0], {size, size, {{0, 4}}}, fill_with('q'), undo(0) + "\nend");
    EXPECT_EQ(set.prepare().why, std::errc::invalid_argument);
  }
  a.close();
  b.close();
  expect_files(original_, {});
}

}  // namespace

// A set that keeps no undo files (as project apply and undo run it): each file's journal is the
// set's child until the set stands. Killed once its marker said it stood and one journal was
// deleted, whoever meets another one (the set's recovery, or any run's recovery of that file)
// deletes it and the change stays; killed before, every file is rolled back. A journal of some
// other run on one of the files is never the set's to delete: it is rolled back, to what the
// set left.
TEST_F(ChangeSetTest, ASetsJournalsGoOnceItStoodAndAreRolledBackBefore) {
  for (const bool stood : {false, true}) {
    for (const bool by_the_set : {false, true}) {
      SCOPED_TRACE(std::string(stood ? "stood" : "not stood") +
                   (by_the_set ? ", the set's recovery" : ", a file's recovery"));
      for (int i = 0; i < kFiles; ++i) write_file(paths_[i], original_[i]);
      {
        ChangeSet set(marker());
        for (int i = 0; i < kFiles; ++i) {
          files_[i] = File::open(paths_[i], FileAccess::read_write);
          const std::uint64_t size = original_[i].size();
          set.add(files_[i], paths_[i], {size, i == kFiles - 1 ? size + 100 : size, {{4096, 64}}},
                  fill_with(static_cast<char>('a' + i)), "");
        }
        ASSERT_FALSE(set.prepare());
        ASSERT_FALSE(set.commit());
        ASSERT_FALSE(set.keep_undo());
        if (stood) {
          std::string text = read_file(marker());
          text.replace(0, 16, "KITSET2 finishing");
          write_file(marker(), text);
        }
      }
      close_all();
      if (stood) fs::remove(kit::journal_path(paths_[0]));
      // A run on the first file, killed after its commit: a journal of its own.
      const std::string before_run = read_file(paths_[0]);
      {
        File file = File::open(paths_[0], FileAccess::read_write);
        const ChangePlan run{before_run.size(), before_run.size(), {{100, 10}}};
        std::error_code why;
        kit::InPlaceChange change =
            kit::InPlaceChange::prepare(file, paths_[0], run, fill_with('R'), why);
        if (stood) {
          ASSERT_TRUE(change) << why.message();
          bool rolled_back = false;
          ASSERT_FALSE(change.commit(fill_with('R'), rolled_back));
        } else {
          EXPECT_EQ(why, std::errc::file_exists);  // the set's journal is there, not mended
        }
      }
      if (!by_the_set) {
        kit::Recovery found = kit::Recovery::none;
        ASSERT_FALSE(kit::recover(paths_[1], found));
        EXPECT_EQ(found, stood ? kit::Recovery::set_stood : kit::Recovery::rolled_back);
        EXPECT_EQ(read_file(paths_[1]) == (stood ? after_[1] : original_[1]), true);
        EXPECT_FALSE(fs::exists(kit::journal_path(paths_[1])));
      }
      kit::SetRecoveryReport report;
      ASSERT_FALSE(kit::recover_change_set(marker(), report));
      EXPECT_EQ(report.found, stood ? SetRecovery::completed : SetRecovery::rolled_back);
      EXPECT_EQ(fs::exists(kit::journal_path(paths_[0])), stood);  // the other run's: left
      kit::Recovery found = kit::Recovery::none;
      ASSERT_FALSE(kit::recover(paths_[0], found));
      expect_files(stood ? after_ : original_, {});
    }
  }
}

// A stale marker under the same name (another set's, which stood) is not this journal's set:
// the journal is rolled back.
TEST_F(ChangeSetTest, AJournalIsDeletedOnlyByItsOwnSetsMarker) {
  {
    ChangeSet set(marker());
    add_all(set);
    ASSERT_FALSE(set.prepare());
    ASSERT_FALSE(set.commit());
  }
  close_all();
  std::string text = read_file(marker());
  text.replace(0, 16, "KITSET2 finishing");
  text.replace(22, 32, std::string(32, 'e'));
  write_file(marker(), text);
  kit::Recovery found = kit::Recovery::none;
  ASSERT_FALSE(kit::recover(paths_[0], found));
  EXPECT_EQ(found, kit::Recovery::rolled_back);
  EXPECT_EQ(read_file(paths_[0]) == original_[0], true);
}
