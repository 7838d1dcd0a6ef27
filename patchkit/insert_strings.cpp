// patchkit insert strings TABLE TARGET: what `sorvane` does, through the same planner, for a
// table read strictly (UTF-8 with or without the mark, LF or CR LF lines), with every line that
// is not written as it stands reported by its number, growth only when asked for, a dry run, a
// closing summary and an undo file.
#include <algorithm>
#include <cstdint>
#include <memory>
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
};

int fail(const std::string& message) {
  return report_failure("insert strings", message);
}

// The lines of a table body as the strict reader splits them: at LF, a CR before it dropped.
class TableLines {
 public:
  explicit TableLines(std::string_view body) : body_(body) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '\n') starts_.push_back(i + 1);
    }
  }
  // Line `number` (1-based), without its line end.
  std::string_view line(std::size_t number) const {
    if (number == 0 || number > starts_.size()) return {};
    const std::size_t start = starts_[number - 1];
    std::string_view text = body_.substr(start);
    text = text.substr(0, text.find('\n'));
    if (text.ends_with('\r')) text.remove_suffix(1);
    return text;
  }

 private:
  std::string_view body_;
  std::vector<std::size_t> starts_;
};

// The planner's reports on the entries of a strict table, as findings with line numbers.
class FindingEvents final : public sorvane::PlanEvents {
 public:
  FindingEvents(const sorvane::StrictTable& table, const TableLines& lines,
                std::uint64_t target_size)
      : table_(table), lines_(lines), target_size_(target_size) {}

  void slot_length_out_of_range(const sorvane::StringEntry& entry,
                                sorvane::EntryPlace line) override {
    add(entry, line, sorvane::LineProblem::slot_length_out_of_range, 0);
  }
  void not_utf8(const sorvane::StringEntry& entry, sorvane::EntryPlace line) override {
    add(entry, line, sorvane::LineProblem::not_utf8, 0);
  }
  void cut(std::string_view text, std::string_view cut, sorvane::EntryPlace line) override {
    const sorvane::StringEntry& entry = entry_on(line);
    add(entry, line, sorvane::LineProblem::cut, units(text) - units(cut));
  }
  void past_end(const sorvane::StringEntry& entry, sorvane::EntryPlace line) override {
    const std::uint64_t end = entry.offset + 2 * static_cast<std::uint64_t>(entry.slot_length);
    add(entry, line, sorvane::LineProblem::past_end, end - target_size_);
    furthest_past_end_ = std::max(furthest_past_end_, end - target_size_);
  }

  std::vector<sorvane::LineFinding> findings;
  std::uint64_t furthest_past_end() const { return furthest_past_end_; }

 private:
  const sorvane::StringEntry& entry_on(std::uint64_t line) const {
    const auto& lines = table_.entry_lines;
    const auto at = std::lower_bound(lines.begin(), lines.end(), line);
    return table_.entries[static_cast<std::size_t>(at - lines.begin())];
  }
  std::uint64_t units(std::string_view text) {
    if (table_.encoding != sorvane::TextEncoding::utf8) return text.size();
    sorvane::decode_utf8(text, units_);
    return units_.size();
  }
  void add(const sorvane::StringEntry& entry, std::uint64_t line, sorvane::LineProblem problem,
           std::uint64_t amount) {
    sorvane::LineFinding& f = findings.emplace_back();
    f.line = static_cast<std::size_t>(line);
    f.problem = problem;
    f.excerpt =
        sorvane::line_excerpt(lines_.line(f.line), table_.encoding == sorvane::TextEncoding::utf8);
    f.offset = entry.offset;
    f.slot_length = entry.slot_length;
    f.amount = amount;
  }

  const sorvane::StrictTable& table_;
  const TableLines& lines_;
  std::uint64_t target_size_;
  std::uint64_t furthest_past_end_ = 0;
  std::u16string units_;
};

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
  std::error_code why;
  const kit::File table_file = kit::File::open(options.table, kit::FileAccess::read, why);
  if (!table_file) return fail("cannot open the table " + kit::io_failure_text(options.table, why));
  const kit::FileBytes bytes = kit::read_whole_file(table_file);
  if (bytes.why)
    return fail("cannot read the table " + kit::io_failure_text(options.table, bytes.why));
  if (!bytes) return fail("the table " + options.table + " does not fit in memory");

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

  sorvane::StrictTable table = sorvane::read_table_strict(bytes.text());
  if (options.no_cyrillic && table.encoding == sorvane::TextEncoding::cyrillic) {
    table.encoding = sorvane::TextEncoding::single_byte;
  }
  const TableLines lines(sorvane::table_body(bytes.text()));
  sorvane::InsertOptions insert_options;
  insert_options.padding = options.pad == "zero" ? sorvane::Padding::zero : sorvane::Padding::space;
  insert_options.allow_growth = options.allow_grow;
  FindingEvents events(table, lines, target_size);
  const sorvane::StringInsertion plan =
      sorvane::plan_string_insertion(table, target_size, insert_options, &events);

  // Every line not written as it stands, in line order.
  std::vector<sorvane::LineFinding> findings = table.problems;
  findings.insert(findings.end(), events.findings.begin(), events.findings.end());
  std::stable_sort(findings.begin(), findings.end(),
                   [](const auto& a, const auto& b) { return a.line < b.line; });
  for (const auto& finding : findings) {
    kit::console_print("%s\n", sorvane::format_finding(finding).c_str());
  }
  std::vector<std::size_t> problem_lines;
  for (const auto& problem : table.problems) problem_lines.push_back(problem.line);
  problem_lines.erase(std::unique(problem_lines.begin(), problem_lines.end()), problem_lines.end());
  const std::uint64_t line_count = table.entries.size() + problem_lines.size();
  const sorvane::PlanSummary& s = plan.summary;

  // A table that does not fit without growth is refused whole: half a translation written is
  // worse than none.
  if (!s.past_end.empty()) {
    print_line("refused: " + with_thousands(s.past_end.size()) + " of " +
               plural(line_count, "line", "lines") +
               (s.past_end.size() == 1 ? " reaches" : " reach") + " past the end of " +
               options.target + " (up to " + plural(events.furthest_past_end(), "byte", "bytes") +
               "); nothing written; --allow-grow lets the target grow");
    return kFailed;
  }
  warnings = warnings || !findings.empty() || s.inserted != line_count;
  if (s.growth > 0) {
    kit::console_print("%s grows by %s\n", options.target.c_str(),
                       plural(s.growth, "byte", "bytes").c_str());
  }
  const std::string summary =
      plural(line_count, "line", "lines") + ": " + with_thousands(s.inserted - s.cut) +
      " inserted, " + with_thousands(s.cut) + " cut, " + with_thousands(line_count - s.inserted) +
      " skipped; " + plural(s.growth, "byte", "bytes") + " of growth";

  if (options.dry_run) {
    print_line("dry run: " + summary + "; nothing written");
    return finished(warnings);
  }
  const std::string undo_path = options.target + ".undo";
  if (kit::normalise_ranges(plan.change.ranges).empty() &&
      plan.change.new_size == plan.change.old_size) {
    print_line(summary + "; " + options.target + " unchanged");
    return finished(warnings);
  }
  const kit::ChangeOutcome outcome = commit_keeping_undo(target, options.target, plan, undo_path);
  if (outcome.why) return fail(kit::change_failure_text(options.target, outcome));
  if ((why = target.close_checked())) return fail(kit::io_failure_text(options.target, why));
  print_line(undo_line(options.target));
  print_line(summary);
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
  command->add_flag("--no-cyrillic", options->no_cyrillic,
                    "a single-byte table's bytes C0..FF stay U+00C0..U+00FF (sorvane's third "
                    "argument); a UTF-8 table needs no mapping");
  command->footer(
      "Lines are OFFSET$LENGTH \"TEXT\" as sorvane reads them. The table may be UTF-8 with or "
      "without the byte order mark (otherwise Windows-1251) and its lines may end in LF or CR LF. "
      "Every line that is not written as it stands is reported with its number and text: skipped "
      "(it yields nothing, or a number would be misread), or cut (with the slot length and by how "
      "many units the text is too long).\n"
      "A slot that reaches past the end of TARGET refuses the whole run, nothing written, unless "
      "--allow-grow is given.\n"
      "TARGET is changed through a journal: a run that fails or is killed leaves it as it was "
      "(the next run rolls it back first). The run's original bytes stay in TARGET.undo "
      "(replacing an older one): patchkit undo TARGET puts them back. No error log is written: "
      "this report is the record.\n"
      "Exit codes: 0 every line inserted whole, 1 inserted with warnings (lines skipped or cut), "
      "2 refused or failed: TARGET unchanged.");
  return {command, [options] { return run_insert_strings(*options); }};
}

}  // namespace patchkit
