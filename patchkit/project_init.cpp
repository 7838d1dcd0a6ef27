// patchkit project init DIR APP_DIR [--strings TARGET]... [--textures MASK]... [--fonts FILE]...:
// starts a translation project. Writes DIR/patchkit.toml with one step per option and a record
// (size, SHA-256) of every file the steps change; for a strings step, a first string table of
// every slot the translator's scan finds in the target, in the project folder.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brimfold/font_extract.h"
#include "common/file_bytes.h"
#include "common/output_file.h"
#include "common/platform.h"
#include "patchkit/commands.h"
#include "patchkit/front.h"
#include "patchkit/project_paths.h"
#include "sorvane/slot_scan.h"
#include "sorvane/string_table.h"
#include "sorvane/table_check.h"
#include "sorvane/text_encoding.h"
#include "texinsert/extraction.h"
#include "texinsert/file_visit.h"
#include "texinsert/texture_record.h"

namespace patchkit {
namespace {

struct InitOptions {
  std::string folder;
  std::string application;
  std::vector<std::string> strings;
  std::vector<std::string> textures;
  std::vector<std::string> fonts;
  std::string scripts;
};

// A file to write once everything has been checked.
struct PendingOutput {
  std::string relative;  // in the project folder
  std::string text;
};

int refuse(const std::string& message) {
  return report_failure("project init", message);
}

// The application folder as the project file records it: relative to the project folder where
// both can be reached that way, absolute otherwise.
std::string recorded_application(const std::string& folder, const std::string& application) {
  namespace fs = std::filesystem;
  if (is_absolute_path(application)) return application;
  std::error_code why;
  const fs::path app = fs::absolute(fs::path(kit::native_path(application)), why);
  const fs::path project = fs::absolute(fs::path(kit::native_path(folder)), why);
  if (why) return application;
  const fs::path relative = app.lexically_normal().lexically_relative(project.lexically_normal());
  if (relative.empty()) return app.lexically_normal().generic_string();
  return relative.generic_string();
}

std::string forward_slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// Reads the target once: its SHA-256 and the slots of the translator's scan.
std::error_code scan_target(const std::string& path, std::uint32_t scripts, std::uint64_t& size,
                            kit::Sha256Digest& digest, std::vector<sorvane::ScannedSlot>& slots) {
  std::error_code why;
  const kit::File file = kit::File::open(path, kit::FileAccess::read, why);
  if (!file) return why;
  size = file.size(why);
  if (why) return why;
  kit::Sha256 hash;
  sorvane::SlotScanner scanner(sorvane::SlotScanOptions{.scripts = scripts});
  std::vector<std::uint8_t> buffer(1 << 20);
  for (std::uint64_t at = 0; at < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
    if (auto e = file.read_exact(at, buffer.data(), n)) return e;
    hash.update({buffer.data(), n});
    scanner.feed({buffer.data(), n});
    at += n;
  }
  // A file that grew while it was read is not the one recorded.
  std::uint8_t extra = 0;
  if (file.read_at(size, &extra, 1, why) != 0 || why) {
    return why ? why : make_error_code(kit::Fault::file_changed);
  }
  digest = hash.finish();
  if (hash.failed()) return std::make_error_code(std::errc::not_supported);
  slots = scanner.finish();
  return {};
}

// The first table of a target: UTF-8 with the mark, CR LF lines. Slots beyond the reach of a
// table's 32-bit offsets are left out and counted in `beyond`.
std::string table_text(const std::vector<sorvane::ScannedSlot>& slots, std::size_t& beyond) {
  std::string text(sorvane::kUtf8ByteOrderMark);
  std::string utf8;
  beyond = 0;
  for (const sorvane::ScannedSlot& slot : slots) {
    if (slot.offset > 0xFFFFFFFFu) {
      ++beyond;
      continue;
    }
    if (!sorvane::encode_utf8(slot.text, utf8)) continue;  // the scan never yields a lone half
    text += sorvane::format_string_line(static_cast<std::uint32_t>(slot.offset),
                                        static_cast<std::int16_t>(slot.slot_length), utf8);
    text += "\r\n";
  }
  return text;
}

// The bytes of the DDS file of every texture record of the data file `path`, by DDS path below
// the project folder (`base`: the base name there), as texinsert-extract writes them: a DXT3
// header, then the record's pixel data, zeros up to the image's size. Records whose data lies
// past the end are counted in `out_of_file`.
std::error_code texture_outputs(const std::string& path, const std::string& base,
                                std::vector<PendingOutput>& outputs, std::size_t& out_of_file) {
  std::error_code why;
  const kit::File file = kit::File::open(path, kit::FileAccess::read, why);
  if (!file) return why;
  const std::uint64_t size = file.size(why);
  if (why || size == 0) return why;
  const kit::FileView view = kit::FileView::map(file, kit::ViewMode::read_only, why);
  if (!view) return why;
  texinsert::RecordWalk walk(view.data(), view.size());
  for (texinsert::FoundRecord found; walk.next(found) && !view.damaged();) {
    const texinsert::TextureRecord& record = found.record;
    if (!texinsert::data_range_fits(record, view.size())) {
      ++out_of_file;
      continue;
    }
    const texinsert::DdsHeader header = texinsert::dxt3_header(record.width, record.height);
    std::string bytes(static_cast<std::size_t>(texinsert::kDdsHeaderSize +
                                               texinsert::dxt3_size(record.width, record.height)),
                      '\0');
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + texinsert::kDdsHeaderSize, view.data() + record.data_offset,
                record.data_size);
    outputs.push_back({forward_slashes(texinsert::dds_path(base, record.data_offset)), bytes});
  }
  if (texinsert::changed_under(file, view)) return make_error_code(kit::Fault::file_changed);
  return {};
}

// Writes `output` below `folder`, making its folders; never through a link.
std::error_code write_output(const std::string& folder, const PendingOutput& output,
                             std::vector<std::string>& kept) {
  const std::string path = join_path(folder, output.relative);
  for (std::size_t at = output.relative.find_first_of("/\\"); at != std::string::npos;
       at = output.relative.find_first_of("/\\", at + 1)) {
    if (auto e = kit::create_folder(join_path(folder, output.relative.substr(0, at)))) return e;
  }
  if (kit::first_link_below(folder, path)) return make_error_code(kit::Fault::link_in_path);
  std::error_code why;
  if (kit::path_kind(path) == kit::PathKind::file) {
    // An extracted file there already (a project folder used before): an edit is never lost.
    const kit::File existing = kit::File::open(path, kit::FileAccess::read, why);
    const kit::FileBytes bytes = existing ? kit::read_whole_file(existing) : kit::FileBytes{};
    if (bytes && bytes.text() == output.text) return {};
    kept.push_back(output.relative);
    return {};
  }
  kit::OutputFile file = kit::OutputFile::create(path, why);
  if (!file) return why;
  if (auto e = file.write(output.text)) return e;
  return file.commit();
}

int run_init(const InitOptions& options) {
  const std::optional<std::uint32_t> scripts =
      options.scripts.empty() ? sorvane::kDefaultScripts : sorvane::parse_scripts(options.scripts);
  if (!scripts) {
    return refuse("--script " + options.scripts + ": expected names from " +
                  std::string(sorvane::script_names()) + ", separated by commas");
  }
  const std::string project_file = join_path(options.folder, kProjectFileName);
  if (kit::path_kind(project_file) != kit::PathKind::missing) {
    return refuse(project_file + " exists already: a project is never overwritten");
  }
  if (options.strings.empty() && options.textures.empty() && options.fonts.empty()) {
    return refuse("no step: name at least one --strings, --textures or --fonts file");
  }
  Project project;
  project.application = recorded_application(options.folder, options.application);
  for (const std::string& target : options.strings) {
    const std::string table = "strings/" + forward_slashes(target) + ".txt";
    project.strings.push_back({table, target, Pad::space, false});
  }
  for (const std::string& mask : options.textures) project.textures.push_back({mask});
  for (const std::string& file : options.fonts) project.fonts.push_back({file});
  // Every path as the project file will hold it: the same rules as reading one.
  {
    Project reread;
    const auto problems = parse_project(write_project(project), reread);
    if (!problems.empty()) {
      for (const ProjectProblem& p : problems) kit::console_print("%s\n", p.message.c_str());
      return refuse("nothing written");
    }
  }

  std::vector<std::string> paths;  // every target, each once, in the order the steps name them
  const auto add_target = [&](const std::string& path) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  };
  std::vector<PendingOutput> outputs;
  std::vector<std::string> lines;
  std::size_t left_out = 0;
  std::vector<std::string> fonts_to_extract;  // written after the tables, by brimfold's walk
  for (const StringsEntry& step : project.strings) {
    const TargetNow now = examine_target(options.application, step.target);
    if (now.kind != TargetNow::Kind::present && now.kind != TargetNow::Kind::unreadable) {
      return refuse(step.target + ": " + describe_target_problem(now));
    }
    const std::string table_path = join_path(options.folder, step.table);
    if (kit::path_kind(table_path) != kit::PathKind::missing) {
      return refuse(step.table + " exists already: it is never overwritten");
    }
    TargetRecord record;
    record.path = step.target;
    std::vector<sorvane::ScannedSlot> slots;
    if (auto why = scan_target(join_path(options.application, step.target), *scripts, record.size,
                               record.sha256, slots)) {
      return refuse(step.target + ": cannot be read: " + kit::describe(why));
    }
    std::size_t beyond = 0;
    outputs.push_back({step.table, table_text(slots, beyond)});
    lines.push_back(step.target + ": " + sorvane::with_thousands(slots.size() - beyond) +
                    " slots into " + step.table);
    if (beyond > 0) {
      lines.push_back(step.target + ": " + sorvane::with_thousands(beyond) +
                      " slots past 4 GiB left out: a table's offsets end there");
      left_out += beyond;
    }
    if (std::find(paths.begin(), paths.end(), step.target) == paths.end()) {
      project.targets.push_back(record);
    }
    add_target(step.target);
  }
  const auto record_file = [&](const std::string& path) -> std::string {
    if (std::find(paths.begin(), paths.end(), path) != paths.end()) return {};
    const TargetNow now = examine_target(options.application, path);
    if (now.kind != TargetNow::Kind::present) return path + ": " + describe_target_problem(now);
    project.targets.push_back({path, now.size, now.sha256, std::nullopt});
    add_target(path);
    return {};
  };
  for (const TexturesEntry& step : project.textures) {
    const std::size_t cut = step.mask.find_last_of("/\\");
    const std::string mask_folder = cut == std::string::npos ? "" : step.mask.substr(0, cut + 1);
    std::size_t matched = 0;
    for (const kit::FoundFile& found : kit::find_files(join_path(options.application, step.mask))) {
      if (found.attributes == kit::kDirectoryAttribute) continue;
      if (auto problem = record_file(mask_folder + found.name); !problem.empty()) {
        return refuse(problem);
      }
      ++matched;
    }
    if (matched == 0) return refuse(step.mask + ": matches no file");
    // The DDS files of every matched file, in the project folder where the application has the
    // data file: what project apply reads back.
    std::size_t textures = 0, out_of_file = 0;
    for (const kit::FoundFile& found : kit::find_files(join_path(options.application, step.mask))) {
      if (found.attributes == kit::kDirectoryAttribute) continue;
      const std::size_t before = outputs.size();
      if (auto why = texture_outputs(join_path(options.application, mask_folder + found.name),
                                     mask_folder + texinsert::base_name(found.name), outputs,
                                     out_of_file)) {
        return refuse(mask_folder + found.name + ": cannot be read: " + kit::describe(why));
      }
      textures += outputs.size() - before;
    }
    lines.push_back(step.mask + ": " + std::to_string(matched) +
                    (matched == 1 ? " file, " : " files, ") + std::to_string(textures) +
                    " textures extracted");
    if (out_of_file > 0) {
      lines.push_back(step.mask + ": " + std::to_string(out_of_file) +
                      " records left out: their data lies past the end of the file");
      left_out += out_of_file;
    }
  }
  for (const FontsEntry& step : project.fonts) {
    if (auto problem = record_file(step.file); !problem.empty()) return refuse(problem);
    fonts_to_extract.push_back(step.file);
  }
  // The file as written must read back: two spellings of one target ("data//ui.bin") are
  // refused here rather than left for every later command to stumble on.
  {
    Project reread;
    const auto problems = parse_project(write_project(project), reread);
    if (!problems.empty()) {
      for (const ProjectProblem& p : problems) kit::console_print("%s\n", p.message.c_str());
      return refuse("nothing written");
    }
  }
  // Everything is known: the tables, then the project file, which names them, last.
  static_cast<void>(kit::create_folder(kit::native_path(options.folder)));
  outputs.push_back({std::string(kProjectFileName), write_project(project)});
  std::vector<std::string> kept;  // extracted files there already with other bytes
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (auto why = write_output(options.folder, outputs[i], kept)) {
      // The tables written so far are new files of this run: they go with it.
      for (std::size_t j = 0; j < i; ++j) {
        static_cast<void>(kit::remove_file(join_path(options.folder, outputs[j].relative)));
      }
      return refuse(join_path(options.folder, outputs[i].relative) + ": " + kit::describe(why) +
                    "; nothing written");
    }
  }
  // The font data files, by brimfold-extract's walk with the resource file's path taken below
  // the project folder: its folders and files are made there, and nowhere in the application.
  for (const std::string& file_name : fonts_to_extract) {
    std::error_code why;
    const kit::File file =
        kit::File::open(join_path(options.application, file_name), kit::FileAccess::read, why);
    kit::FileView view;
    if (file) view = kit::FileView::map(file, kit::ViewMode::read_only, why);
    if (why) {
      lines.push_back(file_name + ": cannot be read: " + kit::describe(why) +
                      "; its fonts are not extracted");
      ++left_out;
      continue;
    }
    const brimfold::FontExtraction extraction = brimfold::extract_font_data_files(
        file, view, join_path(options.folder, file_name),
        {.existing = brimfold::ExistingOutput::keep_if_different});
    if (extraction.status == brimfold::FontExtraction::Status::not_resource_file) {
      lines.push_back(file_name + ": not a resource file: no fonts to extract");
      ++left_out;
      continue;
    }
    if (extraction.status != brimfold::FontExtraction::Status::done) {
      lines.push_back(file_name + ": " + extraction.failure + "; its fonts are not extracted");
      ++left_out;
      continue;
    }
    lines.push_back(file_name + ": " + std::to_string(extraction.written + extraction.unchanged) +
                    " font data files extracted");
    const std::size_t trouble =
        extraction.kept.size() + extraction.refused_outputs + extraction.failed;
    if (trouble > 0) {
      lines.push_back(file_name + ": " + std::to_string(trouble) +
                      " font data files not written (see above)");
      left_out += trouble;
    }
  }
  for (const std::string& relative : kept) {
    lines.push_back(relative + " differs from what would be written: kept");
    ++left_out;
  }
  for (const std::string& line : lines) kit::console_print("%s\n", line.c_str());
  const std::string summary = project_file + " written: " + std::to_string(project.strings.size()) +
                              " strings, " + std::to_string(project.textures.size()) +
                              " textures and " + std::to_string(project.fonts.size()) +
                              " fonts steps, " + std::to_string(project.targets.size()) +
                              " targets";
  kit::console_print("%s\n", summary.c_str());
  return left_out > 0 ? kWarnings : kClean;
}

}  // namespace

Command add_project_init_command(CLI::App& project) {
  auto options = std::make_shared<InitOptions>();
  CLI::App* init = project.add_subcommand(
      "init",
      "Starts a translation project in DIR for the application in APP_DIR: writes "
      "DIR/patchkit.toml, a first string table of every strings target, the DDS files of "
      "every textures file and the font data files of every fonts file, in DIR");
  init->add_option("DIR", options->folder, "the project folder (made if missing)")->required();
  init->add_option("APP_DIR", options->application, "the application folder")->required();
  init->add_option("--strings", options->strings,
                   "a file of the application whose texts are translated (relative to APP_DIR)");
  init->add_option("--textures", options->textures,
                   "a mask of the application's data files whose textures are replaced");
  init->add_option("--fonts", options->fonts,
                   "a resource file of the application whose fonts are refilled");
  init->add_option("--script", options->scripts,
                   "the scripts whose letters the scan of a strings target takes as text, as for "
                   "extract strings --scan (default latin,greek,cyrillic)");
  init->footer(
      "Every file the steps name is recorded with its size and SHA-256, so that check, apply "
      "and status know the version the project was made for. An existing patchkit.toml or "
      "table is never overwritten.\n"
      "Exit codes: 0 written, 1 written with warnings (slots past 4 GiB left out of a table, "
      "texture records out of their file, a fonts file that is not a resource file, extracted "
      "files kept), "
      "2 refused: nothing written.");
  return {init, [options] { return run_init(*options); }};
}

}  // namespace patchkit
