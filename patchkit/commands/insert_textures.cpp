// patchkit insert textures MASK... [--dry-run]: what texinsert does, through its planner and its
// walk over data files, with pictures a person edits: the DDS file is found whatever the case of
// its name, one that holds another format or size is refused by name, and a PNG beside it is
// encoded to DXT3 (only the blocks whose pixels changed). Every file keeps its run's journal as
// FILE.undo.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine/change_report.h"
#include "common/engine/engine.h"
#include "common/engine/target.h"
#include "common/platform/platform.h"
#include "patchkit/commands/commands.h"
#include "patchkit/commands/data_files.h"
#include "patchkit/commands/picture_files.h"
#include "patchkit/project/front.h"
#include "patchkit/project/progress.h"
#include "texinsert/file_visit.h"
#include "texinsert/insertion_plan.h"
#include "texinsert/record_walk.h"

namespace patchkit {
namespace {

constexpr std::string_view kName = "insert textures";

struct Totals {
  std::uint64_t inserted = 0;
  std::uint64_t refused = 0;
  std::uint64_t passed_over = 0;
  bool warnings = false;
  bool failed = false;
};

texinsert::Visit fail(Totals& totals, const std::string& message) {
  kit::console_print("%s\n", message.c_str());
  totals.failed = true;
  return texinsert::Visit::stop;
}

// Before the plan, under the file's lock: a dry run refuses a journal a killed run left (it
// writes nothing, a rollback neither: the plan would not be the run's); a run that writes rolls
// it back. Empty when the run goes on, otherwise why not.
std::string open_data_file(const kit::FoundFile& entry, const InsertTexturesOptions& options,
                           kit::Target& target) {
  const kit::Target::Opening opening =
      target.open(entry.path, options.dry_run ? kit::TargetUse::look : kit::TargetUse::change);
  if (opening.stopped()) return opening.line;
  if (!opening.line.empty()) kit::console_print("%s\n", opening.line.c_str());
  if (opening.cannot_open())
    return kit::io_failure_text(entry.path, opening.why) + ": cannot open it";
  if (options.dry_run && kit::path_kind(kit::journal_path(entry.path)) != kit::PathKind::missing) {
    return entry.path + " - " + kit::journal_path(entry.path) +
           " is left from an interrupted run: a run without --dry-run " +
           "rolls it back first; nothing planned";
  }
  return {};
}

// The insertions into the data file `entry`, planned over `view` with the pictures of `source`.
// The pages of `view` the walk leaves behind are let go, but for those it wrote; those of `ahead`
// as the second thread has searched them: a large file is not held whole.
texinsert::InsertionPlan plan_file(const kit::FoundFile& entry, kit::FileView& view,
                                   kit::FileView& ahead, const std::string& base,
                                   PictureFiles& source) {
  std::optional<Progress> progress;
  progress.emplace("insert textures " + entry.path, view.size(), "bytes");
  kit::PassedPages pages(view);
  WritesKept kept(source, pages, view.data());
  texinsert::InsertionPlan plan = texinsert::plan_insertions(
      view.data(), view.size(), base, kept,
      {.on_refusal = {},
       .original = ahead.data(),
       .image_view = nullptr,
       .part_searched =
           [&ahead](std::size_t part) {
             ahead.trim(part * texinsert::RecordWalk::kPartSize, texinsert::RecordWalk::kPartSize);
           },
       .walked =
           [&progress, &pages](std::uint64_t position) {
             progress->advance(position);
             pages.reached(position);
           }});
  pages.reached(view.size());
  return plan;
}

// The line of each record (and its warnings), and the totals.
void report_records(const kit::FoundFile& entry, const texinsert::InsertionPlan& plan,
                    const PictureFiles& source, const InsertTexturesOptions& options,
                    Totals& totals) {
  const char* done = options.dry_run ? "would be inserted" : "Inserted";
  for (std::size_t i = 0; i < plan.records.size(); ++i) {
    const texinsert::PlannedRecord& planned = plan.records[i];
    const Found& found = source.found()[i];
    for (const std::string& warning : found.warnings) {
      kit::console_print("warning: %s\n", warning.c_str());
      totals.warnings = true;
    }
    if (planned.inserted) {
      kit::console_print("%s - %s\n", found.used.c_str(), done);
    } else {
      kit::console_print("refused: %s\n", planned.message.c_str());
    }
  }
  if (!options.dry_run && plan.inserted > 0) print_line(undo_line(entry.path));
  totals.inserted += plan.inserted;
  totals.refused += plan.refused;
  totals.passed_over += plan.passed_over;
}

texinsert::Visit insert_into(const kit::FoundFile& entry, const InsertTexturesOptions& options,
                             Totals& totals) {
  kit::Target target;
  if (auto problem = open_data_file(entry, options, target); !problem.empty()) {
    return fail(totals, problem);
  }
  const kit::File& file = target.file();
  std::error_code why;
  kit::FileView view = kit::FileView::map(file, kit::ViewMode::private_copy, why);
  if (!view) {
    // An empty file has no records, and texinsert makes no folders for it.
    if (file.size() == 0) return texinsert::Visit::next;
    return fail(totals, kit::io_failure_text(entry.path, why));
  }
  const std::string base = texinsert::base_name(entry.name);
  if (!options.dry_run) {
    kit::create_output_folders(texinsert::texture_folders(base));
  }

  kit::FileView ahead = texinsert::read_ahead_view(file, view);
  PictureFiles source(file, view.data(), view.size());
  const texinsert::InsertionPlan plan = plan_file(entry, view, ahead, base, source);
  if (const std::error_code fault = texinsert::changed_under(file, view, ahead)) {
    return fail(totals, kit::io_failure_text(entry.path, fault));
  }
  if (!plan.failure.empty())
    return fail(totals, plan.failure + " - nothing of " + entry.path + " changed");

  if (!options.dry_run && plan.inserted > 0) {
    const kit::TargetOutcome outcome = target.change(
        plan.change, texinsert::image_bytes({view.data(), view.size()}), entry.path + ".undo");
    if (outcome.failed()) return fail(totals, kit::change_failure_text(entry.path, outcome));
  }
  report_records(entry, plan, source, options, totals);
  return texinsert::Visit::next;
}

}  // namespace

int run_insert_textures(const InsertTexturesOptions& options) {
  Totals totals;
  if (!visit_masks(kName, options.masks, [&](const kit::FoundFile& entry) {
        return insert_into(entry, options, totals);
      })) {
    totals.failed = true;
  }
  kit::console_print(
      "%s%s\n",
      summary_line({{totals.inserted, options.dry_run ? "would be inserted" : "inserted"},
                    {totals.refused, "refused"},
                    {totals.passed_over, "passed over"}})
          .c_str(),
      options.dry_run ? " (dry run: nothing written)" : "");
  return totals.failed ? kFailed : finished(totals.warnings || totals.refused > 0);
}

}  // namespace patchkit
