// patchkit insert strings TABLE TARGET: what `sorvane` does, through the same planner, for a
// table read strictly (UTF-8 with or without the mark, LF or CR LF lines), with every line that
// is not written as it stands reported by its number, growth only when asked for, a dry run, a
// closing summary and an undo file.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/change_report.h"
#include "common/engine.h"
#include "common/file_bytes.h"
#include "common/platform.h"
#include "common/sha256.h"
#include "patchkit/commands.h"
#include "patchkit/front.h"
#include "patchkit/progress.h"
#include "patchkit/table_report.h"
#include "sorvane/string_plan.h"
#include "sorvane/table_check.h"

namespace patchkit {
namespace {

using sorvane::with_thousands;

struct InsertStringsOptions {
  std::string table;
  std::string target;
  bool dry_run = false;
  bool allow_grow = false;
  std::string pad = "space";
  bool no_cyrillic = false;
  bool force = false;
  TableReportOptions report;
};

int fail(const std::string& message) {
  return report_failure("insert strings", message);
}

// Prepare, commit, keep the journal as the undo file with the digest of the file as the run
// left it. A change whose undo file could not be kept is rolled back, so that the failure says
// what is there.
kit::ChangeOutcome commit_keeping_undo(kit::File& file, const std::string& path,
                                       const sorvane::StringInsertion& plan,
                                       const std::string& undo_path) {
  kit::ChangeOutcome outcome;
  kit::InPlaceChange change = kit::InPlaceChange::prepare(file, path, plan.change, outcome.why);
  if (!change) return outcome;
  outcome.touched = true;
  if ((outcome.why = change.commit(plan.new_bytes(), outcome.rolled_back))) return outcome;
  kit::Sha256Digest after{};
  outcome.why = kit::sha256_file(file, after);
  if (!outcome.why) outcome.why = change.finish_keeping(undo_path, after);
  if (outcome.why) outcome.rolled_back = !change.roll_back();
  return outcome;
}

int run_insert_strings(const InsertStringsOptions& options) {
  const auto scripts = chosen_scripts(options.report, "insert strings");
  if (!scripts) return kFailed;
  std::error_code why;
  const kit::File table_file = kit::File::open(options.table, kit::FileAccess::read, why);
  if (!table_file) return fail("cannot open the table " + kit::io_failure_text(options.table, why));
  const kit::FileBytes bytes = kit::read_whole_file(table_file);
  if (bytes.why)
    return fail("cannot read the table " + kit::io_failure_text(options.table, bytes.why));
  if (!bytes) return fail("the table " + options.table + " does not fit in memory");
  if (sorvane::looks_like_utf16(bytes.text())) return fail(utf16_table_line(options.table));

  // Recovery first: a journal left by a killed run puts the target back before anything else.
  // A dry run changes nothing, so it only says what the real run would do first.
  bool warnings = false;
  const std::string journal = kit::journal_path(options.target);
  if (options.dry_run) {
    if (kit::path_kind(journal) != kit::PathKind::missing) {
      kit::console_print("%s: left by an interrupted run; a real run rolls %s back from it first\n",
                         journal.c_str(), options.target.c_str());
      warnings = true;
    }
  }
  kit::FileLock lock;
  if (!options.dry_run) {
    std::string line;
    if (kit::recover_with_report(options.target, line, lock, kit::LockKind::exclusive)) {
      return fail(line);
    }
    if (!line.empty()) kit::console_print("%s\n", line.c_str());
  }

  kit::File target = kit::File::open(
      options.target, options.dry_run ? kit::FileAccess::read : kit::FileAccess::read_write, why);
  if (!target) return fail("cannot open the target " + kit::io_failure_text(options.target, why));
  if (kit::same_file(table_file, target)) {
    return fail("the table " + options.table + " and the target " + options.target +
                " are the same file");
  }
  const std::uint64_t target_size = target.size(why);
  if (why) return fail("cannot read the target " + kit::io_failure_text(options.target, why));

  // The table read and every slot checked against the target as it is, as check does.
  sorvane::TableReview review;
  {
    TargetBytes now;
    if ((why = now.map(target)) || now.bytes().size() != target_size) {
      return fail("cannot read the target " +
                  kit::io_failure_text(options.target,
                                       why ? why : make_error_code(kit::Fault::file_changed)));
    }
    std::optional<Progress> progress;
    review = sorvane::review_table(
        bytes.text(), now.bytes(),
        {.scripts = *scripts,
         .walked = walk_progress(progress, "insert strings " + options.table, "lines")});
    progress.reset();
    if (now.damaged()) {
      return fail("the target changed while it was read " +
                  kit::io_failure_text(options.target, make_error_code(kit::Fault::file_changed)));
    }
  }
  sorvane::StrictTable& table = review.table;
  if (options.no_cyrillic && table.encoding == sorvane::TextEncoding::cyrillic) {
    table.encoding = sorvane::TextEncoding::single_byte;
  }
  print_findings(options.table, review, options.report);
  print_line(sorvane::format_summary(review));
  const std::string nothing = options.dry_run ? "dry run: " : "";

  // A slot over what is not its text is refused with the whole run: a typo never writes over
  // binary or another text unless the translator says so.
  if (review.refused_lines > 0 && !options.force) {
    print_line(nothing + "refused: " +
               plural(review.refused_lines, "line writes over what is not its text",
                      "lines write over what is not their text") +
               " in " + options.target + "; nothing written; --force writes " +
               (review.refused_lines == 1 ? "it as it stands" : "them as they stand"));
    return kFailed;
  }
  sorvane::InsertOptions insert_options;
  insert_options.padding = options.pad == "zero" ? sorvane::Padding::zero : sorvane::Padding::space;
  insert_options.allow_growth = options.allow_grow;
  const sorvane::StringInsertion plan =
      sorvane::plan_string_insertion(table, target_size, insert_options, nullptr);
  const sorvane::PlanSummary& s = plan.summary;

  // A table that does not fit without growth is refused whole: half a translation written is
  // worse than none.
  if (!s.past_end.empty()) {
    print_line(nothing + "refused: " + with_thousands(s.past_end.size()) +
               (s.past_end.size() == 1 ? " line reaches" : " lines reach") + " past the end of " +
               options.target + " (up to " + plural(review.furthest_past_end, "byte", "bytes") +
               "); nothing written; --allow-grow lets the target grow");
    return kFailed;
  }
  warnings = warnings || !review.clean();
  if (s.growth > 0) {
    kit::console_print("%s grows by %s\n", options.target.c_str(),
                       plural(s.growth, "byte", "bytes").c_str());
  }
  if (options.dry_run) {
    print_line("dry run: " + plural(s.inserted, "line", "lines") +
               " would be written; nothing written");
    return finished(warnings);
  }
  const std::string undo_path = options.target + ".undo";
  if (kit::normalise_ranges(plan.change.ranges).empty() &&
      plan.change.new_size == plan.change.old_size) {
    print_line(options.target + " unchanged");
    return finished(warnings);
  }
  const kit::ChangeOutcome outcome = commit_keeping_undo(target, options.target, plan, undo_path);
  if (outcome.why) return fail(kit::change_failure_text(options.target, outcome));
  if ((why = target.close_checked())) return fail(kit::io_failure_text(options.target, why));
  print_line(undo_line(options.target));
  print_line(plural(s.inserted, "line", "lines") + " written into " + options.target);
  return finished(warnings);
}

}  // namespace

Command add_insert_strings_command(CLI::App& insert) {
  auto options = std::make_shared<InsertStringsOptions>();
  CLI::App* command = insert.add_subcommand(
      "strings",
      "Writes the texts of a string table into the UTF-16 slots of TARGET, as sorvane does");
  command->add_option("TABLE", options->table, "the string table")->required();
  command->add_option("TARGET", options->target, "the file its texts go into")->required();
  add_dry_run_flag(*command, options->dry_run, "works out and reports everything, writes nothing");
  command->add_flag("--allow-grow", options->allow_grow,
                    "lets slots past the end of TARGET make it longer");
  command->add_option("--pad", options->pad, "what fills a slot after its text (default space)")
      ->check(CLI::IsMember({"space", "zero"}))
      ->option_text("space|zero");
  add_force_flag(*command, options->force,
                 "writes lines whose slot covers what is not their text in TARGET");
  add_table_report_options(*command, options->report);
  command->add_flag("--no-cyrillic", options->no_cyrillic,
                    "a single-byte table's bytes C0..FF stay U+00C0..U+00FF (sorvane's third "
                    "argument); a UTF-8 table needs no mapping");
  command->footer(
      "Lines are OFFSET$LENGTH \"TEXT\" as sorvane reads them. The table may be UTF-8 with or "
      "without the byte order mark (otherwise Windows-1251) and its lines may end in LF or CR LF. "
      "Every line that is not written as it stands is reported with its number and text: skipped "
      "(it yields nothing, or a number would be misread), or cut (with the slot length and by how "
      "many units the text is too long), refused, past the end, overlapping: TABLE:LINE: "
      "message, as check reports them.\n"
      "Every slot is checked against TARGET as it is: it must cover text (of the --script "
      "scripts) and its padding (U+0000 or spaces after it), start where that text starts and "
      "end where it ends or in its padding. A slot over binary, over part of a text, past its "
      "text, or a text with a stray quote refuses the whole run, nothing written, unless --force "
      "is given.\n"
      "A slot that reaches past the end of TARGET refuses the whole run, nothing written, unless "
      "--allow-grow is given.\n"
      "TARGET is changed through a journal: a run that fails or is killed leaves it as it was "
      "(the next run rolls it back first). The run's original bytes stay in TARGET.undo "
      "(replacing an older one): patchkit undo TARGET puts them back. No error log is written: "
      "this report is the record.\n"
      "Exit codes: 0 every line inserted whole, 1 inserted with warnings (lines skipped, cut, "
      "overlapping or forced), "
      "2 refused or failed: TARGET unchanged.");
  return {command, [options] { return run_insert_strings(*options); }};
}

}  // namespace patchkit
