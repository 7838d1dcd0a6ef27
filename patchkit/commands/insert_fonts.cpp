// patchkit insert fonts FILE [--dry-run]: brimfold's refill of the character blocks of a resource
// file's font entries, reported line by line, with a summary and an undo file.
#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "brimfold/font_insert.h"
#include "common/engine/change_report.h"
#include "common/engine/engine.h"
#include "common/platform/platform.h"
#include "common/util/numbers.h"
#include "patchkit/commands/commands.h"
#include "patchkit/commands/data_files.h"
#include "patchkit/project/front.h"
#include "patchkit/project/progress.h"

namespace patchkit {
namespace {

constexpr std::string_view kName = "insert fonts";
using Status = brimfold::FontInsertionPlan::Status;

// "ui/fonts/huge.font is 1 byte too long for its block: 21 bytes, at most 20 (4 + 16)"
std::string too_long_line(const brimfold::InsertedFont& font) {
  const std::uint64_t most = std::uint64_t{font.block.size} + 4;
  std::error_code why;
  const kit::File file = kit::File::open(font.path, kit::FileAccess::read, why);
  const std::uint64_t size = file ? file.size(why) : 0;
  if (!file || why || size <= most) {
    return font.path + " is too long for its block: at most " + plural(most, "byte", "bytes");
  }
  return font.path + " is " + plural(size - most, "byte", "bytes") +
         " too long for its block: " + plural(size, "byte", "bytes") + ", at most " +
         kit::with_thousands(most) + " (4 + " + kit::with_thousands(font.block.size) + ")";
}

// Whether the planned bytes of `block` in the image of `view` differ from the file's own.
bool block_changes(const kit::File& file, const kit::FileView& view,
                   const brimfold::CharacterBlock& block, std::error_code& why) {
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  std::vector<std::uint8_t> original(std::min<std::size_t>(kPiece, block.size));
  for (std::uint64_t done = 0; done < block.size;) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, block.size - done));
    const std::uint64_t at = std::uint64_t{block.start} + done;
    if ((why = file.read_exact(at, original.data(), count))) return true;
    if (!std::equal(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(count),
                    view.data() + at)) {
      return true;
    }
    done += count;
  }
  return false;
}

// The blocks of a plan split into those whose bytes the insert changes and those that hold the
// new bytes already; the plan keeps the changed ones alone. False, with `why`, when a block
// cannot be read.
struct SplitFonts {
  std::vector<const brimfold::InsertedFont*> changed;
  std::vector<const brimfold::InsertedFont*> unchanged;
};
bool split_by_change(const kit::File& file, const kit::FileView& view,
                     brimfold::FontInsertionPlan& plan, SplitFonts& split, std::error_code& why) {
  for (const auto& font : plan.inserted) {
    const bool changes = block_changes(file, view, font.block, why);
    if (why) return false;
    (changes ? split.changed : split.unchanged).push_back(&font);
  }
  plan.change.ranges.clear();
  for (const auto* font : split.changed) {
    plan.change.ranges.push_back({font->block.start, font->block.size});
  }
  return true;
}

}  // namespace

int run_insert_fonts(const InsertFontsOptions& options) {
  const std::string& path = options.file;
  const bool dry_run = options.dry_run;
  // A dry run reads under a shared lock and rolls nothing back (that is a write): it only says
  // that the next real run does it first.
  OpenedResourceFile opened;
  if (!open_resource_file(kName, path, dry_run ? kit::TargetUse::look : kit::TargetUse::change,
                          kit::ViewMode::private_copy, opened)) {
    return kFailed;
  }
  if (dry_run && kit::path_kind(kit::journal_path(path)) != kit::PathKind::missing) {
    return fail(kName, kit::journal_path(path) +
                           " is left from an interrupted run: a run without --dry-run rolls " +
                           path + " back first; nothing done");
  }
  std::optional<Progress> progress;
  brimfold::FontInsertionPlan plan = brimfold::plan_font_insertion(
      opened.file(), opened.view, path,
      {.make_folders = !dry_run,
       .walked = walk_progress(progress, std::string(kName) + " " + path, "entries")});
  progress.reset();
  if (plan.status == Status::not_resource_file) return fail(kName, not_resource_file(path));
  for (const auto& message : plan.messages) print_line("refused: " + message.plain);
  if (plan.status != Status::planned) return fail(kName, plan.failure + ": nothing written");
  for (const auto& font : plan.too_long) print_line("refused: " + too_long_line(font));

  // Only the blocks whose bytes change are written, kept for undo and reported as inserted.
  SplitFonts split;
  std::error_code why;
  if (!split_by_change(opened.file(), opened.view, plan, split, why)) {
    return fail(kName, kit::io_failure_text(path, why) + ": nothing written");
  }
  const std::uint64_t refused = plan.messages.size() + plan.too_long.size();
  const std::uint64_t passed_over = plan.passed_over - plan.too_long.size();
  // The line of each font data file, then the summary.
  const auto report = [&](std::string_view line_word, std::string_view count_word) {
    for (const auto* font : split.changed) print_line(font->path + " - " + std::string(line_word));
    for (const auto* font : split.unchanged) print_line(font->path + " - unchanged");
    return summary_line({{split.changed.size(), count_word},
                         {split.unchanged.size(), "unchanged"},
                         {refused, "refused"},
                         {passed_over, "passed over"}});
  };
  if (dry_run) {
    print_line(report("would be inserted", "to insert") + " (dry run: nothing written)");
    return finished(refused > 0);
  }
  const kit::TargetOutcome outcome =
      brimfold::commit_font_insertion(opened.target, plan, opened.view, path + ".undo");
  if (outcome.failed()) return fail(kName, kit::change_failure_text(path, outcome));
  print_line(report("Inserted", "inserted"));
  if (!plan.change.ranges.empty()) print_line(undo_line(path));
  return finished(refused > 0);
}

}  // namespace patchkit
