// patchkit project update APP_DIR [DIR]: moves the project to the next version of the
// application, in APP_DIR. Every file is scanned with the project's own steps; a PO file's
// translations are carried as msgmerge carries a catalogue (by source text, wherever it now is;
// a changed text takes the translation of the most similar old source as fuzzy; a text that is
// gone kept as an obsolete entry);
// each texture's DDS file and picture go to where a texture of the same original pixels now is;
// font data files stay with their entries' names; an edited texture file no texture takes is
// named and never written over. The project then records the new files (sizes,
// SHA-256, their original bytes) and the new folder. The old application folder is only named,
// never read or written, and the new one is only read. Every file of the project that changes is
// replaced together: a run cut short leaves the project as it was, or is completed by the next
// project command.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/platform/platform.h"
#include "common/util/file_bytes.h"
#include "common/util/numbers.h"
#include "patchkit/commands/commands.h"
#include "patchkit/commands/project_scan.h"
#include "patchkit/commands/table_report.h"
#include "patchkit/project/front.h"
#include "patchkit/project/po.h"
#include "patchkit/project/project_originals.h"
#include "patchkit/project/project_paths.h"
#include "patchkit/project/project_pictures.h"
#include "patchkit/project/project_strings.h"
#include "sorvane/table_check.h"
#include "texinsert/file_visit.h"
#include "texinsert/texture_record.h"

namespace patchkit {
namespace {

int refuse(const std::string& message) {
  return report_failure("project update", message);
}

// Reads a file of the project folder whole.
std::error_code read_project_file(const std::string& path, std::string& bytes) {
  std::error_code e;
  const kit::File file = kit::File::open(path, kit::FileAccess::read, e);
  if (!file) return e;
  const kit::FileBytes read = kit::read_whole_file(file);
  if (read.why) return read.why;
  if (!read && (file.size(e) != 0 || e)) return std::make_error_code(std::errc::not_enough_memory);
  bytes.assign(read ? read.text() : std::string_view());
  return {};
}

class TextureCarrier {
 public:
  TextureCarrier(const std::string& folder, const Originals& old) : folder_(folder), old_(old) {}

  // Carries one texture's files, when the old version had its pixels; true when it did.
  bool carry(TextureOutput& texture, const kit::File& file, std::error_code& why) {
    const std::string& relative = texture.dds.relative;
    const std::string dds_folder = relative.substr(0, relative.find_last_of('/') + 1);
    const std::uint64_t size = texture.range.size;
    if (indexed_.insert({dds_folder, size}).second && (why = index_old(dds_folder, size))) {
      return false;
    }
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size));
    if ((why = file.read_exact(texture.range.position, pixels.data(), pixels.size()))) return false;
    const auto found = old_by_pixels_.find({size, digest(pixels)});
    if (found == old_by_pixels_.end()) return false;
    bool any = false;
    for (PendingOutput* output : {&texture.dds, &texture.png}) {
      any = carry_file(*output, found->second) || any;
    }
    return any;
  }

  // The old files (paths in the project folder) some texture of the new version took.
  const std::set<std::string>& carried() const { return carried_; }

 private:
  static kit::Sha256Digest digest(std::span<const std::uint8_t> bytes) {
    kit::Sha256 hash;
    hash.update(bytes);
    return hash.finish();
  }

  // The offsets the old DDS files and pictures in `dds_folder` name.
  const std::set<std::uint64_t>& old_offsets(const std::string& dds_folder) {
    auto [it, added] = old_offsets_.try_emplace(dds_folder);
    if (!added) return it->second;
    for (const char* mask : {"*.dds", "*.png"}) {
      for (const kit::FoundFile& f : kit::find_files(join_path(folder_, dds_folder + mask))) {
        if (f.name.size() != 12) continue;
        const std::string digits = f.name.substr(0, 8);
        char* end = nullptr;
        const std::uint64_t offset = std::strtoull(digits.c_str(), &end, 16);
        if (end != nullptr && *end == '\0') it->second.insert(offset);
      }
    }
    return it->second;
  }

  // The old textures of `size` bytes in `dds_folder` by the digest of their original pixels:
  // only where the project kept the whole range. A store that cannot be read gives why.
  std::error_code index_old(const std::string& dds_folder, std::uint64_t size) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size));
    for (std::uint64_t offset : old_offsets(dds_folder)) {
      if (offset + size > old_.size || !old_.keeps(offset, size)) continue;
      if (auto why = old_.overlay(offset, pixels)) return why;
      char name[16];
      static_cast<void>(
          std::snprintf(name, sizeof name, "%08llX", static_cast<unsigned long long>(offset)));
      old_by_pixels_.emplace(std::make_pair(size, digest(pixels)), dds_folder + name);
    }
    return {};
  }

  // The output made from the translator's old file of the same kind (`old_stem` and the
  // output's extension), when there is one.
  bool carry_file(PendingOutput& output, const std::string& old_stem) {
    const std::string extension = output.relative.substr(output.relative.size() - 4);
    const std::string carried_path = join_path(folder_, old_stem + extension);
    if (kit::path_kind(carried_path) != kit::PathKind::file) return false;
    carried_.insert(old_stem + extension);
    // Read when it is written: the project's files are never all in memory at once.
    output.bytes.make = [carried_path,
                         original = output.bytes](const ByteSink& sink) -> std::error_code {
      // The original is made for its digest alone.
      if (auto e = original.put([](std::string_view) { return std::error_code(); })) return e;
      std::string bytes;
      if (auto e = read_project_file(carried_path, bytes)) return e;
      return sink(bytes);
    };
    return true;
  }

  const std::string& folder_;
  const Originals& old_;
  std::map<std::string, std::set<std::uint64_t>> old_offsets_;  // folder: offsets
  // (size, digest of the original pixels) of each old texture: its path without extension.
  std::map<std::pair<std::uint64_t, kit::Sha256Digest>, std::string> old_by_pixels_;
  std::set<std::pair<std::string, std::uint64_t>> indexed_;  // folder and size done
  std::set<std::string> carried_;
};

// The files of one data file's textures in the new version: each texture's DDS file and PNG
// picture as the translator left them for the texture whose original pixels were these, where
// there was one, or else the new originals. The sums recorded stay those of the new originals
// (each carried file's original is still made, for its digest): a file carried as the
// translator changed it differs from them, one left as written does not. `textures` comes from
// texture_outputs. Returns the textures whose files were carried; `taken`, the old files
// carried.
std::size_t carry_textures(const std::string& folder, const Originals& old, const kit::File& file,
                           std::vector<TextureOutput>& textures, std::set<std::string>& taken,
                           std::error_code& why) {
  TextureCarrier carrier(folder, old);
  std::size_t carried = 0;
  for (TextureOutput& texture : textures) {
    if (carrier.carry(texture, file, why)) ++carried;
    if (why) break;
  }
  taken = carrier.carried();
  return carried;
}

// Where an edit no texture takes is kept when a new texture's file takes its name:
// "level/DXT3/00000400.png" gives "level/DXT3/00000400.uncarried.png" (or .uncarried-2.png ...),
// a name no texture has, beside no file.
std::string aside_path(const std::string& folder, const std::string& relative,
                       const std::set<std::string>& taken) {
  const std::string stem = relative.substr(0, relative.size() - 4);
  const std::string extension = relative.substr(relative.size() - 4);
  for (unsigned n = 1;; ++n) {
    std::string aside = stem + ".uncarried";
    if (n > 1) aside += "-" + std::to_string(n);
    aside += extension;
    if (!taken.contains(aside) &&
        kit::path_kind(join_path(folder, aside)) == kit::PathKind::missing) {
      return aside;
    }
  }
}

// The steps of an update: the targets recorded anew from the application's next version, each
// strings step's PO file merged with the new scan, each textures step's DDS files made and
// carried by their pixels, the originals kept anew; then the whole project replaced at once.
class Update {
 public:
  explicit Update(const ProjectUpdateOptions& options) : options_(options) {}

  int run() {
    const std::optional<std::uint32_t> scripts = chosen_scripts(options_.scripts, "project update");
    if (!scripts) return kFailed;
    if (!open_project(options_.folder, "project update", opened_)) return kFailed;
    if (!recover_project(opened_, "project update")) return kFailed;
    application_ = kit::native_path(options_.application);
    if (kit::path_kind(application_) != kit::PathKind::folder) {
      return refuse(options_.application + ": not a folder");
    }
    project_ = opened_.project;
    project_.application = recorded_application(opened_.folder, options_.application);
    if (auto problem = record_targets(); !problem.empty()) return refuse(problem);
    for (const StringsEntry& step : project_.strings) {
      if (auto problem = update_strings(step, *scripts); !problem.empty()) return refuse(problem);
    }
    for (const TexturesEntry& step : project_.textures) {
      if (auto problem = update_textures(step); !problem.empty()) return refuse(problem);
    }
    if (auto problem = write(); !problem.empty()) return refuse(problem);
    count_merges();
    for (const std::string& line : lines_) print_line(line);
    print_line(sorvane::with_thousands(total_.carried) + " carried, " +
               sorvane::with_thousands(total_.fuzzy) + " fuzzy, " +
               sorvane::with_thousands(total_.fresh) + " new, " +
               sorvane::with_thousands(total_.gone) + " gone; the project is now for " +
               project_.application);
    return finished(fuzzy_steps_ > 0);
  }

 private:
  std::string record_targets() {
    for (TargetRecord& record : project_.targets) {
      const TargetNow now = examine_target(application_, record.path);
      if (now.kind != TargetNow::Kind::present) {
        return record.path + ": " + describe_target_problem(now) + " in " + options_.application +
               "; nothing written";
      }
      if (auto problem = not_a_next_version(record, now); !problem.empty()) return problem;
      record.size = now.size;
      record.sha256 = now.sha256;
      record.translated_sha256.reset();
    }
    return {};
  }

  // Why the file that `now` describes is not a version update can read as the application made
  // it: the project's own translation (what its last apply wrote), or the recorded version with
  // some of the ranges the project changes changed (a translation by another run or tool). Read
  // as sources, either would turn translations into originals. Empty when it can be read.
  std::string not_a_next_version(const TargetRecord& record, const TargetNow& now) {
    const std::string file = join_path(options_.application, record.path);
    const std::string what_to_do =
        ": update reads the untranslated files of the next version; give it a fresh copy of "
        "them (where this is the folder the project applies to, patchkit project undo gives the "
        "originals back first); nothing written";
    if (record.translated_sha256 && now.sha256 == *record.translated_sha256 &&
        now.sha256 != record.sha256) {
      return file + " holds this project's own translation (what its last apply wrote)" +
             what_to_do;
    }
    return {};
  }

  // Whether the scanned slots hold the translations of the old catalogue where its sources were:
  // a file translated by another run or tool (or an older apply), which read as sources would
  // turn translations into originals. Empty when they do not, for at least half of the
  // translations that differ from their source and whose slot is there.
  std::string holds_translations(const StringsEntry& step, const po::Catalog& old,
                                 const std::vector<sorvane::ScannedSlot>& slots) {
    std::unordered_map<std::string_view, const po::Entry*> by_slot;
    for (const po::Entry& e : old.entries) {
      if (!e.obsolete && e.msgctxt && !e.msgstr.empty() && e.msgstr != e.msgid) {
        by_slot.emplace(*e.msgctxt, &e);
      }
    }
    std::size_t comparable = 0, translated = 0;
    std::string utf8;
    for (const sorvane::ScannedSlot& slot : slots) {
      if (slot.offset > 0xFFFFFFFFu) continue;
      const auto it = by_slot.find(slot_context(static_cast<std::uint32_t>(slot.offset),
                                                static_cast<std::int16_t>(slot.slot_length)));
      if (it == by_slot.end() || !sorvane::encode_utf8(slot.text, utf8)) continue;
      ++comparable;
      // A translation cut to its slot counts too.
      const std::string& msgstr = it->second->msgstr;
      if (utf8 == msgstr || (slot.text.size() == slot.slot_length && msgstr.starts_with(utf8))) {
        ++translated;
      }
    }
    if (translated == 0 || 2 * translated < comparable) return {};
    return join_path(options_.application, step.target) + " holds " +
           plural(translated, "translation", "translations") + " of " + step.table +
           (translated == 1 ? " in the slot of its source" : " in the slots of their sources") +
           " (a translation written by another run or tool), not "
           "the untranslated next version: update reads the untranslated files of the next "
           "version; give it a fresh copy of them; nothing written";
  }

  // The new version's slots; a PO file's translations carried to them (a table is kept as it
  // is).
  std::string update_strings(const StringsEntry& step, std::uint32_t scripts) {
    std::uint64_t size = 0;
    kit::Sha256Digest digest{};
    std::vector<sorvane::ScannedSlot> slots;
    if (auto why = scan_target(join_path(application_, step.target),
                               {.min_units = options_.min_units, .scripts = scripts}, size, digest,
                               slots)) {
      return step.target + ": cannot be read: " + kit::describe(why);
    }
    std::vector<kit::ByteRange>& ranges = kept_ranges_[step.target];
    for (const sorvane::ScannedSlot& slot : slots) {
      ranges.push_back({slot.offset, std::uint64_t{slot.slot_length} * 2});
    }
    if (!is_po_path(step.table)) {
      lines_.push_back(step.table +
                       ": a string table is kept as it is: its lines name the "
                       "slots of the old version (a PO file is carried)");
      ++fuzzy_steps_;
      return {};
    }
    // The new catalogue is made as it is written: what it is made of is kept until then, its
    // line said once it is.
    auto merge = std::make_shared<CatalogMerge>();
    if (auto problem = read_old_catalog(step.table, merge->old); !problem.empty()) return problem;
    if (auto problem = holds_translations(step, merge->old, slots); !problem.empty()) {
      return problem;
    }
    merge->slots = std::move(slots);
    const std::string target = step.target;
    staged_.push_back({step.table, OutputBytes{{}, [merge, target](const ByteSink& sink) {
                                                 return update_catalog(merge->old, merge->slots,
                                                                       target, merge->counts, sink);
                                               }}});
    merges_.emplace_back(lines_.size(), merge);
    lines_.push_back(step.table);
    return {};
  }

  // The entries of the PO file `table` that carry something into `old`.
  std::string read_old_catalog(const std::string& table, po::Catalog& old) {
    std::string text;
    if (auto e = read_project_file(join_path(opened_.folder, table), text)) {
      const std::string why =
          e == std::errc::not_enough_memory ? "does not fit in memory" : kit::describe(e);
      return table + ": cannot read: " + why + "; nothing written";
    }
    const auto problems = po::parse_each(text, old.header, [&old](po::Entry&& e) {
      if (carries_something(e)) old.entries.push_back(std::move(e));
    });
    if (!problems.empty()) {
      return table + ":" + std::to_string(problems.front().line) + ": " + problems.front().message +
             "; nothing written";
    }
    return {};
  }

  // Each PO file's line, once its catalogue is written, and the totals.
  void count_merges() {
    for (const auto& [line, merge] : merges_) {
      const UpdateCounts& counts = merge->counts;
      lines_[line] += ": " + sorvane::with_thousands(counts.carried) + " carried, " +
                      sorvane::with_thousands(counts.fuzzy) + " fuzzy, " +
                      sorvane::with_thousands(counts.fresh) + " new, " +
                      sorvane::with_thousands(counts.gone) + " gone";
      total_.carried += counts.carried;
      total_.fuzzy += counts.fuzzy;
      total_.fresh += counts.fresh;
      total_.gone += counts.gone;
    }
  }

  std::string update_textures(const TexturesEntry& step) {
    if (!old_sums_read_) {
      if (auto why = read_texture_sums(opened_.folder, old_sums_)) {
        return std::string(kTextureSumsPath) + ": cannot be read: " + kit::describe(why) +
               "; nothing written";
      }
      old_sums_read_ = true;
    }
    const std::size_t cut = step.mask.find_last_of("/\\");
    const std::string mask_folder = cut == std::string::npos ? "" : step.mask.substr(0, cut + 1);
    for (const kit::FoundFile& found : kit::find_files(join_path(application_, step.mask))) {
      if (found.attributes == kit::kDirectoryAttribute) continue;
      if (auto problem = update_texture_file(mask_folder, found.name); !problem.empty()) {
        return problem;
      }
    }
    return {};
  }

  // One data file's DDS files, those whose pixels the old version had carried from it.
  std::string update_texture_file(const std::string& mask_folder, const std::string& name) {
    const std::string relative = mask_folder + name;
    std::vector<TextureOutput> textures;
    std::vector<std::string> out_of_file;
    const std::string path = join_path(application_, relative);
    if (auto why = texture_outputs(path, mask_folder + texinsert::base_name(name), textures,
                                   out_of_file, texture_sums_)) {
      return relative + ": cannot be read: " + kit::describe(why);
    }
    Originals old;
    std::size_t carried = 0;
    std::set<std::string> taken;
    if (!read_originals(join_path(opened_.folder, originals_path(relative)), old) &&
        !textures.empty()) {
      std::error_code why;
      const kit::File file = kit::File::open(path, kit::FileAccess::read, why);
      if (file) carried = carry_textures(opened_.folder, old, file, textures, taken, why);
      if (why) return relative + ": cannot be read: " + kit::describe(why);
    }
    std::set<std::string> written;
    for (TextureOutput& texture : textures) {
      kept_ranges_[relative].push_back(texture.range);
      written.insert(texture.dds.relative);
      written.insert(texture.png.relative);
      staged_.push_back({texture.dds.relative, std::move(texture.dds.bytes), texture.dds.work});
      staged_.push_back({texture.png.relative, std::move(texture.png.bytes), texture.png.work});
    }
    const std::size_t left =
        keep_uncarried(mask_folder + texinsert::base_name(name) + "/", taken, written);
    std::string line = relative + ": " + kit::with_thousands(carried) + " of " +
                       kit::with_thousands(textures.size()) + " textures carried by their pixels";
    if (left > 0) {
      line += "; " + plural(left, "edited file", "edited files") + " not carried (named above)";
      ++fuzzy_steps_;
    }
    lines_.push_back(line);
    return {};
  }

  // The translator's edits in the old texture files below `prefix` that no texture of the new
  // version took (their original pixels are gone or redrawn), one line each with what to do. An
  // edit is never written over: where a new texture's file takes its name it is kept under
  // another. How many.
  std::size_t keep_uncarried(const std::string& prefix, const std::set<std::string>& taken,
                             const std::set<std::string>& written) {
    std::size_t left = 0;
    std::vector<std::string> lines;
    for (const auto& [relative, digest] : old_sums_) {
      if (!relative.starts_with(prefix) || taken.contains(relative) ||
          file_edit(opened_.folder, old_sums_, relative) != FileEdit::changed) {
        continue;
      }
      ++left;
      std::string where;
      if (written.contains(relative)) {
        const std::string aside = aside_path(opened_.folder, relative, written);
        const std::string from = join_path(opened_.folder, relative);
        staged_.push_back({aside, OutputBytes{{}, [from](const ByteSink& sink) -> std::error_code {
                                                std::string bytes;
                                                if (auto e = read_project_file(from, bytes))
                                                  return e;
                                                return sink(bytes);
                                              }}});
        where = "kept as " + aside + " (a new texture's file takes its name)";
      } else {
        where = "left where it is";
      }
      std::string line = "  " + relative;
      line +=
          ": an edit no texture of the new version takes (the pixels it was made over are gone "
          "or redrawn): ";
      line += where;
      line +=
          "; apply no longer reads it: redo the edit on the texture that replaces it, then "
          "delete it";
      lines.push_back(std::move(line));
    }
    lines_.insert(lines_.end(), lines.begin(), lines.end());
    return left;
  }

  // The original bytes of the new files in place of the old ones, and the project file: all
  // replaced together.
  std::string write() {
    for (const TargetRecord& record : project_.targets) {
      staged_.push_back({originals_path(record.path),
                         kept_originals(application_, record, kept_ranges_[record.path])});
    }
    // After the texture files, whose digests it lists as they are written.
    if (!project_.textures.empty()) {
      PendingOutput sums = texture_sums_output(texture_sums_);
      staged_.push_back({sums.relative, std::move(sums.bytes)});
    }
    staged_.push_back({std::string(kProjectFileName), {write_project(project_), {}}});
    if (auto why = replace_together(opened_.folder, staged_)) {
      return "the project cannot be written: " + kit::describe(why) +
             "; the next project command completes or drops what was written";
    }
    return {};
  }

  const ProjectUpdateOptions& options_;
  OpenedProject opened_;
  std::string application_;
  Project project_;
  std::vector<StagedFile> staged_;
  std::vector<std::string> lines_;
  // A PO file's old translations and the new version's slots, until its catalogue is written.
  struct CatalogMerge {
    po::Catalog old;
    std::vector<sorvane::ScannedSlot> slots;
    UpdateCounts counts;
  };
  std::vector<std::pair<std::size_t, std::shared_ptr<CatalogMerge>>> merges_;  // line, merge
  std::map<std::string, std::vector<kit::ByteRange>> kept_ranges_;
  // The new texture files as written, before any carried edit; filled as they are.
  std::shared_ptr<TextureSums> texture_sums_ = std::make_shared<TextureSums>();
  TextureSums old_sums_;  // the texture files as the project wrote them before this run
  bool old_sums_read_ = false;
  UpdateCounts total_;
  std::size_t fuzzy_steps_ = 0;
};

}  // namespace

int run_project_update(const ProjectUpdateOptions& options) {
  return Update(options).run();
}

}  // namespace patchkit
