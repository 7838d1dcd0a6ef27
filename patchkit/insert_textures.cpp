// patchkit insert textures MASK... [--dry-run]: what texinsert does, through its planner and its
// walk over data files, with pictures a person edits: the DDS file is found whatever the case of
// its name, one that holds another format or size is refused by name, and a PNG beside it is
// encoded to DXT3 (only the blocks whose pixels changed). Every file keeps its run's journal as
// FILE.undo.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/change_report.h"
#include "common/engine.h"
#include "common/file_bytes.h"
#include "common/platform.h"
#include "common/sha256.h"
#include "patchkit/commands.h"
#include "patchkit/data_files.h"
#include "patchkit/front.h"
#include "patchkit/progress.h"
#include "texinsert/dds_file.h"
#include "texinsert/dxt3.h"
#include "texinsert/extracted_list.h"
#include "texinsert/file_visit.h"
#include "texinsert/insertion_plan.h"
#include "texinsert/picture.h"
#include "texinsert/record_walk.h"

namespace patchkit {
namespace {

constexpr std::string_view kName = "insert textures";

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Paths found as Windows finds them, without regard to case: each component that is not there
// as written is looked for in its folder's listing (read once per folder).
class CaseBlindPaths {
 public:
  // The path of an existing file `path` names without regard to case; empty when none. Where
  // several names match a component (a "DXT3" folder made beside "dxt3"), the one written as
  // asked is tried first, then the others in byte order.
  std::string resolve(const std::string& path) {
    if (is_file(path)) return path;
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
      const std::size_t end = path.find(kit::kPathSeparator, start);
      parts.push_back(path.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return resolve_from({}, parts, 0);
  }

 private:
  // A file, or a link that leads to one (texinsert reads a DDS file through a link).
  static bool is_file(const std::string& path) {
    const kit::PathKind kind = kit::path_kind(path);
    return kind == kit::PathKind::file ||
           (kind == kit::PathKind::link && kit::path_identity(path).has_value());
  }

  std::string resolve_from(const std::string& resolved, const std::vector<std::string>& parts,
                           std::size_t index) {
    const auto joined = [&](const std::string& name) {
      return resolved.empty() ? name : resolved + kit::kPathSeparator + name;
    };
    const bool last = index + 1 == parts.size();
    std::vector<std::string> names{parts[index]};
    for (const kit::FoundFile& entry : listing(resolved.empty() ? "." : resolved)) {
      if (entry.name != parts[index] && lower(entry.name) == lower(parts[index])) {
        names.push_back(entry.name);
      }
    }
    for (const std::string& name : names) {
      std::string next = joined(name);  // not const: returned below by move
      if (last) {
        if (is_file(next)) return next;
        continue;
      }
      const kit::PathKind kind = kit::path_kind(next);
      if (kind != kit::PathKind::folder && kind != kit::PathKind::link) continue;
      std::string found = resolve_from(next, parts, index + 1);
      if (!found.empty()) return found;
    }
    return {};
  }

  const std::vector<kit::FoundFile>& listing(const std::string& folder) {
    auto found = listings_.find(folder);
    if (found == listings_.end()) {
      std::vector<kit::FoundFile> entries = kit::find_files(folder + kit::kPathSeparator + "*");
      // Dot names are left out of the search above.
      std::vector<kit::FoundFile> dotted = kit::find_files(folder + kit::kPathSeparator + ".*");
      entries.insert(entries.end(), dotted.begin(), dotted.end());
      found = listings_.emplace(folder, std::move(entries)).first;
    }
    return found->second;
  }
  std::map<std::string, std::vector<kit::FoundFile>> listings_;
};

// "DXT5 512x512", "uncompressed 32-bit 64x64": what a DDS header says it holds.
std::string dds_holds(const texinsert::DdsHeader& header) {
  const texinsert::DdsPixelFormat& format = header.pixel_format;
  std::string what;
  if ((format.flags & texinsert::kDdpfFourCc) != 0 || format.four_cc.is("DXT3")) {
    for (const std::uint8_t c : format.four_cc.bytes) {
      what += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
  } else {
    what = "uncompressed " + std::to_string(std::uint32_t{format.rgb_bit_count}) + "-bit";
  }
  return what + " " + std::to_string(std::uint32_t{header.width}) + "x" +
         std::to_string(std::uint32_t{header.height});
}

// What is wrong with a DDS header as a whole, before any of its fields is believed: its magic,
// its size field, the flags that say its width, height and pixel format are there, and the size
// of its pixel format. Empty when nothing is.
std::string dds_header_problem(const texinsert::DdsHeader& header) {
  constexpr std::uint32_t kNeeded =
      texinsert::kDdsdHeight | texinsert::kDdsdWidth | texinsert::kDdsdPixelFormat;
  if (!header.magic.is("DDS ")) return "it does not start with \"DDS \"";
  if (header.size != 124) {
    return "its size field is " + std::to_string(std::uint32_t{header.size}) + ", not 124";
  }
  if ((header.flags & kNeeded) != kNeeded) {
    return "its flags (" + std::to_string(std::uint32_t{header.flags}) +
           ") do not say it has a width, a height and a pixel format";
  }
  if (header.pixel_format.size != 32) {
    return "its pixel format's size field is " +
           std::to_string(std::uint32_t{header.pixel_format.size}) + ", not 32";
  }
  if ((header.pixel_format.flags & texinsert::kDdpfFourCc) == 0 &&
      header.pixel_format.four_cc.is("DXT3")) {
    return "its pixel format names DXT3 without the flag that says so";
  }
  return {};
}

std::string record_wants(const texinsert::TextureRecord& record) {
  return "the record wants DXT3 " + std::to_string(unsigned{record.width}) + "x" +
         std::to_string(unsigned{record.height});
}

std::string with_png_extension(const std::string& dds_path) {
  return dds_path.substr(0, dds_path.size() - 4) + ".png";
}

// What became of one record that had a file, beside the planner's own account.
struct Found {
  std::string used;                   // the file whose bytes the record takes (when inserted)
  std::vector<std::string> warnings;  // noted, not refused
};

// The pixel source of patchkit: the record's PNG where it differs from the record, otherwise
// its DDS file where that differs from the record; a file whose pixels are the record's is
// passed over, so an untouched round trip changes no byte and counts no insertion.
class PictureFiles : public texinsert::PixelSource {
 public:
  PictureFiles(const kit::File& data_file, const std::uint8_t* image, std::uint64_t size)
      : data_file_(data_file), image_(image), size_(size) {}

  bool find(const texinsert::TextureRecord& record, const std::string& dds_path) override {
    refusal_.clear();
    failure_.clear();
    bytes_.clear();
    const std::string png = paths_.resolve(with_png_extension(dds_path));
    const std::string dds = paths_.resolve(dds_path);
    if (png.empty() && dds.empty()) return false;
    Found found;
    // Out of file: the planner refuses it by its DDS path.
    if (!texinsert::data_range_fits(record, size_)) return keep(std::move(found), true);
    const std::span<const std::uint8_t> current(image_ + record.data_offset, record.data_size);

    std::vector<std::uint8_t> from_png;
    if (!png.empty()) {
      if (!png_bytes(record, png, current, from_png)) return keep(std::move(found), true);
    }
    std::vector<std::uint8_t> from_dds;
    std::string dds_problem;
    bool dds_linked = false;
    if (!dds.empty()) {
      dds_problem = dds_bytes(record, dds, current, from_dds, dds_linked);
      if (!failure_.empty()) return keep(std::move(found), true);
    }
    if (!from_png.empty()) {
      // The PNG differs from the record: it wins over the DDS file beside it.
      if (!dds_problem.empty()) {
        found.warnings.push_back(dds_problem + " (not used: " + png + " is inserted)");
      } else if (!from_dds.empty() && from_dds != from_png) {
        found.warnings.push_back(dds + " also differs from the record: not used, " + png +
                                 " is inserted");
      }
      found.used = png;
      bytes_ = std::move(from_png);
      return keep(std::move(found), true);
    }
    if (dds.empty() || dds_linked) return false;
    if (!dds_problem.empty()) {
      refusal_ = dds_problem;
      return keep(std::move(found), true);
    }
    if (from_dds.empty()) return false;  // the record holds these pixels already
    found.used = dds;
    bytes_ = std::move(from_dds);
    return keep(std::move(found), true);
  }

  std::string refusal(const texinsert::TextureRecord&) override { return refusal_; }

  std::string read(const texinsert::TextureRecord&, std::span<std::uint8_t> into) override {
    if (!failure_.empty()) return failure_;
    if (bytes_.size() != into.size()) return "internal: the pixel bytes found do not fit";
    std::memcpy(into.data(), bytes_.data(), into.size());
    return {};
  }

  // One for every record the planner took up, in its order.
  const std::vector<Found>& found() const { return found_; }
  std::uint64_t unchanged() const { return unchanged_; }

 private:
  bool keep(Found found, bool result) {
    found_.push_back(std::move(found));
    return result;
  }

  // Reads and encodes the PNG. False when it is refused (refusal_ says why); true otherwise,
  // with `bytes` empty when its pixels are the record's.
  bool png_bytes(const texinsert::TextureRecord& record, const std::string& png,
                 std::span<const std::uint8_t> current, std::vector<std::uint8_t>& bytes) {
    if (extracted_.untouched(png)) {
      ++unchanged_;
      return true;
    }
    const kit::File file = kit::File::open(png, kit::FileAccess::read);
    if (!file) {
      refusal_ = png + " cannot be opened";
      return false;
    }
    // No file costs more memory than the picture it must hold: one too large for it is not read.
    std::error_code why_size;
    const std::uint64_t size = file.size(why_size);
    const std::uint64_t limit = texinsert::png_file_limit(record.width, record.height);
    if (why_size) {
      refusal_ = kit::io_failure_text(png, why_size);
      return false;
    }
    if (size > limit) {
      refusal_ = png + " holds " + std::to_string(size) + " bytes, more than a picture of " +
                 std::to_string(unsigned{record.width}) + "x" +
                 std::to_string(unsigned{record.height}) + " takes (" + std::to_string(limit) +
                 "): not read";
      return false;
    }
    const kit::FileBytes content = kit::read_whole_file(file);
    if (!content) {
      refusal_ =
          content.why ? kit::io_failure_text(png, content.why) : png + " does not fit in memory";
      return false;
    }
    const unsigned width = record.width, height = record.height;
    texinsert::PngHeader header;
    std::string why;
    const std::vector<std::uint8_t> rgba =
        texinsert::read_png({content.data.get(), content.size}, width, height, header, why);
    if (rgba.empty()) {
      if (header.width != 0 && (header.width != width || header.height != height)) {
        refusal_ = png + " " + why + "; the record wants " + std::to_string(width) + "x" +
                   std::to_string(height);
      } else {
        refusal_ = png + " cannot be read as a PNG picture: " + why;
      }
      return false;
    }
    if (rgba == texinsert::decode_dxt3(current, width, height)) {
      ++unchanged_;
      return true;
    }
    bytes = texinsert::encode_dxt3(rgba.data(), width, height, current);
    // Changes too small to survive DXT3 give the record's own bytes back.
    if (std::equal(bytes.begin(), bytes.end(), current.begin(), current.end())) {
      ++unchanged_;
      bytes.clear();
    }
    return true;
  }

  // Checks and reads the DDS file: its header (when it is a DDS header: format DXT3, the
  // record's size) and its length. The problem that refuses it, or empty; `bytes` holds its
  // pixel bytes when they differ from the record's. A read that fails sets failure_.
  std::string dds_bytes(const texinsert::TextureRecord& record, const std::string& dds,
                        std::span<const std::uint8_t> current, std::vector<std::uint8_t>& bytes,
                        bool& linked) {
    kit::File file = kit::File::open(dds, kit::FileAccess::read);
    if (!file) return dds + " cannot be opened";
    // A DDS path that leads to the data file itself is passed over, as texinsert does.
    if (kit::same_file(file, data_file_)) {
      linked = true;
      return {};
    }
    if (extracted_.untouched(dds)) {
      ++unchanged_;
      return {};
    }
    std::error_code why;
    const std::uint64_t size = file.size(why);
    if (why) {
      failure_ = kit::io_failure_text(dds, why);
      return {};
    }
    if (size >= texinsert::kDdsHeaderSize) {
      texinsert::DdsHeader header;
      if ((why = file.read_exact(0, &header, sizeof header))) {
        failure_ = kit::io_failure_text(dds, why);
        return {};
      }
      if (const std::string problem = dds_header_problem(header); !problem.empty()) {
        return dds + " has a damaged DDS header: " + problem;
      }
      if (!header.pixel_format.four_cc.is("DXT3") || header.width != record.width ||
          header.height != record.height) {
        return dds + " holds " + dds_holds(header) + "; " + record_wants(record);
      }
    }
    const std::uint64_t wanted = texinsert::kDdsHeaderSize + record.data_size;
    if (size < wanted) {
      return dds + " holds " + std::to_string(size) + " bytes; the record wants " +
             std::to_string(wanted) + " (a 128-byte header and " +
             std::to_string(std::uint32_t{record.data_size}) + " bytes of pixel data)";
    }
    bytes.resize(record.data_size);
    if ((why = file.read_exact(texinsert::kDdsHeaderSize, bytes.data(), bytes.size()))) {
      failure_ = kit::io_failure_text(dds, why);
      bytes.clear();
      return {};
    }
    if (std::equal(bytes.begin(), bytes.end(), current.begin(), current.end())) {
      ++unchanged_;
      bytes.clear();
    }
    return {};
  }

  const kit::File& data_file_;
  // Files as extraction wrote them are no edits: passed over without being read or decoded.
  ExtractedLists extracted_;
  const std::uint8_t* image_;
  std::uint64_t size_;
  CaseBlindPaths paths_;
  std::vector<Found> found_;
  std::vector<std::uint8_t> bytes_;
  std::string refusal_;
  std::string failure_;
  std::uint64_t unchanged_ = 0;
};

struct Options {
  std::vector<std::string> masks;
  bool dry_run = false;
};

struct Totals {
  std::uint64_t inserted = 0;
  std::uint64_t refused = 0;
  std::uint64_t passed_over = 0;
  bool warnings = false;
  bool failed = false;
};

// Commits the plan and keeps its journal as the undo file.
kit::ChangeOutcome commit_keeping_undo(kit::File& file, const std::string& path,
                                       const texinsert::InsertionPlan& plan,
                                       std::span<const std::uint8_t> image) {
  kit::ChangeOutcome outcome;
  const kit::NewBytes bytes = texinsert::image_bytes(image);
  kit::InPlaceChange change =
      kit::InPlaceChange::prepare(file, path, plan.change, bytes, outcome.why);
  if (!change) return outcome;
  outcome.touched = true;
  if ((outcome.why = change.commit(bytes, outcome.rolled_back))) {
    return outcome;
  }
  kit::Sha256Digest after{};
  outcome.why = kit::sha256_file(file, after);
  if (!outcome.why) outcome.why = change.finish_keeping(path + ".undo", after);
  // A change whose undo file could not be kept is undone, so the failure says what is there.
  if (outcome.why) outcome.rolled_back = !change.roll_back();
  return outcome;
}

texinsert::Visit fail(Totals& totals, const std::string& message) {
  kit::console_print("%s\n", message.c_str());
  totals.failed = true;
  return texinsert::Visit::stop;
}

// Before the plan: a dry run refuses a journal a killed run left (it writes nothing, a rollback
// neither: the plan would not be the run's); a run that writes rolls it back, under the file's
// lock. Empty when the run goes on, otherwise why not.
std::string roll_back_first(const kit::FoundFile& entry, const Options& options,
                            kit::FileLock& lock) {
  if (options.dry_run) {
    if (kit::path_kind(kit::journal_path(entry.path)) != kit::PathKind::missing) {
      return entry.path + " - " + kit::journal_path(entry.path) +
             " is left from an interrupted run: a run without --dry-run " +
             "rolls it back first; nothing planned";
    }
    return {};
  }
  std::string recovered;
  if (kit::recover_with_report(entry.path, recovered, lock, kit::LockKind::exclusive)) {
    return recovered;
  }
  if (!recovered.empty()) kit::console_print("%s\n", recovered.c_str());
  return {};
}

// The insertions into the data file `entry`, planned over `view` with the pictures of `source`.
texinsert::InsertionPlan plan_file(const kit::FoundFile& entry, const kit::FileView& view,
                                   kit::FileView& ahead, const std::string& base,
                                   PictureFiles& source) {
  std::optional<Progress> progress;
  progress.emplace("insert textures " + entry.path, view.size(), "bytes");
  return texinsert::plan_insertions(
      view.data(), view.size(), base, source,
      {.on_refusal = {},
       .original = ahead.data(),
       .image_view = nullptr,
       // The parts the second thread has searched are let go: a large file is not held whole.
       .part_searched =
           [&ahead](std::size_t part) {
             ahead.trim(part * texinsert::RecordWalk::kPartSize, texinsert::RecordWalk::kPartSize);
           },
       .walked = [&progress](std::uint64_t position) { progress->advance(position); }});
}

// The line of each record (and its warnings), and the totals.
void report_records(const kit::FoundFile& entry, const texinsert::InsertionPlan& plan,
                    const PictureFiles& source, const Options& options, Totals& totals) {
  const char* done = options.dry_run ? "would be inserted" : "Inserted";
  for (std::size_t i = 0; i < plan.records.size(); ++i) {
    const texinsert::PlannedRecord& planned = plan.records[i];
    const Found& found = source.found()[i];
    for (const std::string& warning : found.warnings) {
      kit::console_print("warning: %s\n", warning.c_str());
      totals.warnings = true;
    }
    if (planned.inserted) {
      kit::console_print("%s - %s\n", found.used.c_str(), done);
    } else {
      kit::console_print("refused: %s\n", planned.message.c_str());
    }
  }
  if (!options.dry_run && plan.inserted > 0) print_line(undo_line(entry.path));
  totals.inserted += plan.inserted;
  totals.refused += plan.refused;
  totals.passed_over += plan.passed_over;
}

texinsert::Visit insert_into(const kit::FoundFile& entry, const Options& options, Totals& totals) {
  kit::FileLock lock;
  if (auto problem = roll_back_first(entry, options, lock); !problem.empty()) {
    return fail(totals, problem);
  }
  std::error_code why;
  kit::File file = kit::File::open(
      entry.path, options.dry_run ? kit::FileAccess::read : kit::FileAccess::read_write, why);
  if (!file) return fail(totals, kit::io_failure_text(entry.path, why) + ": cannot open it");
  const kit::FileView view = kit::FileView::map(file, kit::ViewMode::private_copy, why);
  if (!view) {
    // An empty file has no records, and texinsert makes no folders for it.
    if (file.size() == 0) return texinsert::Visit::next;
    return fail(totals, kit::io_failure_text(entry.path, why));
  }
  const std::string base = texinsert::base_name(entry.name);
  if (!options.dry_run) {
    kit::create_output_folders(texinsert::texture_folders(base));
  }

  kit::FileView ahead = texinsert::read_ahead_view(file, view);
  PictureFiles source(file, view.data(), view.size());
  const texinsert::InsertionPlan plan = plan_file(entry, view, ahead, base, source);
  if (const std::error_code fault = texinsert::changed_under(file, view, ahead)) {
    return fail(totals, kit::io_failure_text(entry.path, fault));
  }
  if (!plan.failure.empty())
    return fail(totals, plan.failure + " - nothing of " + entry.path + " changed");

  if (!options.dry_run && plan.inserted > 0) {
    const kit::ChangeOutcome outcome =
        commit_keeping_undo(file, entry.path, plan, {view.data(), view.size()});
    if (outcome.why) return fail(totals, kit::change_failure_text(entry.path, outcome));
  }
  report_records(entry, plan, source, options, totals);
  return texinsert::Visit::next;
}

constexpr const char* kDescription =
    "Inserts pictures into the texture records of the files the masks match, as texinsert\n"
    "does: the same masks, the same scan, the same texture folders (BASE/DXT3, BASE being the\n"
    "file name up to its first dot), the data file changed only through the write engine.\n"
    "For each record, named by its data_offset:\n"
    "  BASE/DXT3/%08X.png  a picture of the record's width x height (what `patchkit extract\n"
    "                      textures --png` writes), encoded to DXT3; blocks whose pixels did\n"
    "                      not change keep their bytes\n"
    "  BASE/DXT3/%08X.dds  a DDS file as texinsert reads it; one whose header names another\n"
    "                      format than DXT3 or another size is refused\n"
    "Names are found without regard to case. The PNG wins when its pixels differ from the\n"
    "record's; otherwise the DDS file is used. A file whose pixels are the record's is passed\n"
    "over: an untouched round trip changes no byte.\n"
    "Each changed file keeps its run's journal as FILE.undo (`patchkit undo FILE`).\n"
    "Exit codes: 0 clean, 1 done with records refused or warnings, 2 failed (a mask matching\n"
    "nothing, a file that cannot be read or written; the run stops there, files before it\n"
    "stay changed).";

}  // namespace

Command add_insert_textures_command(CLI::App& insert) {
  auto options = std::make_shared<Options>();
  CLI::App* app = insert.add_subcommand(
      "textures", "Inserts PNG pictures and DDS files into texture records, as texinsert does");
  app->footer(kDescription);
  add_masks(*app, options->masks);
  add_dry_run_flag(*app, options->dry_run, "plan and report; write nothing");
  return {
      app, [options] {
        Totals totals;
        if (!visit_masks(kName, options->masks, [&](const kit::FoundFile& entry) {
              return insert_into(entry, *options, totals);
            })) {
          totals.failed = true;
        }
        kit::console_print(
            "%s%s\n",
            summary_line({{totals.inserted, options->dry_run ? "would be inserted" : "inserted"},
                          {totals.refused, "refused"},
                          {totals.passed_over, "passed over"}})
                .c_str(),
            options->dry_run ? " (dry run: nothing written)" : "");
        return totals.failed ? kFailed : finished(totals.warnings || totals.refused > 0);
      }};
}

}  // namespace patchkit
