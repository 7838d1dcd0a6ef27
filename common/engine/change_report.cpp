/*
 * Builds failure messages for in-place changes: the path and reason, then a tail chosen from the
 * outcome saying whether the file was untouched, rolled back, left to its journal, or changed with
 * a last step that may not survive a crash.
 */
#include "common/engine/change_report.h"

namespace kit {

std::string change_failure_text(const std::string& path, const TargetOutcome& outcome) {
  std::string text = io_failure_text(path, outcome.why);
  if (!outcome.touched) {
    text += " - nothing changed";
  } else if (outcome.holds == Holds::after && !outcome.undo_path.empty()) {
    text += " - the change stands; " + outcome.undo_path + " keeps what " + path +
            " held before; its name may not survive a crash";
  } else if (outcome.holds == Holds::after) {
    // Reached only when no undo path was given, so the journal is deleted rather than kept.
    text += " - the change stands; the journal is removed; the removal may not survive a crash";
  } else if (outcome.holds == Holds::before) {
    text += " - rolled back, unchanged";
  } else {
    // Any other Holds value: the rollback failed, so the journal keeps the original bytes.
    text +=
        " - not rolled back: " + journal_path(path) + " holds its original bytes for the next run";
  }
  return text;
}

std::string io_failure_text(const std::string& path, const std::error_code& why) {
  return path + " - " + describe(why);
}

}  // namespace kit
