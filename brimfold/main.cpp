// brimfold: refills the character blocks of a resource file's font entries from font data files
// in a folder tree named after the resource file and the entries.
#include <string>
#include <system_error>

#include "brimfold/font_insert.h"
#include "brimfold/font_run.h"
#include "common/change_report.h"
#include "common/platform.h"

using brimfold::fail;
using brimfold::kCannotMap;
using brimfold::kNotFound;
using brimfold::kSuccess;
using kit::console_print;
using kit::show_message;
using Status = brimfold::FontInsertionPlan::Status;

int main(int argc, char** argv) {
  console_print("%s\n%s\n", "Inserter of DATA", "  Usage - Brimfold <File> ");
  if (argc < 2) return brimfold::kBadArguments;
  const std::string file_path = argv[1];

  std::string recovered;
  kit::FileLock lock;
  if (kit::recover_with_report(file_path, recovered, lock, kit::LockKind::exclusive)) {
    return fail(recovered, kNotFound);
  }
  if (!recovered.empty()) console_print("%s\n", recovered.c_str());

  std::error_code why;
  kit::File file = kit::File::open(file_path, kit::FileAccess::read_write, why);
  if (!file) return fail(file_path + " - Cannot open!", kNotFound);
  const std::uint64_t size = file.size(why);
  if (why) return fail(kit::io_failure_text(file_path, why), kNotFound);
  if (size < 4) return kSuccess;
  const kit::FileView view = kit::FileView::map(file, kit::ViewMode::private_copy, why);
  if (!view) return fail("Memory Luck!", kCannotMap);

  const brimfold::FontInsertionPlan plan = brimfold::plan_font_insertion(file, view, file_path);
  for (const auto& message : plan.messages) show_message(message.text, message.caption);
  if (plan.status == Status::not_resource_file) return kSuccess;
  if (plan.status == Status::index_out_of_file)
    return fail(plan.failure, brimfold::kBadHeaderOrIndex);
  if (plan.status != Status::planned) return fail(plan.failure, kNotFound);

  const kit::ChangeOutcome outcome = brimfold::commit_font_insertion(file, file_path, plan, view);
  if (outcome.why) return fail(kit::change_failure_text(file_path, outcome), kNotFound);
  for (const auto& font : plan.inserted) console_print("%s - Inserted\r\n", font.path.c_str());
  return kSuccess;
}
