// One change across several files, all or nothing: every file's change is prepared (space
// reserved, journal written), then every one committed, then every journal kept as that file's
// undo file. A failure or a kill at any moment before the set stands gives every file back its
// original bytes; the next run finds what is needed for that in a marker file.
//
// Steps, and what a kill at each moment leaves (the next run's `recover_change_set` mends it):
//
//   prepare    The marker is created (it must not exist), written, flushed and its folder
//              synced; its last line "end" marks it whole. Then every file's change is prepared
//              (InPlaceChange::prepare): PATH-journal, which names the set (the marker's path and
//              the set's identity): the set's child.
//              Killed before "end" is on disk: an incomplete marker; no file has a journal yet.
//                Recovery deletes the marker.
//              Killed later: some files have a journal (complete or not), none is changed.
//                Recovery rolls each back from its journal (a file that was never touched stays
//                as it is) and deletes the marker.
//   commit     Every file gets its new bytes, one after the other, each flushed.
//              Killed: some files changed, wholly or partly, each with its complete journal.
//                Recovery rolls every one back.
//   keep_undo  Every file's digest (SHA-256 of the file as the change left it) is taken (or the one
//              the caller gave for it) and its
//              journal kept as UNDO-new (the undo file's name with "-new"), the digest in its
//              header (InPlaceChange::finish_keeping). The undo file of an earlier run, if any,
//              is not touched yet.
//              Killed: each file has either its journal or its UNDO-new. Recovery rolls the
//                first back from the journal; for the second it checks that the file still has
//                the digest in UNDO-new (otherwise it refuses: the file changed after the kill),
//                renames UNDO-new back to PATH-journal and rolls back from that. Every file is
//                then as it was; the older undo files are as they were.
//   finish     The marker is replaced whole (MARKER-new, flushed, renamed over it) by one in the
//              state "finishing": from here on the set stands. Then every UNDO-new is renamed
//              over UNDO, and the marker is deleted.
//              Killed before the rename of MARKER-new: as after keep_undo (rolled back;
//                MARKER-new is deleted). Killed after it: recovery completes the renames and
//                deletes the marker; every file keeps its new bytes.
//
// A failure (not a kill) inside a step undoes the set at once: every prepared or committed file
// is rolled back from its journal or its UNDO-new and the marker is deleted; when some rollback
// fails too, what is left (journals, marker) is what the next recovery needs.
//
// Recovery is idempotent: a kill during a recovery is mended by the next one.
//
// The set's children are mended by whoever meets them, not only by this recovery: any run's
// recovery of a file (`recover`) that finds a journal naming a set whose marker says it stood
// deletes the journal and keeps the file's change (after checking that the file holds it), and
// rolls it back otherwise. A journal that names no set, or another one, is never the set's: its
// recovery deletes only its own children.
//
// The marker's layout is in common/engine/set_marker.h. An empty UNDO_PATH ("undo " alone) marks a
// file that keeps no undo file: its journal is deleted once the set stands (recovery in the
// "finishing" state deletes it; before, it rolls back).
// Paths are written as given to `add` and used as written by the recovery: give absolute paths,
// or paths relative to the folder every run works from. A path holding CR or LF is refused.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/engine/engine.h"
#include "common/platform/platform.h"
#include "common/platform/sha256.h"

namespace kit {

// What went wrong in a step of a change set.
struct ChangeSetFailure {
  static constexpr std::size_t kMarker = static_cast<std::size_t>(-1);
  std::error_code why;           // empty: the step succeeded
  std::size_t target = kMarker;  // the file it happened to (its index in the set), or the marker
  bool restored = false;         // every file is back to its original bytes and the marker is
                                 // gone; when false, the next recovery finishes the job
  explicit operator bool() const { return static_cast<bool>(why); }
};

class ChangeSet {
 public:
  // A set whose marker file will be `marker_path`.
  explicit ChangeSet(std::string marker_path);
  // A set dropped before `finish` leaves its marker, journals and UNDO-new files, as a kill does.
  ~ChangeSet();
  ChangeSet(const ChangeSet&) = delete;
  ChangeSet& operator=(const ChangeSet&) = delete;

  // Adds one file's change: `file` open for reading and writing at `path` (it must stay open
  // until `finish`), what the change writes and how, and where its undo file goes (empty: none;
  // the journal is deleted once the set stands, as when giving files back from their undo files,
  // where an undo of the undo is not wanted). A change whose
  // plan is empty is left out: it writes nothing, and no undo file (an older one stays).
  // `after`, where the caller knows it (a release's files, whose digests were taken when it was
  // made), is the file's digest once changed: keep_undo records it without reading the file again.
  void add(File& file, std::string path, ChangePlan plan, NewBytes bytes, std::string undo_path,
           std::optional<Sha256Digest> after = std::nullopt);

  // The files whose changes the set holds (empty plans left out), in the order added.
  std::size_t size() const { return entries_.size(); }
  const std::string& path(std::size_t index) const { return entries_[index].path; }
  // After keep_undo: the digest of the file as the change left it.
  const Sha256Digest& after_digest(std::size_t index) const { return entries_[index].digest; }

  // The steps, in this order; each only after the one before succeeded.
  ChangeSetFailure prepare();
  ChangeSetFailure commit();
  ChangeSetFailure keep_undo();
  // Once this succeeds the set stands. A failure after the marker went to "finishing" still
  // leaves the set standing (`restored` false, the change kept): the next recovery completes it.
  ChangeSetFailure finish();
  // True once `finish` has put the marker in the "finishing" state.
  bool stands() const { return stands_; }
  // Gives the set up before its commit, for `failure` the caller found (a file moved away from
  // its path): every file prepared is rolled back from its journal and the marker deleted, as
  // when a step fails.
  ChangeSetFailure abandon(ChangeSetFailure failure);

  // The name an undo file has while its set is not finished.
  static std::string pending_undo_path(const std::string& undo_path) { return undo_path + "-new"; }

 private:
  // Where a file's change stands: no journal (not prepared yet, or rolled back), journal
  // written, new bytes written, undo file kept.
  enum class Stage { untouched, prepared, committed, kept };
  struct Entry {
    File* file = nullptr;
    std::string path;
    ChangePlan plan;
    NewBytes bytes{PieceFiller{}};
    std::string undo_path;
    std::unique_ptr<InPlaceChange> change;  // from prepare on
    Stage stage = Stage::untouched;
    std::optional<Sha256Digest> known;  // the digest after, as the caller gave it
    Sha256Digest digest{};
  };
  // Each step begins where the one before left every file (checked in debug builds).
  void expect_stages(std::initializer_list<Stage> allowed) const;
  // Rolls every entry back and deletes the marker; the failure says whether it all worked.
  ChangeSetFailure undo_all(ChangeSetFailure failure);

  std::string marker_path_;
  std::string id_;  // the set's identity, in its marker and in every journal it writes
  std::vector<Entry> entries_;
  bool marker_written_ = false;
  bool stands_ = false;
};

// What `recover_change_set` found.
enum class SetRecovery {
  none,         // no marker: nothing to do
  incomplete,   // a marker never completed: no file was touched; deleted
  rolled_back,  // every listed file is back to its original bytes; marker deleted
  completed,    // the set stood already: its undo files were put in place; marker deleted
};

struct SetRecoveryReport {
  SetRecovery found = SetRecovery::none;
  std::vector<std::string> targets;      // every file the marker lists
  std::vector<std::string> rolled_back;  // those whose bytes were given back
  std::string failed_target;             // on failure: the file it stopped at (empty: the marker)
};

// Looks for the marker at `marker_path` left by a set that did not end, and mends what it left
// (see above). A file under the marker's name that this kit did not write is Fault::not_a_journal
// and is left alone; a file that has changed since the set changed it is Fault::file_changed and
// stops the recovery, leaving the marker and that file's UNDO-new for a later one.
[[nodiscard]] std::error_code recover_change_set(const std::string& marker_path,
                                                 SetRecoveryReport& report);

}  // namespace kit
