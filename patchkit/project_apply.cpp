// patchkit project apply [DIR] [--dry-run]: puts every step of the project into the
// application, all or nothing. Every target must be the version the project was made for; every
// step is planned (by the inserters' own planners) before anything is written; then one change
// set writes every target, keeps each one's journal as its undo file (TARGET.undo) and records
// what each target became (translated_sha256) in patchkit.toml.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "brimfold/font_insert.h"
#include "common/change_set.h"
#include "common/file_bytes.h"
#include "common/platform.h"
#include "patchkit/commands.h"
#include "patchkit/front.h"
#include "patchkit/project_paths.h"
#include "patchkit/table_report.h"
#include "sorvane/string_plan.h"
#include "sorvane/table_check.h"
#include "texinsert/file_visit.h"
#include "texinsert/insertion_plan.h"
#include "texinsert/texture_record.h"

namespace patchkit {
namespace {

// Filled by the command's flags; Apply keeps only a reference to it, so the command's shared copy
// must outlive the run.
struct ApplyOptions {
  std::string folder;
  bool dry_run = false;
  bool force = false;
  TableReportOptions report;
};

// One step's change to one target, with its new bytes.
struct StepChange {
  kit::ChangePlan plan;
  kit::NewBytes bytes;
};

// A target and every step's change to it, in step order.
struct Target {
  // Points into opened_.project.targets, so the opened project must outlive every Target.
  const TargetRecord* record = nullptr;
  std::string path;  // absolute, for the file calls and the change set
  // Opened read-write on first need by open_target and then shared by every step on this target.
  kit::File file;
  // One private mapping per image_of call; the texture and font fillers read from these images, so
  // they stay mapped until the change set has written the target.
  std::vector<std::unique_ptr<kit::FileView>> images;  // the private images planned over
  // Pushed by the planners in the order run calls them: strings, then textures, then fonts.
  std::vector<StepChange> changes;
};

// What a string plan needs to stay alive until the commit: the table's bytes, the table read
// from them, and the plan.
struct StringsWork {
  // The planned insertion rests on the table, and the table on these bytes, so the three live
  // together behind a unique_ptr in Apply::strings_.
  kit::FileBytes bytes;
  sorvane::StrictTable table;
  sorvane::StringInsertion insertion;
};

// The changes of several steps to one file as one: every range of each, the largest new size,
// and a filler that runs each step's filler over its own ranges in step order, so a later step
// wins where two overlap. A single change stands as it is.
StepChange merge(const std::vector<StepChange>& changes, std::uint64_t size) {
  // A lone change is returned unmerged, so its ranges are not normalised here.
  if (changes.size() == 1) return changes.front();
  // The empty filler is only a placeholder until the real one is set below.
  StepChange merged{{}, kit::PieceFiller{}};
  // Both sizes start at the target's recorded size; new_size only grows, to the largest step's new
  // size and to the end of any range.
  merged.plan.old_size = merged.plan.new_size = size;
  struct Step {
    std::vector<kit::ByteRange> ranges;
    kit::PieceFiller fill;
  };
  // Shared so the filler, which may be copied, keeps every step's ranges and filler alive without
  // copying them.
  auto steps = std::make_shared<std::vector<Step>>();
  for (const StepChange& change : changes) {
    steps->push_back({kit::normalise_ranges(change.plan.ranges), change.bytes.as_filler()});
    merged.plan.new_size = std::max(merged.plan.new_size, change.plan.new_size);
    for (const kit::ByteRange& r : steps->back().ranges) {
      // Ranges of different steps may overlap here; run normalises them again before counting
      // bytes.
      merged.plan.ranges.push_back(r);
      merged.plan.new_size = std::max(merged.plan.new_size, r.end());
    }
  }
  // For each requested stretch, every step fills where it meets each of its ranges. For example, a
  // request at 100 for 50 bytes and a range 120..200 fill bytes 120..150, at offset 20 of `bytes`,
  // 30 long. The first error stops the fill and is returned.
  merged.bytes = kit::NewBytes([steps](std::uint64_t position, std::span<std::uint8_t> bytes) {
    const std::uint64_t end = position + bytes.size();
    for (const Step& step : *steps) {
      for (const kit::ByteRange& r : step.ranges) {
        const std::uint64_t from = std::max(position, r.position);
        const std::uint64_t to = std::min(end, r.end());
        if (from >= to) continue;
        if (auto e = step.fill(from, bytes.subspan(static_cast<std::size_t>(from - position),
                                                   static_cast<std::size_t>(to - from)))) {
          return e;
        }
      }
    }
    return std::error_code{};
  });
  return merged;
}

// One run of project apply: run checks versions, plans every step into targets_, merges each
// target's changes and hands them to write.
class Apply {
 public:
  Apply(const OpenedProject& opened, const ApplyOptions& options)
      : opened_(opened), options_(options), progress_(kit::stdout_is_terminal()) {}

  int run();

 private:
  // Reports under the command's name and gives back report_failure's exit code.
  int refuse(const std::string& message) { return report_failure("project apply", message); }
  // The change set failed (`why`): says so, and what became of the targets.
  int refuse_set(const std::string& why, bool every_target_back) {
    report_failure("project apply", why);
    return refuse(every_target_back ? "every target is as it was; nothing written"
                                    : "not every target could be given back yet: the next "
                                      "patchkit project apply or undo does it first");
  }
  // Printed at once on a terminal; always kept, so run can print the whole report later when
  // stdout is not a terminal.
  void step_line(const std::string& line) {
    if (progress_) kit::console_print("%s\n", line.c_str());
    report_.push_back(line);
  }
  Target* target_of(const std::string& relative);
  bool open_target(Target& target, std::string& problem);
  kit::FileView* image_of(Target& target, std::string& problem);
  std::string plan_strings(const StringsEntry& step, std::uint32_t scripts);
  std::string plan_textures(const TexturesEntry& step);
  std::string plan_fonts(const FontsEntry& step);
  int write(std::vector<std::pair<Target*, StepChange>>& merged);

  const OpenedProject& opened_;
  const ApplyOptions& options_;
  const bool progress_;
  std::vector<std::unique_ptr<Target>> targets_;
  std::vector<std::unique_ptr<StringsWork>> strings_;
  std::vector<std::string> report_;  // a line per step, shown at the end when not shown already
  std::size_t warnings_ = 0;
};

// Linear search by the record's relative path; nullptr when no [[targets]] record names it.
Target* Apply::target_of(const std::string& relative) {
  for (auto& target : targets_) {
    if (target->record->path == relative) return target.get();
  }
  return nullptr;
}

// Opens the target only once; `problem` is set only on failure.
bool Apply::open_target(Target& target, std::string& problem) {
  if (target.file) return true;
  std::error_code why;
  target.file = kit::File::open(target.path, kit::FileAccess::read_write, why);
  if (!target.file) problem = target.record->path + ": cannot be opened: " + kit::describe(why);
  return static_cast<bool>(target.file);
}

// Every call maps a fresh private copy of the target. Steps plan over their own image, and it
// stays owned by the target.
kit::FileView* Apply::image_of(Target& target, std::string& problem) {
  if (!open_target(target, problem)) return nullptr;
  std::error_code why;
  auto view = std::make_unique<kit::FileView>(
      kit::FileView::map(target.file, kit::ViewMode::private_copy, why));
  if (why) {
    problem = target.record->path + ": cannot be read: " + kit::describe(why);
    return nullptr;
  }
  target.images.push_back(std::move(view));
  return target.images.back().get();
}

// Expects run to have checked already that step.target has a record, since the result of target_of
// is used unchecked.
std::string Apply::plan_strings(const StringsEntry& step, std::uint32_t scripts) {
  Target* target = target_of(step.target);
  std::string problem;
  if (!open_target(*target, problem)) return problem;
  const std::string table_path = join_path(opened_.folder, step.table);
  // Refuses a table reached through a link or junction below the project folder.
  if (auto link = kit::first_link_below(opened_.folder, table_path)) {
    return step.table + ": a symbolic link or junction is in the way: " + *link;
  }
  auto work = std::make_unique<StringsWork>();
  {
    std::error_code why;
    const kit::File table = kit::File::open(table_path, kit::FileAccess::read, why);
    if (!table) return step.table + ": cannot open: " + kit::describe(why);
    // Checked after the open, so a folder or device that opens is still refused.
    if (kit::path_kind(table_path) != kit::PathKind::file) {
      return step.table + ": not a file";
    }
    work->bytes = kit::read_whole_file(table);
    // An empty `why` means the read failed for want of memory, not from the file.
    if (!work->bytes) {
      return step.table + (work->bytes.why ? ": cannot read: " + kit::describe(work->bytes.why)
                                           : std::string(": does not fit in memory"));
    }
  }
  if (sorvane::looks_like_utf16(work->bytes.text())) return utf16_table_line(step.table);
  // The table read and its slots checked against the target as it is, as check does.
  sorvane::TableReview review;
  {
    // The target is mapped only for the review and let go at the end of this block.
    TargetBytes now;
    if (auto why = now.map(target->file)) {
      return step.target + ": cannot be read: " + kit::describe(why);
    }
    review = sorvane::review_table(work->bytes.text(), now.bytes(), {.scripts = scripts});
    // Checked after the review, so a target that changed during it refuses the step.
    if (now.damaged()) return step.target + ": changed while it was read";
  }
  for (const std::string& line : finding_lines(step.table, review, options_.report)) {
    step_line("  " + line);
  }
  step_line(step.table + " into " + step.target + ": " + sorvane::format_summary(review));
  // Lines that would overwrite text other than their own refuse the whole run unless --force; with
  // --force they count as a warning below.
  if (review.refused_lines > 0 && !options_.force) {
    return step.table + ": " +
           plural(review.refused_lines, "line writes over what is not its text",
                  "lines write over what is not their text") +
           " in " + step.target + " (--force writes them as they stand)";
  }
  if (!review.clean()) ++warnings_;
  work->table = std::move(review.table);
  sorvane::InsertOptions options;
  options.padding = step.pad == Pad::zero ? sorvane::Padding::zero : sorvane::Padding::space;
  options.allow_growth = step.allow_grow;
  // Planned against the recorded size, which run has just checked the target still has.
  work->insertion =
      sorvane::plan_string_insertion(work->table, target->record->size, options, nullptr);
  target->changes.push_back({work->insertion.change, work->insertion.filler()});
  // Moved only after the filler is pushed: the unique_ptr keeps the insertion where it is, so the
  // filler stays valid.
  strings_.push_back(std::move(work));
  return {};
}

std::string Apply::plan_textures(const TexturesEntry& step) {
  const std::size_t cut = step.mask.find_last_of("/\\");
  const std::string mask_folder = cut == std::string::npos ? "" : step.mask.substr(0, cut + 1);
  std::size_t matched = 0;
  for (const kit::FoundFile& found : kit::find_files(join_path(opened_.application, step.mask))) {
    // Skips an entry only when its attributes are exactly the directory attribute.
    if (found.attributes == kit::kDirectoryAttribute) continue;
    ++matched;
    const std::string relative = mask_folder + found.name;
    Target* target = target_of(relative);
    if (target == nullptr) {
      // Unlike strings and fonts, texture targets are known only here, so their records are
      // checked per matched file.
      return relative + ": has no [[targets]] record: its version cannot be checked";
    }
    std::string problem;
    kit::FileView* image = image_of(*target, problem);
    if (image == nullptr) return problem;
    // The texture folders lie in the project folder, where the application has the data file.
    const std::string base = mask_folder + texinsert::base_name(found.name);
    texinsert::DdsFiles source(target->file, opened_.folder);
    std::vector<std::string> refusals;
    texinsert::InsertionPlan plan = texinsert::plan_insertions(
        image->data(), image->size(), base, source,
        {.on_refusal = [&](const std::string& message) { refusals.push_back(message); }});
    if (!plan.failure.empty()) return plan.failure;
    // Refuses when the file changed under the image during planning.
    if (texinsert::changed_under(target->file, *image)) {
      return relative + ": changed while it was read";
    }
    for (const std::string& message : refusals) step_line("  " + message);
    std::string line = relative + ": " + std::to_string(plan.inserted) + " textures inserted, " +
                       std::to_string(plan.refused) + " refused, " +
                       std::to_string(plan.passed_over) + " passed over";
    if (plan.refused > 0) ++warnings_;
    step_line(line);
    target->changes.push_back(
        {plan.change, texinsert::image_bytes({image->data(), image->size()})});
  }
  // A mask that matched nothing, or only folders, refuses the run.
  if (matched == 0) return step.mask + ": matches no file";
  return {};
}

std::string Apply::plan_fonts(const FontsEntry& step) {
  // Expects run to have checked already that step.file has a record.
  Target* target = target_of(step.file);
  std::string problem;
  kit::FileView* image = image_of(*target, problem);
  if (image == nullptr) return problem;
  // The font data files lie in the project folder, in the folders the walk names after the
  // resource file's path in the application folder; nothing is made anywhere.
  brimfold::FontInsertionPlan plan = brimfold::plan_font_insertion(
      target->file, *image, step.file, {.make_folders = false}, opened_.folder);
  using Status = brimfold::FontInsertionPlan::Status;
  // Not a resource file is a warning and an empty step, not a refusal.
  if (plan.status == Status::not_resource_file) {
    ++warnings_;
    step_line(step.file + ": not a resource file: nothing to insert");
    return {};
  }
  if (plan.status != Status::planned) return step.file + ": " + plan.failure;
  for (const brimfold::EntryMessage& m : plan.messages) {
    step_line("  " + step.file + ": " + m.caption + ": " + m.text);
  }
  // Any refused font makes the run end with warnings.
  if (!plan.messages.empty()) ++warnings_;
  step_line(step.file + ": " + std::to_string(plan.inserted.size()) + " fonts inserted, " +
            std::to_string(plan.messages.size()) + " refused, " + std::to_string(plan.passed_over) +
            " passed over");
  target->changes.push_back({plan.change, brimfold::image_bytes(*image)});
  return {};
}

int Apply::run() {
  // A real run first mends any change set an earlier run left; a dry run only says that one is
  // there.
  if (!options_.dry_run) {
    if (!recover_project(opened_, "project apply")) return kFailed;
  } else if (kit::path_kind(change_set_marker(opened_)) != kit::PathKind::missing) {
    kit::console_print(
        "patchkit project apply: an earlier run was cut short; a run without --dry-run "
        "mends it first\n");
  }
  const Project& project = opened_.project;
  // Every target must be the version the project was made for.
  std::size_t off = 0;
  // Every target is examined before refusing, so every one that is off gets printed, not just the
  // first.
  for (const TargetRecord& record : project.targets) {
    const TargetNow now = examine_target(opened_.application, record.path);
    if (const std::string problem = version_problem(record, now); !problem.empty()) {
      kit::console_print("%s: %s\n", record.path.c_str(), problem.c_str());
      ++off;
      continue;
    }
    auto target = std::make_unique<Target>();
    target->record = &record;
    target->path = absolute_path(join_path(opened_.application, record.path));
    targets_.push_back(std::move(target));
  }
  if (off > 0) {
    return refuse(std::to_string(off) + " of " + std::to_string(project.targets.size()) +
                  " targets not as recorded: nothing written");
  }
  // Done before any planning, since plan_strings and plan_fonts rely on the lookup succeeding.
  for (const StringsEntry& step : project.strings) {
    if (target_of(step.target) == nullptr) {
      return refuse(step.target +
                    ": has no [[targets]] record: its version cannot be checked; "
                    "nothing written");
    }
  }
  for (const FontsEntry& step : project.fonts) {
    if (target_of(step.file) == nullptr) {
      return refuse(step.file +
                    ": has no [[targets]] record: its version cannot be checked; "
                    "nothing written");
    }
  }

  // Every step planned on its target, in the order of the project file.
  const auto scripts = chosen_scripts(options_.report, "project apply");
  if (!scripts) return kFailed;
  for (const StringsEntry& step : project.strings) {
    if (auto problem = plan_strings(step, *scripts); !problem.empty()) {
      // Printed here because a failed strings step returns before the report is printed at the
      // end.
      if (!progress_) {
        for (const std::string& line : report_) kit::console_print("%s\n", line.c_str());
      }
      return refuse(problem + "; nothing written");
    }
  }
  for (const TexturesEntry& step : project.textures) {
    if (auto problem = plan_textures(step); !problem.empty()) {
      return refuse(problem + "; nothing written");
    }
  }
  for (const FontsEntry& step : project.fonts) {
    if (auto problem = plan_fonts(step); !problem.empty()) {
      return refuse(problem + "; nothing written");
    }
  }

  // One change per target, whatever the number of steps that name it.
  std::vector<std::pair<Target*, StepChange>> merged;
  std::uint64_t bytes = 0;
  for (auto& target : targets_) {
    if (target->changes.empty()) continue;
    // Uses the recorded size as the old size of the merged plan.
    StepChange change = merge(target->changes, target->record->size);
    // A target whose steps change nothing is left out of the set.
    if (change.plan.empty()) continue;
    // Counted over normalised ranges, so bytes that several steps overlap count once.
    for (const kit::ByteRange& r : kit::normalise_ranges(change.plan.ranges)) bytes += r.size;
    merged.emplace_back(target.get(), std::move(change));
  }
  if (!progress_) {
    for (const std::string& line : report_) kit::console_print("%s\n", line.c_str());
  }
  const std::string what = std::to_string(merged.size()) + " of " +
                           std::to_string(targets_.size()) + " targets, " +
                           sorvane::with_thousands(bytes) + " bytes";
  // Stops before write, so a dry run never creates the change set or touches the project file.
  if (options_.dry_run) {
    kit::console_print("dry run: %s would change; nothing written\n", what.c_str());
    return warnings_ > 0 ? kWarnings : kClean;
  }
  if (merged.empty()) {
    kit::console_print("nothing to change: no target differs from what the project makes\n");
    return warnings_ > 0 ? kWarnings : kClean;
  }
  if (const int code = write(merged); code != kClean) return code;
  kit::console_print("%s changed; patchkit project undo gives the originals back\n", what.c_str());
  return warnings_ > 0 ? kWarnings : kClean;
}

// The order is needed: prepare, commit and keep the undo files, record the new digests in
// patchkit.toml, then finish. A failure before finish rolls the targets back.
int Apply::write(std::vector<std::pair<Target*, StepChange>>& merged) {
  const std::string marker = change_set_marker(opened_);
  std::unique_ptr<kit::ChangeSet> set = std::make_unique<kit::ChangeSet>(marker);
  for (auto& [target, change] : merged) {
    // Each target's journal becomes TARGET.undo next to it.
    set->add(target->file, target->path, change.plan, change.bytes, target->path + ".undo");
  }
  const auto failed = [&](const kit::ChangeSetFailure& failure) {
    return refuse_set(set_failure_text(*set, marker, failure), failure.restored);
  };
  if (auto f = set->prepare()) return failed(f);
  if (progress_) kit::console_print("writing %s targets\n", std::to_string(set->size()).c_str());
  if (auto f = set->commit()) return failed(f);
  if (auto f = set->keep_undo()) return failed(f);

  // What every target became, recorded before the set stands: a kill from here on rolls the
  // targets back, and the record of a translation that did not happen is never trusted alone.
  Project project = opened_.project;
  // A target the set did not change records its original digest as translated; a changed one
  // records the digest the set computed after writing, matched by absolute path.
  for (TargetRecord& record : project.targets) {
    record.translated_sha256 = record.sha256;
    for (std::size_t i = 0; i < set->size(); ++i) {
      if (set->path(i) == absolute_path(join_path(opened_.application, record.path))) {
        record.translated_sha256 = set->after_digest(i);
      }
    }
  }
  if (auto why = write_project_file(opened_, project)) {
    // If the project file cannot be written, the set is dropped, and drop_change_set tells whether
    // every target got its bytes back.
    return refuse_set(opened_.file + ": " + kit::describe(why), drop_change_set(set, marker));
  }
  if (auto f = set->finish()) {
    // A finish that fails after the set stands is only a warning; the marker is left for the next
    // run to complete.
    if (!set->stands()) return failed(f);
    kit::console_print(
        "patchkit project apply: %s: %s; the change stands, the next run completes it\n",
        marker.c_str(), kit::describe(f.why).c_str());
    ++warnings_;
  }
  return kClean;
}

}  // namespace

Command add_project_apply_command(CLI::App& project) {
  // Shared so the run lambda owns the options once this function returns; CLI11 writes the flags
  // into them before the lambda runs.
  auto options = std::make_shared<ApplyOptions>();
  CLI::App* apply = project.add_subcommand(
      "apply",
      "Puts every step of the project into the application, all or nothing: every target "
      "changed, or none");
  add_project_folder(*apply, options->folder);
  apply->add_flag("--dry-run", options->dry_run, "plan and report every step; write nothing");
  apply->add_flag("-f,--force", options->force,
                  "writes table lines whose slot covers what is not their text in the target");
  add_table_report_options(*apply, options->report);
  apply->footer(
      "Every target must be the version recorded in patchkit.toml (size and SHA-256), or "
      "nothing is written. Every step is planned before anything is written; then every target "
      "is changed, each one's original bytes kept in TARGET.undo, and what each became recorded "
      "as translated_sha256. A string table's slots are checked against their target as check "
      "does: a slot over what is not its text refuses the run unless --force. A run that is cut "
      "short (a kill, a full disk) is rolled back, at "
      "once or by the next apply or undo, from DIR/patchkit.toml-changeset.\n"
      "Exit codes: 0 applied, 1 applied with warnings (texts cut, lines or entries refused), "
      "2 refused or failed: nothing written.");
  return {apply, [options] {
            OpenedProject opened;
            // `opened` lives for the whole run, as Apply and its targets keep references into it.
            if (!open_project(options->folder, "project apply", opened)) return kFailed;
            return Apply(opened, *options).run();
          }};
}

}  // namespace patchkit
