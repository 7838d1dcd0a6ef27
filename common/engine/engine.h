// The one way any program of the kit changes a user's file in place.
//
//   plan     the program works out every range it will write (and any growth) without writing:
//            over a read-only view, or a private copy-on-write view where it must read its own
//            changes; the result is a ChangePlan.
//   prepare  before the first byte changes: the disk space of every range that reaches a hole
//            and of the growth is reserved, and the original bytes of every range within the
//            old size, with the old size and the sums of the new bytes, are saved to a rollback
//            journal beside the file, flushed to disk in one go under a temporary name, renamed
//            to PATH-journal and the rename made lasting (the folder flushed): a journal under
//            that name is always complete, and it is on the disk before the file changes.
//   commit   the new bytes are written with checked positioned writes, range by range, the file
//            grown where planned, and flushed.
//   finish   the journal is deleted (or kept as an undo file).
//
// A commit that fails part-way rolls the file back from its journal before it returns. A run
// killed, or a machine that stops, at any moment leaves either no journal, or an unfinished one
// under the temporary name (the file was never touched: it is deleted), or a complete one, which
// the next run rolls back before it does anything else (`recover`). Rolling back is idempotent,
// so a kill during a rollback is mended by the next one.
//
// Four flushes per change: the journal (body, table and header at once), its folder (its name),
// the file, and the folder once the journal is removed.
//
// Journal layout, version 4 (all integers little-endian; the header is HeaderLayout in the
// journal's code):
//   header, 128 bytes: "KITJRNL1", u32 version 4, u32 header size (128 and the set's name), u64
//   old size, u64 new size, u64 record count, u64 body size, u64 body checksum, 32 bytes of
//   digest of the file after the change (zero in a rollback journal; set in an undo file), u64
//   zero (the device, which earlier versions recorded), u64 the file's index (inode, file index)
//   where its file system keeps it across mounts, u64 size of the sum table, u32 flags (1: the
//   index is recorded), u32 size of the set's name, u64 checksum of the header's bytes before it
//   and of the set's name. Then the set's name: empty, or the identity of the change set the
//   journal belongs to (32 hexadecimal digits), a space and its marker's path.
//   body: records of u64 position, u64 size, then the `size` original bytes in frames, each
//   stored as it is or, where shorter, as pairs (common/engine/saved_frames.h).
//   table: one u64 sum of the new bytes of every 512-byte sector (aligned in the file) of every
//   record, in record order, zero for a sector the change does not write; all in the journal
//   before its flush. Recovery applies a journal only where every sector holds its original
//   bytes or the bytes its sum names: a block torn between its sectors by a power cut still fits.
// Versions 3 (frames, sums of 4 KiB blocks, the device and inode recorded) and 2 (the bytes as
// they are) are still read; their device is not compared.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/platform/platform.h"

namespace kit {

struct ByteRange {
  std::uint64_t position = 0;
  std::uint64_t size = 0;
  std::uint64_t end() const { return position + size; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Everything one run will write into one file, worked out before the file is touched.
struct ChangePlan {
  std::uint64_t old_size = 0;  // the file's size when it was planned
  std::uint64_t new_size = 0;  // its size after the change: old_size, or more where it grows
  // The ranges that will be written, in any order; they may touch or overlap. Ranges past
  // old_size are allowed when new_size covers them.
  std::vector<ByteRange> ranges;

  bool empty() const { return ranges.empty() && new_size == old_size; }
};

// Sorts the ranges and merges those that overlap or touch; empty ranges are dropped.
std::vector<ByteRange> normalise_ranges(std::vector<ByteRange> ranges);

// The commit writes in pieces of at most this size, and no piece crosses a multiple of it, so a
// filler can keep its work in buckets of this size.
constexpr std::uint64_t kPieceSize = std::uint64_t{1} << 20;

// Fills one piece: `bytes` arrive holding the file's bytes at `position` (zero past the old end)
// and leave holding the new ones. An error stops the commit, which then rolls the file back. A
// filler is asked for every piece within the old size twice, by prepare for the journal's sums
// and by the commit, and must give the same bytes both times; a piece wholly past the old size,
// by the commit alone.
using PieceFiller =
    std::function<std::error_code(std::uint64_t position, std::span<std::uint8_t> bytes)>;

// Where a commit takes the new bytes from: a filler that turns each piece's current bytes into
// the new ones, or the file's whole new image (its byte at a position is the file's new byte
// there, for every planned range), which the commit writes from as it stands.
struct NewBytes {
  // From a filler, or anything that can be one (a lambda).
  template <class Filler>
  requires std::is_convertible_v<Filler, PieceFiller> &&
      (!std::is_same_v<std::remove_cvref_t<Filler>, NewBytes>)
          NewBytes(Filler&& filler)  // NOLINT(google-explicit-constructor,
                                     // bugprone-forwarding-reference-overload)
      : fill(std::forward<Filler>(filler)) {}
  static NewBytes whole_image(std::span<const std::uint8_t> image) {
    NewBytes from{PieceFiller{}};
    from.image = image;
    return from;
  }
  // The same bytes as a filler, for a caller that combines several changes into one.
  PieceFiller as_filler() const;

  PieceFiller fill;
  std::span<const std::uint8_t> image;  // used when `fill` is empty
  // The filler may run on two threads at once, for different pieces: prepare makes the sums and
  // the commit fills and writes two pieces at a time, each on its own thread.
  bool fill_in_parallel = false;
};

// The journal's name for the file at `path`: "PATH-journal".
std::string journal_path(const std::string& path);
// The name a journal is written under until it is complete and flushed: "PATH-journal-new".
// Only a complete journal is ever renamed to the journal's name, so a file there without the
// kit's whole header is not the kit's, and is never deleted. Under the temporary name, a journal
// whose checksums hold is recovered as if it had its name (a crash may have lost the rename);
// any other one of the kit's is deleted.
std::string pending_journal_path(const std::string& path);

// A run's hold on one file. A run that changes a file holds an exclusive lock on it from before
// it looks for a journal until its journal is gone; a run that reads one holds a shared lock, so
// that it never reads a file while another run changes it. Taking a lock never waits: another
// run's conflicting lock is Fault::locked at once. The lock lies on a byte of the file itself
// far past its end (File::lock): no lock file appears beside the user's file, and the system
// drops the lock when the run ends, however it ends.
//
// Within one process the holds on one file are counted together: asking again for a lock this
// process holds already succeeds, and an exclusive hold asked while only shared ones are held
// changes the lock to exclusive until the last exclusive hold ends.
class FileLock {
 public:
  // Takes a hold of `kind` on the file at `path`. An empty hold and the reason when the file
  // cannot be opened; Fault::locked when another run holds a lock that conflicts.
  static std::error_code take(const std::string& path, LockKind kind, FileLock& out);

  FileLock() = default;
  ~FileLock() { release(); }
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  explicit operator bool() const { return held_ != nullptr; }
  // Whether the lock lies on the file `file` has open (and not on one since put at its path).
  bool holds(const File& file) const;
  void release();

  struct Held;  // one file's lock, shared by this process's holds on it

 private:
  std::shared_ptr<Held> held_;
  bool exclusive_ = false;
};

// Whether one of this kit's own files (a journal, an undo file on its way, a change set's marker)
// lies under `path`: `found` is false, with no error, when nothing does. Anything other than a
// plain file under the name is Fault::not_a_journal: the caller leaves it alone and stops.
std::error_code find_own_file(const std::string& path, bool& found);

// The change set a journal belongs to: its marker's path and identity (common/engine/set_marker.h).
// A set's journals are its children: once its marker says it stood they are deleted, never rolled
// back, by whoever meets them; until then they are rolled back.
struct JournalSet {
  std::string marker_path;  // empty: no set
  std::string id;           // 32 hexadecimal digits; empty for a set of an earlier version
};

// Removes the journal of the file at `path` that `set` wrote once the set stands, under either of
// its names, under the file's exclusive lock, and makes the removal last. Any other journal there
// (another run's) is left for recovery.
std::error_code remove_standing_journal(const std::string& path, const JournalSet& set);

// What `recover` found.
enum class Recovery {
  none,         // no journal: nothing to do
  incomplete,   // a journal that was never completed: the file was never touched; deleted
  rolled_back,  // a complete journal: the file is back as it was before that run; deleted
  set_stood,    // the journal of a change set that stood: the file keeps its change; deleted
};

// Looks for a journal of the file at `path` left by a run that did not end, and rolls the file
// back from it (or, for a change set's journal whose set stood, checks that the file holds the
// set's change and deletes the journal), holding the exclusive lock on the file meanwhile (taken
// here unless this process holds it): a journal counts as left by a killed run only while no other
// run holds the lock (Fault::locked otherwise: that run's journal is live and is not touched). A
// file under the journal's name that this kit did not write is Fault::not_a_journal, and a journal
// that does not fit the file (`check_journal_fits`) is Fault::journal_mismatch: both are left alone
// and the caller stops. A journal removed after the rollback whose folder could not be flushed
// gives `rolled_back` with the flush's error: the file is as it was, but the removal may not
// survive a crash (a journal that reappears then fits the file and rolls it back again to the same
// bytes).
std::error_code recover(const std::string& path, Recovery& found);

// Whether the journal or undo file at `journal_name` may be applied to the file at `path`: the
// file is the one it was written for (its index on the volume where the journal recorded one:
// inode, file index; never the device, which a remount changes), its size lies between the
// sizes before and after the change, and every saved sector holds its original bytes or its new
// ones (with `only_new`: its new ones, and the size after).
// Fault::journal_mismatch when it does not fit; Fault::not_a_journal, Fault::damaged_journal
// for a file that is not a complete journal.
std::error_code check_journal_fits(const std::string& journal_name, const std::string& path,
                                   bool only_new);
// The same for a file this run has open already (on Windows a second open of a file open for
// writing is refused).
std::error_code check_journal_fits(const std::string& journal_name, const File& file,
                                   bool only_new);

// One in-place change of one open file, between prepare and finish.
class InPlaceChange {
 public:
  // Checks that `file` still has the plan's old size, reserves the space, and writes the journal
  // with the sums of `bytes` (the new bytes the commit will write), flushed and named. On failure
  // nothing of the file has changed and no journal is left. `file` must be open for reading and
  // writing and stay open until `finish`.
  static InPlaceChange prepare(File& file, const std::string& path, ChangePlan plan,
                               const NewBytes& bytes, std::error_code& why);
  // The same for a change of the change set `set`, whose journal names it.
  static InPlaceChange prepare(File& file, const std::string& path, ChangePlan plan,
                               const NewBytes& bytes, const JournalSet& set, std::error_code& why);

  InPlaceChange();
  ~InPlaceChange();
  InPlaceChange(InPlaceChange&&) noexcept;
  InPlaceChange& operator=(InPlaceChange&&) noexcept;

  explicit operator bool() const { return state_ != nullptr; }

  // Writes every planned range with its new bytes, grows the file to the new size and flushes
  // it. A filler is run on a second thread, one piece ahead of the writes. On failure the file
  // is rolled back from the journal before this returns; `rolled_back` tells whether that worked
  // (if it did not, the journal stays for the next run to use).
  std::error_code commit(const NewBytes& bytes, bool& rolled_back);
  // Whether the commit wrote any of the file's new bytes (a commit that failed before it did
  // leaves the file as it was and removes the journal).
  bool touched() const;
  // Rolls a committed (or partly committed) change back from its journal, and deletes it.
  std::error_code roll_back();
  // Deletes the journal: the change stands. When the journal is gone but its folder could not be
  // flushed, the error comes with `removed` true: the change stands, but the removal may not
  // survive a crash (the journal would then roll the change back on the next run).
  std::error_code finish(bool& removed);
  std::error_code finish() {
    bool removed = false;
    return finish(removed);
  }
  // Keeps the journal as the undo file `undo_path` (replacing one there), with `after_digest`
  // (the digest of the file as the change left it) in its header: the change stands.
  std::error_code finish_keeping(const std::string& undo_path,
                                 const std::array<std::uint8_t, 32>& after_digest);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What an undo file holds, read back.
struct UndoInfo {
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  std::array<std::uint8_t, 32> after_digest{};
};
// Reads and checks the undo file (or journal) at `undo_path`.
std::error_code read_undo(const std::string& undo_path, UndoInfo& info);

// The original bytes an undo file (or complete journal) at `undo_path` saved, as a change for the
// engine: every saved range, filled from the saved bytes (the filler reads the undo file, which
// must stay in place while it is used). The plan's old size is the size the change left, its new
// size the original one; a change that grew the file cannot be given back this way:
// std::errc::not_supported. The slot check reads the bytes a target held before its last insert
// through it.
struct UndoPlan {
  ChangePlan plan;
  PieceFiller fill;
};
std::error_code undo_plan(const std::string& undo_path, UndoPlan& out);
// What a commit and finish came to.
struct ChangeOutcome {
  std::error_code why;       // empty: the change stands
  bool touched = false;      // the failure came once the commit had begun
  bool rolled_back = false;  // after a failed commit: the file is as it was
  bool stands = false;       // the change stands; only its journal's removal may not last
};
// The commit and finish of a change prepared already.
ChangeOutcome commit_and_finish(InPlaceChange& change, const NewBytes& bytes);
// The same with the source handed over (it is taken whatever comes): once every new byte is
// flushed it is no longer needed, and it is destroyed on a thread of its own while the journal's
// removal waits for the disk. A source that holds much memory (a string table's slots) gives it
// back meanwhile, not at the end of the run.
ChangeOutcome commit_and_finish(InPlaceChange& change, NewBytes&& bytes);

}  // namespace kit
