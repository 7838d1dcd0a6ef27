// brimfold: refills the character blocks of a resource file's font entries from font data files
// in a folder tree named after the resource file and the entries.
#include <string>
#include <system_error>

#include "brimfold/font_insert.h"
#include "brimfold/font_run.h"
#include "common/engine/change_report.h"
#include "common/platform/platform.h"

using brimfold::fail;
using brimfold::kCannotMap;
using brimfold::kNotFound;
using brimfold::kSuccess;
using kit::console_print;
using kit::show_message;
using Status = brimfold::FontInsertionPlan::Status;

int main(int argc, char** argv) {
  console_print("%s\n%s\n", "Inserter of DATA", "  Usage - Brimfold <File> ");
  // Without a file name the run prints only the banner and ends with kBadArguments.
  if (argc < 2) return brimfold::kBadArguments;
  const std::string file_path = argv[1];

  kit::Target target;
  // The file is opened for change here, so the commit later writes through this same target; a
  // non-empty line from an opening that went on is only printed.
  const kit::Target::Opening opening = target.open(file_path, kit::TargetUse::change);
  if (opening.stopped()) return fail(opening.line, kNotFound);
  if (!opening.line.empty()) console_print("%s\n", opening.line.c_str());
  if (opening.cannot_open()) return fail(file_path + " - Cannot open!", kNotFound);
  const kit::File& file = target.file();
  std::error_code why;
  const std::uint64_t size = file.size(why);
  if (why) return fail(kit::io_failure_text(file_path, why), kNotFound);
  // A file under 4 bytes cannot hold the "daeh" tag, so it ends as success, as the
  // not_resource_file status does.
  if (size < 4) return kSuccess;
  const kit::FileView view = kit::FileView::map(file, kit::ViewMode::private_copy, why);
  if (!view) return fail("Memory Luck!", kCannotMap);

  const brimfold::FontInsertionPlan plan = brimfold::plan_font_insertion(file, view, file_path);
  // Messages of refused entries are shown before the status is looked at, so they appear even when
  // the walk stopped on a failure.
  for (const auto& message : plan.messages) show_message(message.text, message.caption);
  if (plan.status == Status::not_resource_file) return kSuccess;
  if (plan.status == Status::index_out_of_file)
    return fail(plan.failure, brimfold::kBadHeaderOrIndex);
  if (plan.status != Status::planned) return fail(plan.failure, kNotFound);

  const kit::TargetOutcome outcome = brimfold::commit_font_insertion(target, plan, view);
  if (outcome.failed()) return fail(kit::change_failure_text(file_path, outcome), kNotFound);
  // The Inserted lines come only after the commit succeeded, so a failed write never reports a
  // font as inserted.
  for (const auto& font : plan.inserted) console_print("%s - Inserted\r\n", font.path.c_str());
  return kSuccess;
}
