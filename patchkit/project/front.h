// What every subcommand of patchkit says the same way: the closing summary line, the exit code
// rule, the line for an output kept unless --force, the lines for people that replace the classic
// programs' message boxes, the failure lines and the rollback of a cut-short run before a new one.
// What the command line itself says (--help, a mistyped command line) is in
// patchkit/commands/command_line.cpp.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/engine/engine.h"
#include "common/engine/target.h"
#include "patchkit/project/command.h"

namespace patchkit {

// The candidate nearest to a mistyped `word` (a command or option name), if one is near enough to
// be what was meant: a typo or two away, or the only candidate it begins.
[[nodiscard]] std::optional<std::string> nearest_word(std::string_view word,
                                                      const std::vector<std::string>& candidates);

// The closing summary: the counts with their words, "4 inserted, 1 refused, 2 passed over".
std::string summary_line(std::initializer_list<std::pair<std::uint64_t, std::string_view>> counts);

// A count with its noun: "1 line", "1,024 lines".
std::string plural(std::uint64_t count, std::string_view one, std::string_view many);

// The exit code of a run that got as far as its summary: kWarnings when anything was refused,
// kept or warned about, otherwise kClean. A run that failed as a whole returns kFailed itself.
int finished(bool any_warning);

// "fonts/ui/big.font differs from what would be written: kept; --force replaces it"
std::string kept_line(const std::string& path);

// The line of an insert that kept an undo file for `path`: "ui.bin.undo keeps what ui.bin held
// before: patchkit undo ui.bin puts it back".
std::string undo_line(const std::string& path);

// A classic program's message box as one line for people: "TEXT", or "CAPTION: TEXT" where the
// caption says more than "Error" (a path, a title).
std::string message_line(std::string_view text, std::string_view caption);

// Prints one line on standard output.
void print_line(const std::string& line);
// The line of a failure: "patchkit: SUBCOMMAND: TEXT".
std::string failure_line(std::string_view subcommand, std::string_view text);
// Prints the failure line on standard error and gives kFailed.
int fail(std::string_view subcommand, const std::string& text);
// Prints the failure line on standard output, as a line of the run's report, and gives kFailed.
int report_failure(std::string_view subcommand, const std::string& text);

// Opens `path` through `target` for `use` (kit::Target::open: locked, rolled back from what a run
// cut short left of its change, checked to be the file at the path) and prints the rollback line.
// Gives that line (empty when nothing was rolled back), or nothing, having said why ("patchkit
// SUBCOMMAND: ..."), when the run stops there. A file that cannot be opened is no stop here:
// `target` stays closed and `cannot_open` gets the reason, for the caller's own words.
[[nodiscard]] std::optional<std::string> open_target(std::string_view subcommand,
                                                     const std::string& path, kit::Target& target,
                                                     kit::TargetUse use,
                                                     std::error_code& cannot_open);

}  // namespace patchkit
