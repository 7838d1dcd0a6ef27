// The few words the insert and extract subcommands share: the exit-code rule, the closing
// summary line and the text for an output kept unless --force. Kept in this one place so that
// every subcommand says them alike.
#pragma once

#include <string>

#include "common/platform.h"
#include "patchkit/commands.h"

namespace patchkit::front {

// 2 when the run failed or was refused (nothing written), 1 when it was done with warnings,
// 0 otherwise.
inline int exit_code(bool failed, bool warnings) {
  return failed ? kFailed : warnings ? kWarnings : kClean;
}

// The closing line of a run: "1,204 lines: 1,190 inserted, 9 cut, 3 skipped; 0 bytes of growth".
inline void print_summary(const std::string& line) {
  kit::console_print("%s\n", line.c_str());
}

// An output that holds something other than what the run would write: the person's edits stay.
inline std::string kept_text(const std::string& path) {
  return path + " differs from what would be written: kept; --force replaces it";
}

}  // namespace patchkit::front
