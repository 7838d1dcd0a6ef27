#include "common/engine/target.h"

#include <utility>

#include "common/engine/change_report.h"
#include "common/platform/sha256.h"

namespace kit {
namespace {

// The line about what `recover` did, or the message that stops the run when it failed.
std::string recovery_line(const std::string& path, const std::error_code& why, Recovery found) {
  const std::string journal = journal_path(path);
  if (why == Fault::locked) return path + " is being changed by another run";
  if (why == Fault::journal_mismatch) {
    return journal + " does not fit " + path +
           " (the file was replaced or changed since, or the journal is another file's): both are "
           "left as they are; to keep " +
           path + " as it is, delete " + journal + "; to roll it back, put the old " + path +
           " back first";
  }
  if (why && found == Recovery::rolled_back) {
    return path + " - Rolled back an interrupted run from " + journal + " - " + describe(why) +
           ": the journal is removed; the removal may not survive a crash";
  }
  if (why) return journal + " - " + describe(why) + ": " + path + " is left as it is";
  if (found == Recovery::rolled_back)
    return path + " - Rolled back an interrupted run from " + journal;
  if (found == Recovery::set_stood) {
    return path + " - Kept the change of a change set that stood; deleted its journal " + journal;
  }
  if (found == Recovery::incomplete) {
    return path + " - Deleted the unfinished journal of an interrupted run; " + path +
           " was not changed";
  }
  return {};
}

// The engine's outcome in the handle's words.
TargetOutcome told(const ChangeOutcome& done) {
  TargetOutcome outcome;
  outcome.why = done.why;
  outcome.touched = done.touched;
  if (!done.why || done.stands) {
    outcome.holds = Holds::after;
  } else if (done.touched && !done.rolled_back) {
    outcome.holds = Holds::part;
  }
  return outcome;
}

Target::Opening stop(std::error_code why, std::string line) {
  return {why, std::move(line), false};
}

}  // namespace

Target::Opening Target::open(const std::string& path, TargetUse use) {
  path_ = path;
  file_.close();
  const LockKind kind = use == TargetUse::change ? LockKind::exclusive : LockKind::shared;
  if (std::error_code why = FileLock::take(path, kind, lock_)) {
    if (why == Fault::locked) return stop(why, recovery_line(path, why, Recovery::none));
    // The lock's own open failed: the caller's open says so in its words. Where the file opens,
    // the lock itself failed (no locks left, a file system without them): reading on would read
    // a file a live run may be changing, and recovery could not tell a killed run's journal from
    // a live one's.
    std::error_code open_why;
    if (!File::open_for_lock(path, open_why)) return {open_why, {}, true};
    return stop(why, io_failure_text(path, why) + " - the file cannot be locked; nothing done");
  }
  std::string line;
  if (use != TargetUse::look) {
    Recovery found = Recovery::none;
    const std::error_code why = recover(path, found);
    line = recovery_line(path, why, found);
    if (why) return stop(why, std::move(line));
  }
  std::error_code why;
  file_ =
      File::open(path, use == TargetUse::change ? FileAccess::read_write : FileAccess::read, why);
  if (!file_) return {why, std::move(line), true};
  if ((why = still_in_place())) {
    file_.close();
    return stop(why, io_failure_text(path, why));
  }
  return {{}, std::move(line), false};
}

std::error_code Target::still_in_place() const {
  if (names_file(path_, file_) && lock_.holds(file_)) return {};
  return make_error_code(Fault::file_moved);
}

TargetOutcome Target::change(ChangePlan plan, const NewBytes& bytes, const std::string& undo_path) {
  TargetOutcome outcome;
  InPlaceChange prepared = prepare(std::move(plan), bytes, outcome);
  if (!prepared) return outcome;
  return commit_keeping(prepared, bytes, undo_path);
}

TargetOutcome Target::change(ChangePlan plan, NewBytes&& bytes) {
  TargetOutcome outcome;
  InPlaceChange prepared = prepare(std::move(plan), bytes, outcome);
  if (!prepared || abandoned_if_moved(prepared, outcome)) return outcome;
  return told(commit_and_finish(prepared, std::move(bytes)));
}

// Checked before the journal is written too, so that none is written beside another file.
InPlaceChange Target::prepare(ChangePlan plan, const NewBytes& bytes, TargetOutcome& outcome) {
  plan.ranges = normalise_ranges(std::move(plan.ranges));
  if (plan.ranges.empty() && plan.new_size <= plan.old_size) return {};
  if ((outcome.why = still_in_place())) return {};
  return InPlaceChange::prepare(file_, path_, std::move(plan), bytes, outcome.why);
}

bool Target::abandoned_if_moved(InPlaceChange& prepared, TargetOutcome& outcome) {
  if (!(outcome.why = still_in_place())) return false;
  // Nothing of the file was written: the journal goes, and the file moved aside keeps its bytes.
  // A journal that stays is refused by the next run for the file now at the path, naming both.
  static_cast<void>(prepared.finish());
  return true;
}

TargetOutcome Target::commit_keeping(InPlaceChange& prepared, const NewBytes& bytes,
                                     const std::string& undo_path) {
  TargetOutcome outcome;
  if (abandoned_if_moved(prepared, outcome)) return outcome;
  if (undo_path.empty()) return told(commit_and_finish(prepared, bytes));
  outcome.touched = true;
  bool rolled_back = false;
  if ((outcome.why = prepared.commit(bytes, rolled_back))) {
    outcome.touched = prepared.touched();
    outcome.holds = rolled_back || !outcome.touched ? Holds::before : Holds::part;
    return outcome;
  }
  outcome.holds = Holds::after;
  outcome.undo_path = undo_path;
  Sha256Digest after{};
  outcome.why = sha256_file(file_, after);
  if (!outcome.why) outcome.why = prepared.finish_keeping(undo_path, after);
  // Kept, but for the folder's flush: the journal has its undo name and no journal is left to
  // roll back from; the change stands.
  if (!outcome.why || (path_kind(journal_path(path_)) == PathKind::missing &&
                       path_kind(undo_path) == PathKind::file)) {
    return outcome;
  }
  // An undo file that could not be kept: the change is undone, so the failure says what is there.
  outcome.undo_path.clear();
  outcome.holds = prepared.roll_back() ? Holds::part : Holds::before;
  return outcome;
}

std::error_code Target::close() {
  const std::error_code why = file_.close_checked();
  // Where the lock is a handle of its own (Windows), the file stays open until it goes too.
  lock_.release();
  return why;
}

}  // namespace kit
