// The few things `insert textures` and `extract textures` say and decide as every insert and
// extract of patchkit does: the closing summary line, the exit code a run ends with, and the
// words for an output kept because it differs. Kept in this one block so that the shared
// versions of the insert and extract commands can take its place.
#pragma once

#include <cstdint>
#include <string>

#include "patchkit/commands.h"

namespace patchkit::textures_front {

// "12 inserted, 2 refused, 3 passed over" (or "extracted", ...).
inline std::string summary_line(std::uint64_t done, const char* done_word, std::uint64_t refused,
                                std::uint64_t passed_over) {
  return std::to_string(done) + " " + done_word + ", " + std::to_string(refused) + " refused, " +
         std::to_string(passed_over) + " passed over";
}

// 2 when the run failed (whatever else happened), 1 when it finished with warnings (anything
// refused, kept or noted), 0 when it finished clean.
inline int exit_code(bool failed, bool warnings) {
  return failed ? kFailed : warnings ? kWarnings : kClean;
}

// "ui.txt differs from what would be written: kept; --force replaces it"
inline std::string kept_text(const std::string& path) {
  return path + " differs from what would be written: kept; --force replaces it";
}

}  // namespace patchkit::textures_front
