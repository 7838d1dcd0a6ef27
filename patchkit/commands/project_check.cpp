// patchkit project check [DIR]: whether every file of the application is still the version the
// project was made for, and what `sorvane` would make of every string table in it. Writes
// nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/platform.h"
#include "common/util/file_bytes.h"
#include "common/util/numbers.h"
#include "patchkit/commands/commands.h"
#include "patchkit/commands/picture_files.h"
#include "patchkit/commands/table_report.h"
#include "patchkit/project/front.h"
#include "patchkit/project/project_originals.h"
#include "patchkit/project/project_paths.h"
#include "patchkit/project/project_pictures.h"
#include "patchkit/project/project_strings.h"
#include "sorvane/table_check.h"
#include "sorvane/text_encoding.h"
#include "texinsert/file_visit.h"
#include "texinsert/insertion_plan.h"
#include "texinsert/texture_record.h"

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

// A target as the project found it, for the slot check: the file as it is with the original
// bytes the project keeps of it put back (what apply plans over), cut to its recorded size.
class OriginalImage {
 public:
  // Empty when it can be read; otherwise why not.
  std::string read(const OpenedProject& opened, const std::string& target,
                   const TargetRecord* record) {
    std::error_code why;
    file_ = kit::File::open(join_path(opened.application, target), kit::FileAccess::read, why);
    if (!file_) return "its target " + target + " cannot be opened: " + kit::describe(why);
    const std::uint64_t size = file_.size(why);
    if (!why && size > 0) view_ = kit::FileView::map(file_, kit::ViewMode::private_copy, why);
    if (why) return "its target " + target + " cannot be read: " + kit::describe(why);
    size_ = static_cast<std::size_t>(view_.size());
    if (record == nullptr) return {};
    Originals originals;
    why = read_originals(join_path(opened.folder, originals_path(target)), originals);
    if (why == std::errc::no_such_file_or_directory) why = {};  // never applied: as it is
    if (why) {
      return "its original bytes in " + originals_path(target) +
             " cannot be used: " + kit::describe(why);
    }
    if (originals.size == record->size && originals.sha256 == record->sha256) {
      if ((why = originals.overlay(0, {view_.data(), size_}))) {
        return "its original bytes in " + originals_path(target) +
               " cannot be read: " + kit::describe(why);
      }
    }
    size_ = static_cast<std::size_t>(std::min<std::uint64_t>(size_, record->size));
    return {};
  }
  std::span<const std::uint8_t> bytes() const { return {view_.data(), size_}; }
  // A private copy: a plan may write into it.
  std::uint8_t* data() { return view_.data(); }
  const kit::File& file() const { return file_; }
  bool damaged() const { return view_.damaged(); }

 private:
  kit::File file_;
  kit::FileView view_;
  std::size_t size_ = 0;
};

// The table or PO file of a strings step read whole into `bytes`: empty when it can be,
// otherwise why not.
std::string read_step_table(const OpenedProject& opened, const StringsEntry& step,
                            kit::FileBytes& bytes) {
  const std::string table_path = join_path(opened.folder, step.table);
  if (auto link = kit::first_link_below(opened.folder, table_path)) {
    return "a symbolic link or junction is in the way: " + *link;
  }
  std::error_code why;
  const kit::File table = kit::File::open(table_path, kit::FileAccess::read, why);
  if (!table) return "cannot open: " + kit::describe(why);
  bytes = kit::read_whole_file(table);
  if (!bytes) {
    return bytes.why ? "cannot read: " + kit::describe(bytes.why)
                     : std::string("does not fit in memory");
  }
  if (sorvane::looks_like_utf16(bytes.text())) return utf16_table_line(step.table);
  return {};
}

// The check of one strings step against its target as the project found it: every line or entry
// that is not written as it stands and why, at most --max-messages of them; true when there is
// nothing to say.
bool check_strings(const OpenedProject& opened, const StringsEntry& step,
                   const ProjectCheckOptions& options, std::uint32_t scripts) {
  const auto fail = [&](const std::string& why) {
    kit::console_print("%s: %s\n", step.table.c_str(), why.c_str());
    return false;
  };
  kit::FileBytes bytes;
  if (auto problem = read_step_table(opened, step, bytes); !problem.empty()) return fail(problem);
  const TargetRecord* record = record_of(opened.project, step.target);
  OriginalImage image;
  if (auto problem = image.read(opened, step.target, record); !problem.empty()) {
    return fail(problem);
  }
  const bool po_file = is_po_path(step.table);
  PoStrings po;
  sorvane::TableReview review;
  std::vector<ReportLine> lines;
  if (po_file) {
    po = read_strings_po(bytes.text());
    for (const po::Problem& p : po.problems) lines.push_back(po_line(step.table, p));
    if (po.problems.empty()) {
      review = sorvane::review_entries(std::move(po.table), image.bytes(), {.scripts = scripts});
      lines = po_finding_lines(step.table, po, review);
    }
  } else {
    review = sorvane::review_table(bytes.text(), image.bytes(), {.scripts = scripts});
    lines = all_finding_lines(step.table, review);
  }
  if (image.damaged()) return fail("its target " + step.target + " changed while it was read");
  const bool grows_unasked = review.growth > 0 && !step.allow_grow;
  const std::string note = po_file ? std::string() : review.sorvane_note();
  if (lines.empty() && note.empty() && !grows_unasked && record != nullptr) return true;
  print_line(step.table + " into " + step.target + ":");
  if (record == nullptr) {
    print_line("  " + step.target + " has no [[targets]] record: its version cannot be checked");
  }
  for (const std::string& line : limited_lines(std::move(lines), options.report)) {
    print_line("  " + line);
  }
  if (!note.empty()) print_line("  " + step.table + ": " + note);
  if (grows_unasked) {
    print_line("  the target would grow by " + sorvane::with_thousands(review.growth) +
               " bytes, which allow_grow = false refuses");
  }
  if (!po_file) {
    print_line("  " + sorvane::format_summary(review));
  } else if (po.problems.empty()) {
    print_line("  " + po_summary(po, review));
  }
  return false;
}

// Every texture of the textures steps as apply takes it, by apply's own pixel source over each
// data file as the project found it: what apply refuses (two files changed, a picture of the
// wrong size or that cannot be read, a DDS file of another format) and what it warns of (a
// picture that lost its alpha), one line each under the data file's name. How many lines.
std::size_t check_pictures(const OpenedProject& opened) {
  if (opened.project.textures.empty()) return 0;
  TextureSums sums;
  if (auto why = read_texture_sums(opened.folder, sums)) {
    print_line(std::string(kTextureSumsPath) + ": cannot be read: " + kit::describe(why));
    return 1;
  }
  const TextureEdits edits(opened.folder, sums);
  std::size_t found = 0;
  for (const TexturesEntry& step : opened.project.textures) {
    const std::size_t cut = step.mask.find_last_of("/\\");
    const std::string mask_folder = cut == std::string::npos ? "" : step.mask.substr(0, cut + 1);
    for (const kit::FoundFile& file : kit::find_files(join_path(opened.application, step.mask))) {
      if (file.attributes == kit::kDirectoryAttribute) continue;
      const std::string relative = mask_folder + file.name;
      std::vector<std::string> lines;
      OriginalImage image;
      if (auto problem = image.read(opened, relative, record_of(opened.project, relative));
          !problem.empty()) {
        lines.push_back(problem);
      } else {
        ProjectPictures pictures(image.file(), opened.folder, edits, image.data(),
                                 image.bytes().size());
        const texinsert::InsertionPlan plan = texinsert::plan_insertions(
            image.data(), image.bytes().size(), mask_folder + texinsert::base_name(file.name),
            pictures, {.on_refusal = [&](const std::string& message) {
              lines.push_back(message + ": apply refuses the texture");
            }});
        if (!plan.failure.empty()) lines.push_back(plan.failure);
        for (const std::string& warning : pictures.warnings())
          lines.push_back("warning: " + warning);
      }
      if (lines.empty()) continue;
      print_line(relative + ":");
      for (const std::string& line : lines) print_line("  " + line);
      found += lines.size();
    }
  }
  return found;
}

}  // namespace

int run_project_check(const ProjectCheckOptions& options) {
  const auto scripts = chosen_scripts(options.report, "project check");
  if (!scripts) return kFailed;
  OpenedProject opened;
  if (!open_project(options.folder, "project check", opened)) return kFailed;
  std::size_t targets_off = 0, tables_off = 0;
  for (const TargetRecord& record : opened.project.targets) {
    if (!check_target(opened, record)) ++targets_off;
  }
  for (const StringsEntry& step : opened.project.strings) {
    if (!check_strings(opened, step, options, *scripts)) ++tables_off;
  }
  const std::size_t pictures_off = check_pictures(opened);
  const std::size_t targets = opened.project.targets.size();
  const std::size_t tables = opened.project.strings.size();
  const std::string summary =
      kit::with_thousands(targets) + " targets: " + kit::with_thousands(targets - targets_off) +
      " as recorded, " + kit::with_thousands(targets_off) + " not; " + kit::with_thousands(tables) +
      " string tables: " + kit::with_thousands(tables - tables_off) + " clean, " +
      kit::with_thousands(tables_off) + " with warnings";
  print_line(summary);
  return finished(targets_off + tables_off + pictures_off > 0);
}

}  // namespace patchkit
