#include "patchkit/commands/project_scan.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "common/platform/platform.h"
#include "common/util/file_bytes.h"
#include "common/util/output_file.h"
#include "patchkit/commands/picture_files.h"
#include "patchkit/project/project_paths.h"
#include "sorvane/insertion.h"
#include "sorvane/string_table.h"
#include "sorvane/text_encoding.h"
#include "texinsert/dds_file.h"
#include "texinsert/dxt3.h"
#include "texinsert/file_visit.h"
#include "texinsert/picture.h"
#include "texinsert/record_walk.h"
#include "texinsert/texture_record.h"

namespace patchkit {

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
std::error_code scan_target(const std::string& path, const sorvane::SlotScanOptions& scan,
                            std::uint64_t& size, kit::Sha256Digest& digest,
                            std::vector<sorvane::ScannedSlot>& slots) {
  std::error_code why;
  const kit::File file = kit::File::open(path, kit::FileAccess::read, why);
  if (!file) return why;
  size = file.size(why);
  if (why) return why;
  kit::Sha256 hash;
  sorvane::SlotScanner scanner(scan);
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

void take_zero_room(std::vector<sorvane::ScannedSlot>& slots) {
  for (sorvane::ScannedSlot& slot : slots) {
    if (slot.zero_units < 2) continue;
    const std::uint32_t room =
        std::min(slot.zero_units - 1,
                 static_cast<std::uint32_t>(sorvane::kMaxSlotLength) - slot.slot_length);
    slot.slot_length += room;
    slot.zero_units -= room;
  }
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

namespace {

// A data file held open while its outputs are written, with what it was when it was walked.
struct WalkedFile {
  kit::File file;
  std::uint64_t size = 0;

  // Reads [position, position + into.size()) of the file as it was walked.
  std::error_code read(std::uint64_t position, std::span<std::uint8_t> into) const {
    if (auto e = file.read_exact(position, into.data(), into.size())) return e;
    std::error_code why;
    const std::uint64_t now = file.size(why);
    if (why) return why;
    return now == size ? std::error_code() : make_error_code(kit::Fault::file_changed);
  }
};

}  // namespace

std::error_code texture_outputs(const std::string& path, const std::string& base,
                                std::vector<TextureOutput>& textures,
                                std::vector<std::string>& out_of_file,
                                const std::shared_ptr<TextureSums>& sums) {
  auto walked = std::make_shared<WalkedFile>();
  std::error_code why;
  walked->file = kit::File::open(path, kit::FileAccess::read, why);
  if (!walked->file) return why;
  walked->size = walked->file.size(why);
  if (why || walked->size == 0) return why;
  kit::FileView view = kit::FileView::map(walked->file, kit::ViewMode::read_only, why);
  if (!view) return why;
  kit::PassedPages passed(view);
  texinsert::RecordWalk walk(view.data(), view.size());
  // Pages are let go behind the walk whether it finds records or walks a stretch without any.
  walk.on_part_entered([&passed](std::uint64_t position) { passed.reached(position); });
  for (texinsert::FoundRecord found; walk.next(found) && !view.damaged();) {
    passed.reached(found.position);
    const texinsert::TextureRecord& record = found.record;
    const std::string dds = forward_slashes(texinsert::dds_path(base, record.data_offset));
    if (!texinsert::data_range_fits(record, view.size())) {
      out_of_file.push_back(dds);
      continue;
    }
    const std::string png = with_png_extension(dds);
    // Each file is made from the file's bytes when it is written, and its digest kept then.
    const auto maker = [walked, record, sums](const std::string& relative, bool picture) {
      return [walked, record, sums, relative, picture](const ByteSink& sink) -> std::error_code {
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(record.data_size));
        if (auto e = walked->read(record.data_offset, pixels)) return e;
        std::string bytes;
        if (picture) {
          const std::vector<std::uint8_t> rgba =
              texinsert::decode_dxt3(pixels, record.width, record.height);
          const std::vector<std::uint8_t> made =
              texinsert::encode_png(rgba.data(), record.width, record.height);
          // A picture is made of any record's sides unless memory runs out.
          if (made.empty()) return std::make_error_code(std::errc::not_enough_memory);
          bytes.assign(made.begin(), made.end());
        } else {
          bytes.assign(static_cast<std::size_t>(texinsert::dds_file_size(record)), '\0');
          texinsert::put_dds_file(record, pixels.data(),
                                  reinterpret_cast<std::uint8_t*>(bytes.data()));
        }
        kit::Sha256 hash;
        hash.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        (*sums)[relative] = hash.finish();
        return sink(bytes);
      };
    };
    textures.push_back({{dds, {{}, maker(dds, false)}, false, record.data_size},
                        {png, {{}, maker(png, true)}, false, record.data_size},
                        {record.data_offset, record.data_size}});
  }
  return texinsert::changed_under(walked->file, view);
}

PendingOutput texture_sums_output(const std::shared_ptr<TextureSums>& sums) {
  return {std::string(kTextureSumsPath),
          {{}, [sums](const ByteSink& sink) { return sink(format_texture_sums(*sums)); }},
          true};
}

// Writes `output` below `folder`, making its folders; never through a link.
std::error_code write_output(const std::string& folder, const PendingOutput& output,
                             std::vector<std::string>& kept, bool& created, OutputBatch* batch) {
  created = false;
  const std::string path = join_path(folder, output.relative);
  for (std::size_t at = output.relative.find_first_of("/\\"); at != std::string::npos;
       at = output.relative.find_first_of("/\\", at + 1)) {
    if (auto e = kit::create_folder(join_path(folder, output.relative.substr(0, at)))) return e;
  }
  if (kit::first_link_below(folder, path)) return make_error_code(kit::Fault::link_in_path);
  std::error_code why;
  const bool existed = kit::path_kind(path) == kit::PathKind::file;
  if (!output.replace && existed) {
    // An extracted file there already (a project folder used before): an edit is never lost.
    const kit::File existing = kit::File::open(path, kit::FileAccess::read, why);
    const kit::FileBytes bytes = existing ? kit::read_whole_file(existing) : kit::FileBytes{};
    std::string text;
    if (auto e = output.bytes.text(text)) return e;
    if (bytes && bytes.text() == text) return {};
    kept.push_back(output.relative);
    return {};
  }
  kit::OutputFile file = kit::OutputFile::create(path, why);
  if (!file) return why;
  if (auto e = output.bytes.put([&file](std::string_view piece) { return file.write(piece); })) {
    return e;
  }
  if (batch != nullptr && kit::kSyncsFileSystems) {
    if (auto e = file.close_unrenamed()) return e;
    batch->add(output.relative, std::move(file));
    created = !existed;
    return {};
  }
  const std::error_code why_commit = file.commit();
  created = !why_commit && !existed;
  return why_commit;
}

OutputBytes kept_originals(const std::string& application, const TargetRecord& record,
                           const std::vector<kit::ByteRange>& ranges) {
  // Sorted, apart and cut to the file's size, as the store holds them.
  std::vector<kit::ByteRange> kept;
  for (const kit::ByteRange& r : ranges) {
    if (r.position < record.size)
      kept.push_back({r.position, std::min(r.size, record.size - r.position)});
  }
  kept = kit::normalise_ranges(std::move(kept));
  const std::string path = join_path(application, record.path);
  ByteMaker make = [path, size = record.size, sha256 = record.sha256,
                    kept = std::move(kept)](const ByteSink& sink) -> std::error_code {
    // Read through a view: a store of millions of slots is not millions of reads.
    std::error_code why;
    kit::File file;
    kit::FileView view;
    if (!kept.empty()) {
      file = kit::File::open(path, kit::FileAccess::read, why);
      if (file) view = kit::FileView::map(file, kit::ViewMode::read_only, why);
      if (why) return why;
      if (view.size() != size) return make_error_code(kit::Fault::file_changed);
    }
    kit::PassedPages passed(view);
    const auto read = [&](std::uint64_t position, std::span<std::uint8_t> into) {
      passed.reached(position);
      std::memcpy(into.data(), view.data() + position, into.size());
      return view.damaged() ? make_error_code(kit::Fault::file_changed) : std::error_code();
    };
    if (auto e = put_originals(size, sha256, kept, read, sink)) return e;
    return kept.empty() ? std::error_code() : texinsert::changed_under(file, view);
  };
  return {{}, std::move(make)};
}

}  // namespace patchkit
