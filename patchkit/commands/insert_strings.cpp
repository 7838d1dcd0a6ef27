// patchkit insert strings TABLE TARGET: what `sorvane` does, through the same planner, for a
// table read strictly (UTF-8 with or without the mark, LF or CR LF lines), with every line that
// is not written as it stands reported by its number, growth only when asked for, a dry run, a
// closing summary and an undo file.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/engine/change_report.h"
#include "common/engine/engine.h"
#include "common/engine/target.h"
#include "common/platform/platform.h"
#include "common/util/file_bytes.h"
#include "patchkit/commands/commands.h"
#include "patchkit/commands/table_report.h"
#include "patchkit/project/front.h"
#include "patchkit/project/progress.h"
#include "sorvane/string_plan.h"
#include "sorvane/table_check.h"

namespace patchkit {
namespace {

using sorvane::with_thousands;

int fail(const std::string& message) {
  return report_failure("insert strings", message);
}

// The steps of an insert: the table read, a killed run's journal rolled back, the target opened,
// the table reviewed against it, then planned and written through the engine. A step that fails
// returns its reason.
class InsertStrings {
 public:
  explicit InsertStrings(const InsertStringsOptions& options) : options_(options) {}

  int run() {
    const auto scripts = chosen_scripts(options_.report, "insert strings");
    if (!scripts) return kFailed;
    if (auto problem = read_table(); !problem.empty()) return fail(problem);
    if (auto problem = open_target(); !problem.empty()) return fail(problem);
    sorvane::TableReview review;
    if (auto problem = review_table(*scripts, review); !problem.empty()) return fail(problem);
    sorvane::StrictTable& table = review.table;
    if (options_.no_cyrillic && table.encoding == sorvane::TextEncoding::cyrillic) {
      table.encoding = sorvane::TextEncoding::single_byte;
    }
    print_findings(options_.table, review, options_.report);
    print_line(sorvane::format_summary(review));
    warnings_ = warnings_ || !review.clean();
    return insert(review);
  }

 private:
  std::string read_table() {
    std::error_code why;
    table_file_ = kit::File::open(options_.table, kit::FileAccess::read, why);
    if (!table_file_) return "cannot open the table " + kit::io_failure_text(options_.table, why);
    bytes_ = kit::read_whole_file(table_file_);
    if (bytes_.why)
      return "cannot read the table " + kit::io_failure_text(options_.table, bytes_.why);
    if (!bytes_) return "the table " + options_.table + " does not fit in memory";
    if (sorvane::looks_like_utf16(bytes_.text())) return utf16_table_line(options_.table);
    return {};
  }

  // Under the target's lock, recovery first: a journal left by a killed run puts the target back
  // before anything else. A dry run changes nothing, so it only says what the real run would do
  // first (its shared lock tells that no live run's journal is there).
  std::string open_target() {
    const kit::Target::Opening opening = target_.open(
        options_.target, options_.dry_run ? kit::TargetUse::look : kit::TargetUse::change);
    if (opening.stopped()) return opening.line;
    if (!opening.line.empty()) kit::console_print("%s\n", opening.line.c_str());
    if (opening.cannot_open()) {
      return "cannot open the target " + kit::io_failure_text(options_.target, opening.why);
    }
    const std::string journal = kit::journal_path(options_.target);
    if (options_.dry_run && kit::path_kind(journal) != kit::PathKind::missing) {
      kit::console_print("%s: left by an interrupted run; a real run rolls %s back from it first\n",
                         journal.c_str(), options_.target.c_str());
      warnings_ = true;
    }
    if (kit::same_file(table_file_, target_.file())) {
      return "the table " + options_.table + " and the target " + options_.target +
             " are the same file";
    }
    std::error_code why;
    target_size_ = target_.file().size(why);
    if (why) return "cannot read the target " + kit::io_failure_text(options_.target, why);
    return {};
  }

  // The table read and every slot checked against the target as it is, as check does.
  std::string review_table(std::uint32_t scripts, sorvane::TableReview& review) {
    TargetBytes now;
    if (const std::error_code why = now.map(target_.file());
        why || now.bytes().size() != target_size_) {
      return "cannot read the target " +
             kit::io_failure_text(options_.target,
                                  why ? why : make_error_code(kit::Fault::file_changed));
    }
    std::optional<Progress> progress;
    const std::vector<sorvane::EarlierBytes> earlier =
        bytes_before_last_insert(options_.target, target_.file());
    review = sorvane::review_table(
        bytes_.text(), now.bytes(),
        {.scripts = scripts,
         .earlier = earlier,
         .walked = walk_progress(progress, "insert strings " + options_.table, "lines")});
    progress.reset();
    if (now.damaged()) {
      return "the target changed while it was read " +
             kit::io_failure_text(options_.target, make_error_code(kit::Fault::file_changed));
    }
    return {};
  }

  // A slot over what is not its text refuses the whole run (a typo never writes over binary or
  // another text unless the translator says so), and so does a table that does not fit without
  // growth: half a translation written is worse than none.
  bool refused(const sorvane::TableReview& review, const sorvane::PlanSummary& s) const {
    const std::string nothing = options_.dry_run ? "dry run: " : "";
    if (review.refused_lines > 0 && !options_.force) {
      print_line(nothing + "refused: " +
                 plural(review.refused_lines, "line writes over what is not its text",
                        "lines write over what is not their text") +
                 " in " + options_.target + "; nothing written; --force writes " +
                 (review.refused_lines == 1 ? "it as it stands" : "them as they stand"));
      return true;
    }
    if (!s.past_end.empty()) {
      print_line(nothing + "refused: " + with_thousands(s.past_end.size()) +
                 (s.past_end.size() == 1 ? " line reaches" : " lines reach") + " past the end of " +
                 options_.target + " (up to " + plural(review.furthest_past_end, "byte", "bytes") +
                 "); nothing written; --allow-grow lets the target grow");
      return true;
    }
    return false;
  }

  int insert(const sorvane::TableReview& review) {
    if (review.refused_lines > 0 && !options_.force) {
      refused(review, {});
      return kFailed;
    }
    sorvane::InsertOptions insert_options;
    insert_options.padding =
        options_.pad == "zero" ? sorvane::Padding::zero : sorvane::Padding::space;
    insert_options.allow_growth = options_.allow_grow;
    const sorvane::StringInsertion plan =
        sorvane::plan_string_insertion(review.table, target_size_, insert_options, nullptr);
    const sorvane::PlanSummary& s = plan.summary;
    if (refused(review, s)) return kFailed;
    if (s.growth > 0) {
      kit::console_print("%s grows by %s\n", options_.target.c_str(),
                         plural(s.growth, "byte", "bytes").c_str());
    }
    if (options_.dry_run) {
      print_line("dry run: " + plural(s.inserted, "line", "lines") +
                 " would be written; nothing written");
      return finished(warnings_);
    }
    if (kit::normalise_ranges(plan.change.ranges).empty() &&
        plan.change.new_size == plan.change.old_size) {
      print_line(options_.target + " unchanged");
      return finished(warnings_);
    }
    const kit::TargetOutcome outcome =
        target_.change(plan.change, plan.new_bytes(), options_.target + ".undo");
    if (outcome.failed()) return fail(kit::change_failure_text(options_.target, outcome));
    if (const std::error_code why = target_.close()) {
      return fail(kit::io_failure_text(options_.target, why));
    }
    print_line(undo_line(options_.target));
    print_line(plural(s.inserted, "line", "lines") + " written into " + options_.target);
    return finished(warnings_);
  }

  const InsertStringsOptions& options_;
  kit::File table_file_;
  kit::FileBytes bytes_;
  kit::Target target_;
  std::uint64_t target_size_ = 0;
  bool warnings_ = false;
};

}  // namespace

int run_insert_strings(const InsertStringsOptions& options) {
  return InsertStrings(options).run();
}

}  // namespace patchkit
