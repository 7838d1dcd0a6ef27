// patchkit project check [DIR]: whether every file of the application is still the version the
// project was made for, and what `sorvane` would make of every string table in it. Writes
// nothing.
#include <memory>
#include <string>

#include "common/file_bytes.h"
#include "common/platform.h"
#include "patchkit/commands.h"
#include "patchkit/front.h"
#include "patchkit/project_paths.h"
#include "patchkit/table_report.h"
#include "sorvane/table_check.h"

namespace patchkit {
namespace {

// The record of the file `path` names, if the project has one.
const TargetRecord* record_of(const Project& project, const std::string& path) {
  // Linear search over the project's target records; when two records share a path, the first one
  // wins, and a path with no record yields nullptr.
  for (const TargetRecord& record : project.targets) {
    if (record.path == path) return &record;
  }
  return nullptr;
}

// One line per finding about a target; true when it is the version recorded.
bool check_target(const OpenedProject& opened, const TargetRecord& record) {
  // examine_target looks at the file in the application folder as it is now, and version_problem
  // compares that with the recorded size and digest; an empty problem means the file matches.
  const TargetNow now = examine_target(opened.application, record.path);
  const std::string problem = version_problem(record, now);
  if (problem.empty()) return true;
  kit::console_print("%s: %s\n", record.path.c_str(), problem.c_str());
  return false;
}

// Filled by the command-line parser before run_project_check reads it: the project folder and the
// options that shape each table report.
struct ProjectCheckOptions {
  std::string folder;
  TableReportOptions report;
};

// The table check of one strings step against its target as it is now; true when it is clean.
bool check_strings(const OpenedProject& opened, const StringsEntry& step,
                   const ProjectCheckOptions& options, std::uint32_t scripts) {
  const std::string table_path = join_path(opened.folder, step.table);
  const auto fail = [&](const std::string& why) {
    kit::console_print("%s: %s\n", step.table.c_str(), why.c_str());
    return false;
  };
  // Checked before anything is opened, so the table is never read through a link; the message
  // names the first link found below the project folder.
  if (auto link = kit::first_link_below(opened.folder, table_path)) {
    return fail("a symbolic link or junction is in the way: " + *link);
  }
  std::error_code why;
  const kit::File table = kit::File::open(table_path, kit::FileAccess::read, why);
  if (!table) return fail("cannot open: " + kit::describe(why));
  // A failed read with no error code set means the file is too big to hold in memory, which is why
  // the message below picks between the two cases.
  const kit::FileBytes bytes = kit::read_whole_file(table);
  if (!bytes)
    return fail(bytes.why ? "cannot read: " + kit::describe(bytes.why)
                          : std::string("does not fit in memory"));
  // A UTF-16 table gets its own explanatory line and counts as not clean, without any review.
  if (sorvane::looks_like_utf16(bytes.text())) {
    kit::console_print("%s\n", utf16_table_line(step.table).c_str());
    return false;
  }

  // The slots are checked against the target as it is: what apply would write over.
  const TargetRecord* record = record_of(opened.project, step.target);
  const kit::File target =
      kit::File::open(join_path(opened.application, step.target), kit::FileAccess::read, why);
  if (!target)
    return fail("its target " + step.target + " cannot be opened: " + kit::describe(why));
  TargetBytes now;
  // Assigns into `why` and tests it, reusing the error code from the opens above.
  if ((why = now.map(target))) {
    return fail("its target " + step.target + " cannot be read: " + kit::describe(why));
  }
  const sorvane::TableReview review =
      sorvane::review_table(bytes.text(), now.bytes(), {.scripts = scripts});
  // Growth alone is a finding only when the step does not allow it; for example, a growth of 12
  // with allow_grow false prints the refusal line below.
  const bool grows_unasked = review.growth > 0 && !step.allow_grow;
  const std::string note = review.sorvane_note();
  // Returns silently only when there is nothing to print: no findings, no note from sorvane, and a
  // record that exists.
  if (review.clean() && note.empty() && record != nullptr) return true;
  kit::console_print("%s into %s:\n", step.table.c_str(), step.target.c_str());
  if (record == nullptr) {
    kit::console_print("  %s has no [[targets]] record: its version cannot be checked\n",
                       step.target.c_str());
  }
  print_findings(step.table, review, options.report, "  ");
  if (!note.empty()) print_line("  " + step.table + ": " + note);
  if (grows_unasked) {
    print_line("  the target would grow by " + sorvane::with_thousands(review.growth) +
               " bytes, which allow_grow = false refuses");
  }
  print_line("  " + sorvane::format_summary(review));
  return false;
}

// The scripts are resolved before the project is opened, so a bad script choice fails without
// touching the project.
int run_project_check(const ProjectCheckOptions& options) {
  const auto scripts = chosen_scripts(options.report, "project check");
  if (!scripts) return kFailed;
  OpenedProject opened;
  if (!open_project(options.folder, "project check", opened)) return kFailed;
  std::size_t targets_off = 0, tables_off = 0;
  // Every target and every table is visited even after a failure, so one run prints every finding.
  for (const TargetRecord& record : opened.project.targets) {
    if (!check_target(opened, record)) ++targets_off;
  }
  for (const StringsEntry& step : opened.project.strings) {
    if (!check_strings(opened, step, options, *scripts)) ++tables_off;
  }
  const std::size_t targets = opened.project.targets.size();
  const std::size_t tables = opened.project.strings.size();
  // With 3 targets (1 off) and 2 tables (0 off), this reads "3 targets: 2 as recorded, 1 not; 2
  // string tables: 2 clean, 0 with warnings".
  const std::string summary =
      std::to_string(targets) + " targets: " + std::to_string(targets - targets_off) +
      " as recorded, " + std::to_string(targets_off) + " not; " + std::to_string(tables) +
      " string tables: " + std::to_string(tables - tables_off) + " clean, " +
      std::to_string(tables_off) + " with warnings";
  print_line(summary);
  // Any target off or any table with warnings makes the run report that outcome.
  return finished(targets_off + tables_off > 0);
}

}  // namespace

Command add_project_check_command(CLI::App& project) {
  // Shared so the options outlive this function: the parser fills them in, and the callback reads
  // them when the subcommand runs.
  auto options = std::make_shared<ProjectCheckOptions>();
  CLI::App* check = project.add_subcommand(
      "check",
      "Checks that every file of the application is the version the project was made "
      "for, and every string table against its file as it is; writes nothing");
  add_project_folder(*check, options->folder);
  add_table_report_options(*check, options->report);
  check->footer(
      "Exit codes: 0 every file as recorded and every table clean, 1 a file is not the version "
      "recorded (or missing), or a table has warnings, 2 the project file cannot be read.");
  return {check, [options] { return run_project_check(*options); }};
}

}  // namespace patchkit
