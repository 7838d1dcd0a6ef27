// The words every program uses about its in-place changes, so that a journal, a rollback and a
// failure read the same whichever program met them.
#pragma once

#include <string>
#include <system_error>

#include "common/engine.h"

namespace kit {

// Takes the run's hold on the file at `path` (`lock`, of `kind`: exclusive for a run that changes
// the file, shared for one that reads it) and rolls back what a killed run left of its change to
// it (see `recover`). When it rolled something back, `line` is the one line to print about it:
// "ui.bin - Rolled back an interrupted run from ui.bin-journal". On failure `line` is the message
// naming the file (and the journal, where one is the cause) and what to do, and the caller stops
// without touching the file: "ui.bin is being changed by another run". A file that cannot be
// opened is left to the caller's own open, which reports it as it always has.
[[nodiscard]] std::error_code recover_with_report(const std::string& path, std::string& line,
                                                  FileLock& lock, LockKind kind);

// The message for a change that failed: "ui.bin - No space left on device", then what became of
// the file: " - rolled back, unchanged" or, where the rollback failed too, " - not rolled back:
// ui.bin-journal holds its original bytes for the next run".
std::string change_failure_text(const std::string& path, const ChangeOutcome& outcome);

// "PATH - REASON", for a read or any other step that failed before anything changed.
std::string io_failure_text(const std::string& path, const std::error_code& why);

}  // namespace kit
