// patchkit insert fonts FILE [--dry-run]: brimfold's refill of the character blocks of a resource
// file's font entries, reported line by line, with a summary and an undo file.
#include <memory>
#include <string>
#include <system_error>

#include "brimfold/font_insert.h"
#include "common/change_report.h"
#include "common/engine.h"
#include "common/platform.h"
#include "patchkit/commands.h"
#include "patchkit/data_files.h"
#include "patchkit/front.h"

namespace patchkit {
namespace {

// The name that every failure line of this subcommand carries; it is passed to fail and
// recover_first.
constexpr std::string_view kName = "insert fonts";
using Status = brimfold::FontInsertionPlan::Status;

struct InsertFontsOptions {
  std::string file;
  bool dry_run = false;
};

// The order matters: a dry run refuses a leftover journal, while a real run recovers under an
// exclusive lock before opening the file. The font refill is then planned and its messages
// printed, and the run either stops with the would-be lines or commits with an undo file.
int run_insert_fonts(const InsertFontsOptions& options) {
  const std::string& path = options.file;
  const bool dry_run = options.dry_run;
  // A dry run never takes the lock or rolls back, so a leftover journal would make its plan differ
  // from what the real run writes; it refuses instead.
  if (dry_run) {
    // Rolling back is a write: a dry run only says that the next real run does it first.
    const std::string journal = kit::journal_path(path);
    if (kit::path_kind(journal) != kit::PathKind::missing) {
      return fail(kName, journal +
                             " is left from an interrupted run: a run without --dry-run "
                             "rolls " +
                             path + " back first; nothing done");
    }
  }
  // Declared outside the condition so that the lock, when taken, lasts until the function returns,
  // across both the plan and the commit.
  kit::FileLock lock;
  if (!dry_run && !recover_first(kName, path, lock, kit::LockKind::exclusive)) {
    return kFailed;
  }

  OpenedResourceFile opened;
  if (!open_resource_file(kName, path,
                          dry_run ? kit::FileAccess::read : kit::FileAccess::read_write,
                          kit::ViewMode::private_copy, opened)) {
    return kFailed;
  }
  kit::File& file = opened.file;
  const kit::FileView& view = opened.view;

  // Folder creation is turned off on a dry run, so that nothing at all is made on disk.
  const brimfold::FontInsertionPlan plan =
      brimfold::plan_font_insertion(file, view, path, {.make_folders = !dry_run});
  // The messages are printed before the status is checked, so a plan that fails still shows what
  // it found.
  for (const auto& message : plan.messages) print_line(message_line(message.text, message.caption));
  switch (plan.status) {
    case Status::planned:
      break;
    case Status::not_resource_file:
      return fail(kName, not_resource_file(path));
    default:
      return fail(kName, plan.failure + ": nothing written");
  }
  // Each planner message counts as one refused line, and any refusal makes finished report
  // warnings.
  const auto refused = plan.messages.size();
  if (dry_run) {
    for (const auto& font : plan.inserted) print_line(font.path + " - would be inserted");
    print_line(summary_line({{plan.inserted.size(), "to insert"},
                             {refused, "refused"},
                             {plan.passed_over, "passed over"}}) +
               " (dry run: nothing written)");
    return finished(refused > 0);
  }

  const std::string undo_path = path + ".undo";
  const kit::ChangeOutcome outcome =
      brimfold::commit_font_insertion(file, path, plan, view, undo_path);
  if (outcome.why) return fail(kName, kit::change_failure_text(path, outcome));
  for (const auto& font : plan.inserted) print_line(font.path + " - Inserted");
  print_line(summary_line({{plan.inserted.size(), "inserted"},
                           {refused, "refused"},
                           {plan.passed_over, "passed over"}}));
  // The undo line is printed only when the plan changed something.
  if (!plan.change.empty()) {
    print_line(undo_path + " holds the original bytes: `patchkit undo " + path + "` restores them");
  }
  return finished(refused > 0);
}

}  // namespace

Command add_insert_fonts_command(CLI::App& insert) {
  // The options are shared so they outlive this function: CLI11 fills them when it parses, and the
  // returned callback reads them when the command runs.
  auto options = std::make_shared<InsertFontsOptions>();
  CLI::App* fonts = insert.add_subcommand(
      "fonts",
      "Refills the character blocks of the font entries of the resource file FILE from the font "
      "data files BASE/NAME.font, as brimfold does (BASE: FILE's path up to the first dot of its "
      "name)");
  fonts->add_option("FILE", options->file, "the resource file")->required();
  fonts->add_flag("--dry-run", options->dry_run, kDryRunHelp);
  fonts->footer(std::string(kInsertUndoNote) + "\n" + kExitCodesHelp);
  return {fonts, [options] { return run_insert_fonts(*options); }};
}

}  // namespace patchkit
