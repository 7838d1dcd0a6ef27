// The words every program uses about its in-place changes, so that a journal, a rollback and a
// failure read the same whichever program met them.
#pragma once

#include <string>
#include <system_error>

#include "common/engine.h"

namespace kit {

// Rolls back what a killed run left of its change to the file at `path` (see `recover`). When it
// rolled something back, `line` is the one line to print about it:
// "ui.bin - Rolled back an interrupted run from ui.bin-journal". On failure `line` is the message
// naming the journal and the reason, and the caller stops without touching the file.
std::error_code recover_with_report(const std::string& path, std::string& line);

// The message for a change that failed: "ui.bin - No space left on device", then what became of
// the file: " - rolled back, unchanged" or, where the rollback failed too, " - not rolled back:
// ui.bin-journal holds its original bytes for the next run".
std::string change_failure_text(const std::string& path, const ChangeOutcome& outcome);

// "PATH - REASON", for a read or any other step that failed before anything changed.
std::string io_failure_text(const std::string& path, const std::error_code& why);

}  // namespace kit
