/*
 * Gives the shared wording and output of patchkit's subcommands: a guess for a mistyped word,
 * summary and count phrases, the kept, undo and message lines, and failure lines. Lines for people
 * go to standard output through print_line. Failures that stop a run go to standard error through
 * fail. Both call Progress::wipe_current before writing. open_target turns the outcome of
 * kit::Target::open into a printed line, a failure, or a reason left for the caller.
 */
#include "patchkit/project/front.h"

#include <algorithm>
#include <cstdio>

#include "common/engine/change_report.h"
#include "common/platform/platform.h"
#include "patchkit/project/progress.h"
#include "sorvane/table_check.h"

namespace patchkit {

namespace {

// The optimal string alignment distance: edits, an adjacent swap counting as one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Cell [i][j] holds the distance between the first i characters of a and the first j of b; row
  // and column 0 are the cost of inserting or deleting every character.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // Two neighbouring characters swapped: "extarct" to "extract" costs 1 here, where plain
      // edits would need 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> nearest_word(std::string_view word,
                                        const std::vector<std::string>& candidates) {
  // Counts only the characters after leading dashes: "--fo" has 2. The distance below still
  // compares the whole word, dashes included.
  const std::size_t letters = word.size() - std::min(word.find_first_not_of('-'), word.size());
  // One letter is as near to every other as to the one meant.
  if (letters < 2) return std::nullopt;
  // Under 4 letters one edit is allowed, otherwise two. best starts one past that, so a farther
  // candidate is never taken, and on a tie the first candidate found stays.
  const std::size_t allowed = letters < 4 ? 1 : 2;
  std::optional<std::string> nearest;
  std::size_t best = allowed + 1;
  for (const std::string& candidate : candidates) {
    const std::size_t distance = edit_distance(word, candidate);
    if (distance < best) {
      best = distance;
      nearest = candidate;
    }
  }
  if (nearest) return nearest;
  // A beginning of one name alone: "ext" for "extract".
  for (const std::string& candidate : candidates) {
    // Reached only when no candidate is near enough: "ext" is 4 edits from "extract" but begins
    // it.
    if (!candidate.starts_with(word)) continue;
    // A second candidate that the word also begins makes the guess ambiguous, so none is given.
    if (nearest) return std::nullopt;
    nearest = candidate;
  }
  return nearest;
}

std::string summary_line(std::initializer_list<std::pair<std::uint64_t, std::string_view>> counts) {
  std::string line;
  for (const auto& [count, word] : counts) {
    // An empty list gives an empty line.
    if (!line.empty()) line += ", ";
    line += std::to_string(count);
    line += ' ';
    line += word;
  }
  return line;
}

std::string plural(std::uint64_t count, std::string_view one, std::string_view many) {
  // Only a count of exactly 1 takes the singular; 0 takes the plural.
  return sorvane::with_thousands(count) + " " + std::string(count == 1 ? one : many);
}

int finished(bool any_warning) {
  return any_warning ? kWarnings : kClean;
}

std::string kept_line(const std::string& path) {
  return path + " differs from what would be written: kept; --force replaces it";
}

std::string undo_line(const std::string& path) {
  return path + ".undo keeps what " + path + " held before: patchkit undo " + path +
         " puts it back";
}

std::string message_line(std::string_view text, std::string_view caption) {
  // A caption that is empty or just "Error" adds nothing, so only the text is kept.
  if (caption.empty() || caption == "Error") return std::string(text);
  std::string line(caption);
  line += ": ";
  line += text;
  return line;
}

void print_line(const std::string& line) {
  Progress::wipe_current();
  kit::console_print("%s\n", line.c_str());
}

std::string failure_line(std::string_view subcommand, std::string_view text) {
  std::string line = "patchkit: ";
  line += subcommand;
  line += ": ";
  line += text;
  return line;
}

int fail(std::string_view subcommand, const std::string& text) {
  // Only orders the lines already printed before this one; a failed flush changes nothing here.
  static_cast<void>(std::fflush(stdout));
  Progress::wipe_current();
  // The line and its newline go out in one write.
  const std::string line = failure_line(subcommand, text) + '\n';
  static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
  static_cast<void>(std::fflush(stderr));
  return kFailed;
}

int report_failure(std::string_view subcommand, const std::string& text) {
  // Same words as fail, but on standard output among the report's other lines.
  print_line(failure_line(subcommand, text));
  return kFailed;
}

std::optional<std::string> open_target(std::string_view subcommand, const std::string& path,
                                       kit::Target& target, kit::TargetUse use,
                                       std::error_code& cannot_open) {
  const kit::Target::Opening opening = target.open(path, use);
  // A stop: the failure goes to standard error, and nullopt tells the caller to end the run.
  if (opening.stopped()) {
    fail(subcommand, opening.line);
    return std::nullopt;
  }
  if (!opening.line.empty()) print_line(opening.line);
  // Cleared when the file opened, so a reason already held in the caller's variable does not
  // survive.
  cannot_open = opening.cannot_open() ? opening.why : std::error_code();
  return opening.line;
}

}  // namespace patchkit
