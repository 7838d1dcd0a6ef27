// The words every program uses about its in-place changes, so that a journal, a rollback and a
// failure read the same whichever program met them.
#pragma once

#include <string>
#include <system_error>

#include "common/engine/target.h"

namespace kit {

// The message for a change that failed: "ui.bin - No space left on device", then what became of
// the file: " - nothing changed", " - rolled back, unchanged" or, where the rollback failed too,
// " - not rolled back: ui.bin-journal holds its original bytes for the next run"; for a change
// that stands but whose last step may not survive a crash, what stands.
std::string change_failure_text(const std::string& path, const TargetOutcome& outcome);

// "PATH - REASON", for a read or any other step that failed before anything changed.
std::string io_failure_text(const std::string& path, const std::error_code& why);

}  // namespace kit
