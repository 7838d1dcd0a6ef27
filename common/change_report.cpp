/*
 * Turns the outcomes of recovery and of an in-place change into the one-line messages a program
 * prints about a file. recover_with_report takes the file's lock before recovering, so the journal
 * recovery meets is not a live run's, and it leaves `line` empty when there is nothing to say. The
 * failure texts all begin as "PATH - REASON".
 */
#include "common/change_report.h"

namespace kit {

std::error_code recover_with_report(const std::string& path, std::string& line, FileLock& lock,
                                    LockKind kind) {
  line.clear();
  const std::string journal = journal_path(path);
  if (auto why = FileLock::take(path, kind, lock)) {
    // A failure other than another run's lock returns no error and no line: the caller's own open
    // then reports the file.
    if (why != Fault::locked) return {};
    line = path + " is being changed by another run";
    return why;
  }
  Recovery found = Recovery::none;
  const std::error_code why = recover(path, found);
  if (why == Fault::locked) {
    line = path + " is being changed by another run";
  } else if (why == Fault::journal_mismatch) {
    line = journal + " does not fit " + path +
           " (the file was replaced or changed since, or the journal is another file's): both are "
           "left as they are; to keep " +
           path + " as it is, delete " + journal + "; to roll it back, put the old " + path +
           " back first";
  } else if (why && found == Recovery::rolled_back) {
    line = path + " - Rolled back an interrupted run from " + journal + " - " + describe(why) +
           ": the journal is removed; the removal may not survive a crash";
  } else if (why) {
    line = journal + " - " + describe(why) + ": " + path + " is left as it is";
  } else if (found == Recovery::rolled_back) {
    line = path + " - Rolled back an interrupted run from " + journal;
  } else if (found == Recovery::set_stood) {
    line = path + " - Kept the change of a change set that stood; deleted its journal " + journal;
  } else if (found == Recovery::incomplete) {
    line = path + " - Deleted the unfinished journal of an interrupted run; " + path +
           " was not changed";
  }
  return why;
}

std::string change_failure_text(const std::string& path, const ChangeOutcome& outcome) {
  std::string text = io_failure_text(path, outcome.why);
  // The cases run from least to most done: nothing written, the change kept, rolled back, or else
  // the journal stays for the next run's recovery.
  if (!outcome.touched) {
    text += " - nothing changed";
  } else if (outcome.stands) {
    text += " - the change stands; the journal is removed; the removal may not survive a crash";
  } else if (outcome.rolled_back) {
    text += " - rolled back, unchanged";
  } else {
    text +=
        " - not rolled back: " + journal_path(path) + " holds its original bytes for the next run";
  }
  return text;
}

std::string io_failure_text(const std::string& path, const std::error_code& why) {
  return path + " - " + describe(why);
}

}  // namespace kit
