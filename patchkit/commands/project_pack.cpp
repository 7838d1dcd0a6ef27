// patchkit project pack PATCH [DIR]: the translation as one patch file for players. Every target
// is worked out as project apply works it out (over its original image, by the inserters' own
// planners), without writing anything; the patch gets, of each target the translation changes,
// the new bytes of every range a step writes where they differ from the original, trimmed to
// where they differ, and the file's size and SHA-256 before and after.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/platform/platform.h"
#include "common/platform/sha256.h"
#include "common/util/first_difference.h"
#include "common/util/output_file.h"
#include "common/util/run_ahead.h"
#include "patchkit/commands/commands.h"
#include "patchkit/commands/project_apply.h"
#include "patchkit/project/front.h"
#include "patchkit/project/patch_file.h"
#include "patchkit/project/progress.h"
#include "patchkit/project/project_paths.h"
#include "patchkit/project/vcdiff.h"
#include "sorvane/table_check.h"

namespace patchkit {
namespace {

constexpr std::string_view kPack = "project pack";

// Bytes alike between two runs of bytes that differ from the original, from which on the runs go
// as ranges of their own: a range costs its place in the index, a few alike bytes less. A sign
// redrawn in a texture changes some bytes of each of its blocks, not the rows of blocks between.
constexpr std::uint64_t kSplitAt = 32;
// Ranges a patch holds at most, half what a reader takes: past them, a step's range goes whole
// (from its first byte that differs to its last), so that no translation packs into more.
constexpr std::uint64_t kSplitRanges = kPatchRangeLimit / 2;

// Where the stretches of new bytes of one target go, in order: the patch, and the VCDIFF file.
struct Stretches {
  PatchWriter* writer = nullptr;
  bool keep = false;                // for a VCDIFF file
  std::uint64_t ranges_before = 0;  // the patch's ranges of the targets before
  std::vector<std::uint8_t> bytes;
  std::vector<kit::ByteRange> ranges;
};

// The name a project without [release] name packs under: its folder's.
std::string folder_name(const std::string& folder) {
  const std::filesystem::path path(absolute_path(folder));
  std::string name = path.filename().string();
  if (name.empty() || name == ".") name = path.parent_path().filename().string();
  return name.empty() ? "translation" : name;
}

// What one target adds to the patch.
struct Packed {
  std::uint64_t ranges = 0;
  std::uint64_t bytes = 0;
};

// Reads the piece at `at` of the target: the original bytes into `original`, the translated
// ones into `now`.
std::string read_piece(const TargetTranslation& t, std::uint64_t at,
                       std::span<std::uint8_t> original, std::span<std::uint8_t> now) {
  const std::string& name = t.record.path;
  if (auto e = t.file.read_exact(at, now.data(), now.size())) {
    return name + ": cannot be read: " + kit::describe(e) + "; nothing written";
  }
  std::copy(now.begin(), now.end(), original.begin());
  // A file that is the original holds the original bytes already.
  if (auto e =
          t.original ? std::error_code{} : t.originals.overlay(at, original.first(now.size()))) {
    return name + ": its original bytes cannot be read: " + kit::describe(e) + "; nothing written";
  }
  if (auto e = t.fill(at, now)) {
    return name + ": cannot be read: " + kit::describe(e) + "; nothing written";
  }
  return {};
}

// Where a walk over one target stands.
struct PackWalk {
  std::size_t range = 0;  // the first range not yet wholly behind
  bool begun = false;     // the target is begun in the patch
};

// Adds the stretch of new bytes at `position` of the target to the patch and to the bytes kept
// for its VCDIFF file.
std::string add_stretch(const TargetTranslation& t, std::uint64_t position,
                        std::span<const std::uint8_t> stretch, PackWalk& walk, Stretches& out,
                        Packed& packed) {
  if (out.writer != nullptr) {
    if (!walk.begun) out.writer->begin_target(t.record.path, t.size, t.record.sha256);
    if (auto e = out.writer->add(position, stretch)) {
      return "cannot write the patch: " + kit::describe(e);
    }
  }
  walk.begun = true;
  if (out.keep) {
    out.bytes.insert(out.bytes.end(), stretch.begin(), stretch.end());
    out.ranges.push_back({position, stretch.size()});
  }
  ++packed.ranges;
  packed.bytes += stretch.size();
  return {};
}

// Within every range a step writes in the piece at `at`, the runs of bytes that differ from the
// original, those less than kSplitAt apart as one.
std::string pack_piece(const TargetTranslation& t, std::uint64_t at,
                       std::span<const std::uint8_t> original, std::span<const std::uint8_t> now,
                       PackWalk& walk, Stretches& out, Packed& packed) {
  const std::uint64_t n = now.size();
  for (; walk.range < t.ranges.size() && t.ranges[walk.range].position < at + n; ++walk.range) {
    const auto& range = t.ranges[walk.range];
    const std::uint64_t from = std::max(at, range.position) - at;
    const std::uint64_t to = std::min(at + n, range.end()) - at;
    // The first byte from `p` on that differs, or `to`.
    const auto difference_from = [&](std::uint64_t p) -> std::uint64_t {
      return kit::first_difference(original.data(), now.data(), static_cast<std::size_t>(p),
                                   static_cast<std::size_t>(to));
    };
    for (std::uint64_t first = from; first < to;) {
      first = difference_from(first);
      if (first == to) break;
      const bool split = out.ranges_before + packed.ranges < kSplitRanges;
      // The run ends before kSplitAt alike bytes in a row (or at the range's end).
      std::uint64_t last = first + 1;
      for (std::uint64_t next; (next = difference_from(last)) < to;) {
        if (split && next - last >= kSplitAt) break;
        last = next + 1;
      }
      if (auto problem =
              add_stretch(t, at + first, now.subspan(first, last - first), walk, out, packed);
          !problem.empty()) {
        return problem;
      }
      first = last;
    }
    if (range.end() > at + n) break;  // goes on in the next piece
  }
  return {};
}

// A piece of a target as pack_target's reader made it: its original and its translated bytes.
struct PackPiece {
  std::uint64_t at = 0;
  std::size_t size = 0;
  std::vector<std::uint8_t> original;
  std::vector<std::uint8_t> now;
  bool empty() const { return size == 0; }
};

// Walks the whole target a piece at a time: the translated bytes for its digest after, and,
// within every range a step writes, the runs of bytes that differ from the original, for the
// patch. A thread of its own reads and translates each piece, one ahead of the sum and the walk.
// A target the translation leaves as it was adds nothing.
std::string pack_target(const TargetTranslation& t, Stretches& out, Packed& packed) {
  const std::string& name = t.record.path;
  if (t.size != t.record.size || (!t.ranges.empty() && t.ranges.back().end() > t.record.size)) {
    return name +
           ": the translation grows the file, which a patch cannot take out again: "
           "nothing written";
  }
  const std::uint64_t piece = kit::kPieceSize;
  kit::Sha256 after;
  PackWalk walk;
  Progress progress("pack " + name, t.size, "bytes");
  // What stopped the reader, or the walk (the walk's comes first: the reader is a piece ahead).
  std::string read_problem, walk_problem;
  const auto read = [&](std::size_t k, PackPiece& p) -> std::error_code {
    p.at = k * piece;
    p.size = p.at < t.size ? static_cast<std::size_t>(std::min(piece, t.size - p.at)) : 0;
    if (p.size == 0) return {};
    p.original.resize(p.size);
    p.now.resize(p.size);
    read_problem = read_piece(t, p.at, p.original, p.now);
    return read_problem.empty() ? std::error_code{} : std::make_error_code(std::errc::io_error);
  };
  const auto use = [&](const PackPiece& p) -> std::error_code {
    progress.advance(p.at);
    after.update(std::span<const std::uint8_t>(p.now.data(), p.size));
    walk_problem = pack_piece(t, p.at, p.original, p.now, walk, out, packed);
    return walk_problem.empty() ? std::error_code{} : std::make_error_code(std::errc::io_error);
  };
  if (auto why = kit::run_ahead<PackPiece>(read, use)) {
    if (!walk_problem.empty()) return walk_problem;
    if (!read_problem.empty()) return read_problem;
    return name + ": cannot be read: " + kit::describe(why) + "; nothing written";
  }
  if (after.failed()) return name + ": the system's SHA-256 failed; nothing written";
  if (walk.begun && out.writer != nullptr) {
    if (auto e = out.writer->end_target(after.finish())) {
      return "cannot write the patch: " + kit::describe(e);
    }
  }
  return {};
}

// Writes FOLDER/TARGET.vcdiff, a VCDIFF delta from the original target to the translated one,
// from the stretches kept of it.
std::string write_vcdiff(const std::string& folder, const TargetTranslation& t,
                         const Stretches& kept, std::uint64_t& written) {
  const std::string relative = t.record.path + ".vcdiff";
  std::string made;
  for (std::size_t at = 0; (at = relative.find_first_of("/\\", at)) != std::string::npos; ++at) {
    if (auto e = kit::create_folder(join_path(folder, relative.substr(0, at)))) {
      if (kit::path_kind(join_path(folder, relative.substr(0, at))) != kit::PathKind::folder) {
        return join_path(folder, relative) + ": " + kit::describe(e) + "; nothing more written";
      }
    }
  }
  const std::string path = join_path(folder, relative);
  if (auto link = kit::first_link_below(folder, path)) {
    return path + ": a symbolic link or junction is in the way: " + *link;
  }
  std::vector<kit::vcdiff::Change> changes;
  std::uint64_t at = 0;
  for (const kit::ByteRange& r : kept.ranges) {
    changes.push_back(
        {r.position, std::span<const std::uint8_t>(kept.bytes)
                         .subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(r.size))});
    at += r.size;
  }
  std::error_code why;
  kit::OutputFile out = kit::OutputFile::create(path, why);
  if (!out) return path + ": " + kit::describe(why) + "; nothing more written";
  written = 0;
  why = kit::vcdiff::write_delta(t.size, t.size, changes,
                                 [&out, &written](std::span<const std::uint8_t> bytes) {
                                   written += bytes.size();
                                   return out.write(bytes);
                                 });
  if (!why) why = out.commit();
  if (why) return path + ": " + kit::describe(why) + "; nothing more written";
  return {};
}

// Reads back the patch just written, as install reads it.
std::string check_written(const std::string& path) {
  std::error_code why;
  const kit::File file = kit::File::open(path, kit::FileAccess::read, why);
  if (!file) return "cannot be read back: " + kit::describe(why);
  const std::uint64_t size = file.size(why);
  if (why) return "cannot be read back: " + kit::describe(why);
  Patch patch;
  return read_patch(
      size,
      [&file](std::uint64_t position, std::span<std::uint8_t> into) {
        return file.read_exact(position, into.data(), into.size());
      },
      patch);
}

// The outputs of a run: the patch (begun with its header) and the VCDIFF files' folder, each
// where asked for.
struct PackOutputs {
  std::optional<kit::OutputFile> out;
  std::optional<PatchWriter> writer;
};

// Creates the patch file and the VCDIFF folder asked for; a problem said and kFailed, or
// kClean.
int open_outputs(const ProjectPackOptions& options, const std::string& name,
                 const std::string& version, const std::string& notes, PackOutputs& outputs) {
  if (!options.patch.empty()) {
    std::error_code why;
    outputs.out.emplace(kit::OutputFile::create(options.patch, why));
    if (!*outputs.out) return report_failure(kPack, options.patch + ": " + kit::describe(why));
    outputs.writer.emplace(
        [&file = *outputs.out](std::string_view piece) { return file.write(piece); });
    if (auto e = outputs.writer->start(name, version, notes)) {
      return report_failure(kPack, options.patch + ": " + kit::describe(e));
    }
  }
  if (!options.vcdiff.empty()) {
    if (auto e = kit::create_folder(options.vcdiff);
        e && kit::path_kind(options.vcdiff) != kit::PathKind::folder) {
      return report_failure(kPack, options.vcdiff + ": " + kit::describe(e));
    }
  }
  return kClean;
}

// What the run packed so far: a line per file written, the files changed and their bytes.
struct PackTotals {
  std::vector<std::string> lines;
  std::uint64_t files = 0;
  std::uint64_t changed = 0;
  std::uint64_t ranges = 0;
};

// Packs one target into the patch and, where asked, its VCDIFF file.
std::string pack_one(const TargetTranslation& t, const ProjectPackOptions& options,
                     PackOutputs& outputs, PackTotals& totals) {
  Stretches stretches{
      outputs.writer ? &*outputs.writer : nullptr, !options.vcdiff.empty(), totals.ranges, {}, {}};
  Packed packed;
  if (auto problem = pack_target(t, stretches, packed); !problem.empty()) return problem;
  if (packed.ranges == 0) return {};
  ++totals.files;
  totals.ranges += packed.ranges;
  totals.changed += packed.bytes;
  totals.lines.push_back(t.record.path + ": " + plural(packed.ranges, "range", "ranges") + ", " +
                         plural(packed.bytes, "byte", "bytes"));
  if (!options.vcdiff.empty()) {
    std::uint64_t written = 0;
    if (auto problem = write_vcdiff(options.vcdiff, t, stretches, written); !problem.empty()) {
      return problem;
    }
    totals.lines.push_back(join_path(options.vcdiff, t.record.path + ".vcdiff") + ": " +
                           plural(written, "byte", "bytes"));
  }
  return {};
}

// Ends the patch, puts it in place and reads it back; one that does not read back is removed. A
// problem said and kFailed, or kClean.
int finish_patch(const std::string& path, PackOutputs& outputs) {
  if (auto e = outputs.writer->finish()) {
    return report_failure(kPack, path + ": " + kit::describe(e));
  }
  if (auto e = outputs.out->commit()) return report_failure(kPack, path + ": " + kit::describe(e));
  if (auto problem = check_written(path); !problem.empty()) {
    static_cast<void>(kit::remove_file(path));
    return report_failure(kPack, path + ": the patch written " + problem + "; removed");
  }
  return kClean;
}

}  // namespace

int run_project_pack(const ProjectPackOptions& given) {
  ProjectPackOptions options = given;
  // With --vcdiff alone, one argument is the project folder.
  if (!options.vcdiff.empty() && !options.folder_given && !options.patch.empty()) {
    options.apply.folder = options.patch;
    options.patch.clear();
  }
  if (options.patch.empty() && options.vcdiff.empty()) {
    return report_failure(kPack, "PATCH is needed (or --vcdiff FOLDER)");
  }
  OpenedProject opened;
  if (!open_project(options.apply.folder, kPack, opened)) return kFailed;
  const Release& release = opened.project.release;
  const std::string name = release.name.value_or(folder_name(options.apply.folder));
  const std::string version = release.version.value_or("1");
  const std::string notes = release.notes.value_or("");
  if (auto problem = patch_header_problem(name, version, notes); !problem.empty()) {
    return report_failure(kPack, opened.file + ": [release] " + problem + "; nothing written");
  }
  PackOutputs outputs;
  if (const int code = open_outputs(options, name, version, notes, outputs); code != kClean) {
    return code;
  }
  PackTotals totals;
  const int code = translate_project(opened, options.apply, kPack, [&](const TargetTranslation& t) {
    return pack_one(t, options, outputs, totals);
  });
  if (code == kFailed) return kFailed;
  if (totals.files == 0) {
    return report_failure(kPack,
                          "the translation changes no file: there is nothing to pack; nothing "
                          "written");
  }
  if (outputs.writer) {
    if (const int finished = finish_patch(options.patch, outputs); finished != kClean) {
      return finished;
    }
  }
  for (const std::string& line : totals.lines) print_line(line);
  if (outputs.writer) {
    print_line(options.patch + ": " + name + " " + version + ", " +
               plural(totals.files, "file", "files") + ", " +
               sorvane::with_thousands(totals.changed) + " bytes of translation in " +
               sorvane::with_thousands(outputs.writer->written() + 32) + " bytes");
  }
  return code;
}

}  // namespace patchkit
