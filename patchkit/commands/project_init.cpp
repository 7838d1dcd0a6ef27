// patchkit project init DIR APP_DIR [--strings TARGET]... [--textures MASK]... [--fonts FILE]...:
// starts a translation project. Writes DIR/patchkit.toml with one step per option and a record
// (size, SHA-256) of every file the steps change; for a strings step, a PO file (or, with
// --strings-table, a string table) of every slot the translator's scan finds in the target, in
// the project folder; and the original bytes of every slot and texture in DIR/.patchkit/.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brimfold/font_extract.h"
#include "common/platform/platform.h"
#include "common/util/file_bytes.h"
#include "common/util/numbers.h"
#include "common/util/output_file.h"
#include "patchkit/commands/commands.h"
#include "patchkit/commands/project_scan.h"
#include "patchkit/commands/table_report.h"
#include "patchkit/project/front.h"
#include "patchkit/project/progress.h"
#include "patchkit/project/project_originals.h"
#include "patchkit/project/project_paths.h"
#include "patchkit/project/project_pictures.h"
#include "patchkit/project/project_strings.h"
#include "sorvane/slot_scan.h"
#include "sorvane/string_table.h"
#include "sorvane/table_check.h"
#include "sorvane/text_encoding.h"
#include "texinsert/file_visit.h"
#include "texinsert/texture_record.h"

namespace patchkit {
namespace {

int refuse(const std::string& message) {
  return report_failure("project init", message);
}

// The steps of an init, each of at most a few dozen lines: what the project will hold is worked
// out whole first (the steps' files scanned, every output made in memory), then written, the
// project file last; the font data files come after, by brimfold's walk. A step that refuses
// returns its reason, and nothing is written.
class Init {
 public:
  explicit Init(const ProjectInitOptions& options) : options_(options) {}

  int run() {
    const std::optional<std::uint32_t> scripts = chosen_scripts(options_.scripts, "project init");
    if (!scripts) return kFailed;
    scripts_ = *scripts;
    if (auto problem = name_steps(); !problem.empty()) return refuse(problem);
    if (!reads_back()) return refuse("nothing written");
    for (const StringsEntry& step : project_.strings) {
      if (auto problem = plan_strings(step); !problem.empty()) return refuse(problem);
    }
    for (const TexturesEntry& step : project_.textures) {
      if (auto problem = plan_textures(step); !problem.empty()) return refuse(problem);
    }
    for (const FontsEntry& step : project_.fonts) {
      if (auto problem = record_file(step.file); !problem.empty()) return refuse(problem);
      fonts_to_extract_.push_back(step.file);
    }
    // The file as written must read back: two spellings of one target ("data//ui.bin") are
    // refused here rather than left for every later command to stumble on.
    if (!reads_back()) return refuse("nothing written");
    keep_originals();
    if (auto problem = write_outputs(); !problem.empty()) return refuse(problem);
    for (const std::string& file_name : fonts_to_extract_) extract_fonts(file_name);
    return report();
  }

 private:
  // The project's steps as the options name them, and the refusals that need no file read.
  std::string name_steps() {
    project_file_ = join_path(options_.folder, kProjectFileName);
    if (kit::path_kind(project_file_) != kit::PathKind::missing) {
      return project_file_ + " exists already: a project is never overwritten";
    }
    if (!options_.language.empty() && !valid_language(options_.language)) {
      return "--language " + options_.language +
             ": not a language code as a PO header names it (de, pt_BR, sr@latin)";
    }
    if (options_.strings.empty() && options_.textures.empty() && options_.fonts.empty()) {
      return "no step: name at least one --strings, --textures or --fonts file";
    }
    project_.application = recorded_application(options_.folder, options_.application);
    for (const std::string& target : options_.strings) {
      const std::string table =
          "strings/" + forward_slashes(target) + (options_.strings_table ? ".txt" : ".po");
      project_.strings.push_back({table, target, Pad::space, false});
    }
    for (const std::string& mask : options_.textures) project_.textures.push_back({mask});
    for (const std::string& file : options_.fonts) project_.fonts.push_back({file});
    return {};
  }

  // Every path as the project file holds it, by the same rules as reading one; the problems are
  // printed.
  bool reads_back() const {
    Project reread;
    const auto problems = parse_project(write_project(project_), reread);
    for (const ProjectProblem& p : problems) kit::console_print("%s\n", p.message.c_str());
    return problems.empty();
  }

  void add_target(const std::string& path) {
    if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) paths_.push_back(path);
  }
  bool known(const std::string& path) const {
    return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
  }

  // A target of a textures or fonts step, recorded with its size and digest once.
  std::string record_file(const std::string& path) {
    if (known(path)) return {};
    const TargetNow now = examine_target(options_.application, path);
    if (now.kind != TargetNow::Kind::present) return path + ": " + describe_target_problem(now);
    project_.targets.push_back({path, now.size, now.sha256, std::nullopt});
    add_target(path);
    return {};
  }

  // The scan of a strings target: its PO file (or table) and the ranges of its slots.
  std::string plan_strings(const StringsEntry& step) {
    const TargetNow now = examine_target(options_.application, step.target);
    if (now.kind != TargetNow::Kind::present && now.kind != TargetNow::Kind::unreadable) {
      return step.target + ": " + describe_target_problem(now);
    }
    if (kit::path_kind(join_path(options_.folder, step.table)) != kit::PathKind::missing) {
      return step.table + " exists already: it is never overwritten";
    }
    TargetRecord record;
    record.path = step.target;
    std::vector<sorvane::ScannedSlot> slots;
    if (auto why = scan_target(join_path(options_.application, step.target),
                               {.min_units = options_.min_units, .scripts = scripts_}, record.size,
                               record.sha256, slots)) {
      return step.target + ": cannot be read: " + kit::describe(why);
    }
    if (options_.zero_room) take_zero_room(slots);
    std::size_t beyond = 0;
    outputs_.push_back(
        {step.table,
         {is_po_path(step.table) ? slots_po(slots, step.target, options_.language, beyond)
                                 : table_text(slots, beyond),
          {}}});
    std::vector<kit::ByteRange>& ranges = kept_ranges_[step.target];
    for (const sorvane::ScannedSlot& slot : slots) {
      ranges.push_back({slot.offset, std::uint64_t{slot.slot_length} * 2});
    }
    lines_.push_back(step.target + ": " + sorvane::with_thousands(slots.size() - beyond) +
                     " slots into " + step.table);
    if (beyond > 0) {
      lines_.push_back(step.target + ": " + sorvane::with_thousands(beyond) +
                       " slots past 4 GiB left out: a table's offsets end there");
      left_out_ += beyond;
    }
    if (!known(step.target)) project_.targets.push_back(record);
    add_target(step.target);
    return {};
  }

  // The DDS files and PNG pictures of every file the mask matches, in the project folder where
  // the application has the data file: what project apply reads back. What each file was
  // written as is recorded, so that apply knows which of the two a translator changed.
  std::string plan_textures(const TexturesEntry& step) {
    const std::size_t cut = step.mask.find_last_of("/\\");
    const std::string mask_folder = cut == std::string::npos ? "" : step.mask.substr(0, cut + 1);
    std::vector<std::string> matched;
    for (const kit::FoundFile& found :
         kit::find_files(join_path(options_.application, step.mask))) {
      if (found.attributes == kit::kDirectoryAttribute) continue;
      if (auto problem = record_file(mask_folder + found.name); !problem.empty()) return problem;
      matched.push_back(found.name);
    }
    if (matched.empty()) return step.mask + ": matches no file";
    std::size_t textures = 0;
    std::vector<std::string> out_of_file;
    for (const std::string& name : matched) {
      const std::string relative = mask_folder + name;
      std::vector<TextureOutput> made;
      if (auto why = texture_outputs(join_path(options_.application, relative),
                                     mask_folder + texinsert::base_name(name), made, out_of_file,
                                     texture_sums_)) {
        return relative + ": cannot be read: " + kit::describe(why);
      }
      for (TextureOutput& texture : made) {
        kept_ranges_[relative].push_back(texture.range);
        outputs_.push_back(std::move(texture.dds));
        outputs_.push_back(std::move(texture.png));
      }
      textures += made.size();
    }
    for (const std::string& dds : out_of_file) {
      lines_.push_back("  " + step.mask + ": " + dds +
                       ": refused: its data lies past the end of the file");
    }
    lines_.push_back(step.mask + ": " + kit::with_thousands(matched.size()) +
                     (matched.size() == 1 ? " file, " : " files, ") +
                     kit::with_thousands(textures) + " textures extracted");
    if (!out_of_file.empty()) {
      lines_.push_back(step.mask + ": " + kit::with_thousands(out_of_file.size()) +
                       " records left out: their data lies past the end of the file");
      left_out_ += out_of_file.size();
    }
    return {};
  }

  // The original bytes of every range known to change, kept in the project from the start
  // (apply keeps those of any other range it comes to change), read when they are written.
  void keep_originals() {
    // After the texture files, whose digests it lists as they are written.
    if (!project_.textures.empty()) outputs_.push_back(texture_sums_output(texture_sums_));
    for (const TargetRecord& record : project_.targets) {
      outputs_.push_back({originals_path(record.path),
                          kept_originals(options_.application, record, kept_ranges_[record.path]),
                          true});
    }
  }

  // Everything is known: the tables, then the project file, which names them, last, once
  // everything before it is on disk (the thousands of texture files flushed at one go). A
  // failure removes the files this run made, never one that was there already (a kept edit, or
  // the same bytes).
  std::string write_outputs() {
    static_cast<void>(kit::create_folder(kit::native_path(options_.folder)));
    outputs_.push_back({std::string(kProjectFileName), {write_project(project_), {}}});
    std::vector<std::string> created;
    OutputBatch batch;
    // Measured by the texture data read and encoded, which is where the time goes.
    std::uint64_t work = 0, done = 0;
    for (const PendingOutput& output : outputs_) work += output.work;
    Progress progress("init: writing the project's files", work, "bytes of textures");
    const auto failed = [&](const std::string& relative, std::error_code why) {
      for (const std::string& made : created) {
        static_cast<void>(kit::remove_file(join_path(options_.folder, made)));
      }
      return join_path(options_.folder, relative) + ": " + kit::describe(why) + "; nothing written";
    };
    for (const PendingOutput& output : outputs_) {
      const bool last = &output == &outputs_.back();
      std::string unsettled;
      if (last || batch.full()) {
        if (auto why = batch.settle(unsettled)) return failed(unsettled, why);
      }
      bool made = false;
      if (auto why = write_output(options_.folder, output, kept_, made, last ? nullptr : &batch)) {
        return failed(output.relative, why);
      }
      if (made) created.push_back(output.relative);
      progress.advance(done += output.work);
    }
    return {};
  }

  // The font data files, by brimfold-extract's walk with the resource file's path taken below
  // the project folder: its folders and files are made there, and nowhere in the application.
  void extract_fonts(const std::string& file_name) {
    const auto left = [&](const std::string& line) {
      lines_.push_back(line);
      ++left_out_;
    };
    std::error_code why;
    const kit::File file =
        kit::File::open(join_path(options_.application, file_name), kit::FileAccess::read, why);
    kit::FileView view;
    if (file) view = kit::FileView::map(file, kit::ViewMode::read_only, why);
    if (why) {
      return left(file_name + ": cannot be read: " + kit::describe(why) +
                  "; its fonts are not extracted");
    }
    // Every refused entry and output is named with its reason, as extract fonts names it.
    std::optional<Progress> progress;
    const brimfold::FontExtraction extraction = brimfold::extract_font_data_files(
        file, view, join_path(options_.folder, file_name),
        {.existing = brimfold::ExistingOutput::keep_if_different,
         .show =
             [&](const std::string& text, const std::string& caption) {
               lines_.push_back("  " + file_name + ": " + message_line(text, caption));
             },
         .refused_entry =
             [&](const std::string& plain) {
               std::string line = "  " + file_name;
               line += ": refused: ";
               line += plain;
               lines_.push_back(std::move(line));
             },
         .walked = walk_progress(progress, "init " + file_name, "entries")});
    progress.reset();
    if (extraction.status == brimfold::FontExtraction::Status::not_resource_file) {
      return left(file_name + ": not a resource file: no fonts to extract");
    }
    if (extraction.status != brimfold::FontExtraction::Status::done) {
      return left(file_name + ": " + extraction.failure + "; its fonts are not extracted");
    }
    lines_.push_back(file_name + ": " +
                     kit::with_thousands(extraction.written + extraction.unchanged) +
                     " font data files extracted");
    const std::size_t trouble = extraction.kept.size() + extraction.refused_entries +
                                extraction.refused_outputs + extraction.failed;
    if (trouble > 0) {
      lines_.push_back(file_name + ": " +
                       plural(trouble, "font entry or data file", "font entries or data files") +
                       " not extracted (see above)");
      left_out_ += trouble;
    }
  }

  // What the steps found, and the summary.
  int report() {
    for (const std::string& relative : kept_) {
      lines_.push_back(relative + " differs from what would be written: kept");
      ++left_out_;
    }
    for (const std::string& line : lines_) kit::console_print("%s\n", line.c_str());
    const std::string summary =
        project_file_ + " written: " + kit::with_thousands(project_.strings.size()) + " strings, " +
        kit::with_thousands(project_.textures.size()) + " textures and " +
        kit::with_thousands(project_.fonts.size()) + " fonts steps, " +
        kit::with_thousands(project_.targets.size()) + " targets";
    kit::console_print("%s\n", summary.c_str());
    return left_out_ > 0 ? kWarnings : kClean;
  }

  const ProjectInitOptions& options_;
  std::uint32_t scripts_ = 0;
  std::string project_file_;
  Project project_;
  std::vector<std::string> paths_;  // every target, each once, in the order the steps name them
  std::vector<PendingOutput> outputs_;
  std::vector<std::string> lines_;
  std::size_t left_out_ = 0;
  std::vector<std::string> fonts_to_extract_;  // written after the tables, by brimfold's walk
  // The ranges of each target whose original bytes the project keeps from the start.
  std::map<std::string, std::vector<kit::ByteRange>> kept_ranges_;
  std::vector<std::string> kept_;  // extracted files there already with other bytes
  // The texture files as written, filled as they are.
  std::shared_ptr<TextureSums> texture_sums_ = std::make_shared<TextureSums>();
};

}  // namespace

int run_project_init(const ProjectInitOptions& options) {
  return Init(options).run();
}

}  // namespace patchkit
