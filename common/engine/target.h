// A run's hold on one data file, from its open to its change: the one order every program takes
// the steps in, so that none of them orders them by hand.
//
//   open     the lock (exclusive to change the file, shared to read it or for a dry run), taken
//            before anything else; any failure of the lock other than another run's stops the
//            run, named. Then what a killed run left of its change is rolled back (not for a dry
//            run, which writes nothing), the file opened, and the path, the locked file and the
//            open handle checked to be one file.
//   plan     the caller's, over `file()`.
//   change   the path checked again to name the open file (a file moved aside and another put
//            at its name while the run planned is never written), then prepare, commit and
//            finish through the engine, the journal deleted or kept as an undo file. The outcome
//            says what the file holds.
//
//   kit::Target target;
//   const kit::Target::Opening opening = target.open(path, kit::TargetUse::change);
//   if (opening.stopped()) ... opening.line ...          // another run, a lock error, moved
//   if (opening.cannot_open()) ... opening.why ...       // the caller's own "cannot open"
//   if (!opening.line.empty()) ... print the rollback line ...
//   ... plan over target.file() ...
//   const kit::TargetOutcome outcome = target.change(plan, bytes, undo_path);
//   if (outcome.failed()) ... kit::change_failure_text(path, outcome) ...
#pragma once

#include <string>
#include <system_error>

#include "common/engine/engine.h"
#include "common/platform/platform.h"

namespace kit {

// What a run does with a file.
enum class TargetUse {
  read,    // reads it: shared lock, a killed run's change rolled back first
  look,    // a dry run: shared lock, nothing rolled back (a journal found is the caller's to name)
  change,  // changes it: exclusive lock, a killed run's change rolled back first, opened for
           // reading and writing
};

// What the file holds once a change is over.
enum class Holds {
  before,  // its bytes as they were: nothing was written, or everything written was rolled back
  after,   // the new bytes: the change stands
  part,    // some new bytes: the rollback failed, the journal holds the original bytes for the
           // next run
};

struct [[nodiscard]] TargetOutcome {
  std::error_code why;  // empty: the change stands and every step of it lasts
  Holds holds = Holds::before;
  bool touched = false;   // the commit had begun writing (why: rolled back, not "nothing changed")
  std::string undo_path;  // after: the undo file the journal was kept as
  bool failed() const { return static_cast<bool>(why); }
};

class Target {
 public:
  // What `open` found.
  struct Opening {
    std::error_code why;  // empty: the file is open and locked
    // A stop (another run holds the file, its lock failed, a journal could not be used, the file
    // was moved): the message naming the file. Otherwise the rollback line, if any: "ui.bin -
    // Rolled back an interrupted run from ui.bin-journal".
    std::string line;
    bool open_failed = false;  // the file could not be opened (missing, no access...)
    bool stopped() const { return why && !open_failed; }
    bool cannot_open() const { return open_failed; }
  };

  Target() = default;
  Target(Target&&) noexcept = default;
  Target& operator=(Target&&) noexcept = default;
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // Locks, recovers, opens and checks the file at `path` for `use` (see above). A file that
  // cannot be opened is `cannot_open` with the system's reason, for the caller to report in its
  // own words.
  [[nodiscard]] Opening open(const std::string& path, TargetUse use);

  File& file() { return file_; }
  const File& file() const { return file_; }
  const std::string& path() const { return path_; }
  explicit operator bool() const { return static_cast<bool>(file_); }

  // Fault::file_moved when the path no longer names the open, locked file.
  [[nodiscard]] std::error_code still_in_place() const;

  // Prepares, commits and finishes `plan` with `bytes`: the journal is deleted, or kept as the
  // undo file `undo_path` (with the digest of the file as the change left it). An empty plan
  // writes nothing and keeps no undo file.
  TargetOutcome change(ChangePlan plan, const NewBytes& bytes, const std::string& undo_path = {});
  // The same, the journal deleted, with the source handed over: it goes as soon as the file's new
  // bytes are flushed (a source that holds much memory gives it back while the journal is
  // removed).
  TargetOutcome change(ChangePlan plan, NewBytes&& bytes);

  // Closes the file, saying whether the system reported an error; the lock goes with the handle.
  [[nodiscard]] std::error_code close();

 private:
  // The plan's change prepared; none for an empty plan (the outcome then stands) or a failure
  // (the outcome says which).
  InPlaceChange prepare(ChangePlan plan, const NewBytes& bytes, TargetOutcome& outcome);
  // Drops a prepared change whose file is no longer at its path (the outcome says so): true then.
  bool abandoned_if_moved(InPlaceChange& prepared, TargetOutcome& outcome);
  TargetOutcome commit_keeping(InPlaceChange& prepared, const NewBytes& bytes,
                               const std::string& undo_path);

  std::string path_;
  FileLock lock_;
  File file_;
};

}  // namespace kit
