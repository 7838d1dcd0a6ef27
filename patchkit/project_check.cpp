// patchkit project check [DIR]: whether every file of the application is still the version the
// project was made for, and what `sorvane` would make of every string table in it. Writes
// nothing.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_bytes.h"
#include "common/platform.h"
#include "patchkit/commands.h"
#include "patchkit/front.h"
#include "patchkit/project_paths.h"
#include "patchkit/project_strings.h"
#include "sorvane/table_check.h"
#include "sorvane/text_encoding.h"

namespace patchkit {
namespace {

// The record of the file `path` names, if the project has one.
const TargetRecord* record_of(const Project& project, const std::string& path) {
  for (const TargetRecord& record : project.targets) {
    if (record.path == path) return &record;
  }
  return nullptr;
}

// One line per finding about a target; true when it is the version recorded.
bool check_target(const OpenedProject& opened, const TargetRecord& record) {
  const TargetNow now = examine_target(opened.application, record.path);
  const std::string problem = version_problem(record, now);
  if (problem.empty()) return true;
  kit::console_print("%s: %s\n", record.path.c_str(), problem.c_str());
  return false;
}

// The check of a step's PO file: its syntax, every entry that is not written and why, every
// translation longer than its slot or reaching past the end; true when there is nothing to say.
bool check_po(const StringsEntry& step, std::string_view text, std::uint64_t target_size,
              bool recorded) {
  const PoStrings po = read_strings_po(text);
  std::vector<po::Problem> findings = po.problems;  // in line order once sorted
  findings.insert(findings.end(), po.refused.begin(), po.refused.end());
  std::u16string units;
  for (std::size_t i = 0; i < po.table.entries.size(); ++i) {
    const sorvane::StringEntry& entry = po.table.entries[i];
    static_cast<void>(sorvane::decode_utf8(entry.text, units));
    const auto slot = static_cast<std::size_t>(entry.slot_length);
    if (units.size() > slot) {
      findings.push_back({po.table.entry_lines[i], "cut: " + std::to_string(units.size() - slot) +
                                                       " units over the slot of " +
                                                       std::to_string(slot)});
    }
    if (entry.offset + 2 * std::uint64_t{slot} > target_size) {
      findings.push_back(
          {po.table.entry_lines[i], "the slot reaches past the end of " + step.target});
    }
  }
  if (findings.empty() && recorded) return true;
  std::stable_sort(findings.begin(), findings.end(),
                   [](const po::Problem& a, const po::Problem& b) { return a.line < b.line; });
  kit::console_print("%s into %s:\n", step.table.c_str(), step.target.c_str());
  if (!recorded) {
    kit::console_print("  %s has no [[targets]] record: its version cannot be checked\n",
                       step.target.c_str());
  }
  for (const po::Problem& f : findings) {
    kit::console_print("  %s:%s: %s\n", step.table.c_str(), std::to_string(f.line).c_str(),
                       f.message.c_str());
  }
  if (po.problems.empty()) {
    kit::console_print("  %s translated, %s untranslated, %s fuzzy, %s refused\n",
                       sorvane::with_thousands(po.translated).c_str(),
                       sorvane::with_thousands(po.untranslated).c_str(),
                       sorvane::with_thousands(po.fuzzy).c_str(),
                       sorvane::with_thousands(po.refused.size()).c_str());
  }
  return false;
}

// The table check of one strings step; true when it is clean.
bool check_strings(const OpenedProject& opened, const StringsEntry& step) {
  const std::string table_path = join_path(opened.folder, step.table);
  const auto fail = [&](const std::string& why) {
    kit::console_print("%s: %s\n", step.table.c_str(), why.c_str());
    return false;
  };
  if (auto link = kit::first_link_below(opened.folder, table_path)) {
    return fail("a symbolic link or junction is in the way: " + *link);
  }
  std::error_code why;
  const kit::File table = kit::File::open(table_path, kit::FileAccess::read, why);
  if (!table) return fail("cannot open: " + kit::describe(why));
  const kit::FileBytes bytes = kit::read_whole_file(table);
  if (!bytes)
    return fail(bytes.why ? "cannot read: " + kit::describe(bytes.why)
                          : std::string("does not fit in memory"));

  // The table is checked against the target as recorded: the version it is meant for.
  std::uint64_t target_size = 0;
  const TargetRecord* record = record_of(opened.project, step.target);
  if (record != nullptr) {
    target_size = record->size;
  } else {
    const TargetNow now = examine_target(opened.application, step.target);
    if (now.kind != TargetNow::Kind::present) {
      return fail("its target " + step.target + " is " + describe_target_problem(now));
    }
    target_size = now.size;
  }
  if (is_po_path(step.table)) return check_po(step, bytes.text(), target_size, record != nullptr);
  const sorvane::TableReport report = sorvane::check_table(bytes.text(), target_size);
  const bool grows_unasked = report.growth > 0 && !step.allow_grow;
  if (report.clean() && !grows_unasked && record != nullptr) return true;
  kit::console_print("%s into %s:\n", step.table.c_str(), step.target.c_str());
  if (record == nullptr) {
    kit::console_print("  %s has no [[targets]] record: its version cannot be checked\n",
                       step.target.c_str());
  }
  for (const std::string& line :
       sorvane::format_report(report, grows_unasked ? ", which allow_grow = false refuses" : "")) {
    kit::console_print("  %s\n", line.c_str());
  }
  return false;
}

int run_project_check(const std::string& folder) {
  OpenedProject opened;
  if (!open_project(folder, "project check", opened)) return kFailed;
  std::size_t targets_off = 0, tables_off = 0;
  for (const TargetRecord& record : opened.project.targets) {
    if (!check_target(opened, record)) ++targets_off;
  }
  for (const StringsEntry& step : opened.project.strings) {
    if (!check_strings(opened, step)) ++tables_off;
  }
  const std::size_t targets = opened.project.targets.size();
  const std::size_t tables = opened.project.strings.size();
  const std::string summary =
      std::to_string(targets) + " targets: " + std::to_string(targets - targets_off) +
      " as recorded, " + std::to_string(targets_off) + " not; " + std::to_string(tables) +
      " string tables: " + std::to_string(tables - tables_off) + " clean, " +
      std::to_string(tables_off) + " with warnings";
  print_line(summary);
  return finished(targets_off + tables_off > 0);
}

}  // namespace

Command add_project_check_command(CLI::App& project) {
  return add_project_folder_command(
      project, "check",
      "Checks that every file of the application is the version the project was made "
      "for, and every string table against its file; writes nothing",
      "Exit codes: 0 every file as recorded and every table clean, 1 a file is not the version "
      "recorded (or missing), or a table has warnings, 2 the project file cannot be read.",
      run_project_check);
}

}  // namespace patchkit
