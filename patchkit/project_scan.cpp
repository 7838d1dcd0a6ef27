#include "patchkit/project_scan.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "common/file_bytes.h"
#include "common/output_file.h"
#include "common/platform.h"
#include "patchkit/picture_files.h"
#include "patchkit/project_paths.h"
#include "sorvane/string_table.h"
#include "sorvane/text_encoding.h"
#include "texinsert/dds_file.h"
#include "texinsert/dxt3.h"
#include "texinsert/file_visit.h"
#include "texinsert/ordered_work.h"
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

namespace {

// The DDS file and the picture of one record, and their digests: a job for a worker thread,
// which reads the record's bytes in the view and nothing else.
TextureOutput texture_files(const texinsert::TextureRecord& record, const std::uint8_t* pixels) {
  TextureOutput out;
  out.dds.text.assign(static_cast<std::size_t>(texinsert::dds_file_size(record)), '\0');
  texinsert::put_dds_file(record, pixels, reinterpret_cast<std::uint8_t*>(out.dds.text.data()));
  const std::vector<std::uint8_t> rgba =
      texinsert::decode_dxt3({pixels, record.data_size}, record.width, record.height);
  const std::vector<std::uint8_t> png =
      texinsert::encode_png(rgba.data(), record.width, record.height);
  out.png.text.assign(png.begin(), png.end());
  const auto digest = [](const std::string& text) {
    kit::Sha256 hash;
    hash.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return hash.finish();
  };
  out.dds_sha256 = digest(out.dds.text);
  out.png_sha256 = digest(out.png.text);
  return out;
}

}  // namespace

std::error_code texture_outputs(const std::string& path, const std::string& base,
                                std::vector<TextureOutput>& textures,
                                std::vector<std::string>& out_of_file) {
  std::error_code why;
  const kit::File file = kit::File::open(path, kit::FileAccess::read, why);
  if (!file) return why;
  const std::uint64_t size = file.size(why);
  if (why || size == 0) return why;
  const kit::FileView view = kit::FileView::map(file, kit::ViewMode::read_only, why);
  if (!view) return why;
  // The pictures are made on every core, a few ahead of the scan, and taken in its order.
  const unsigned threads = texinsert::OrderedWork<TextureOutput>::cores();
  texinsert::OrderedWork<TextureOutput> work(threads > 1 ? threads : 0);
  std::vector<std::pair<std::string, kit::ByteRange>> started;  // DDS path and range, in order
  const std::size_t first = textures.size();
  texinsert::RecordWalk walk(view.data(), view.size());
  for (texinsert::FoundRecord found; walk.next(found) && !view.damaged();) {
    const texinsert::TextureRecord record = found.record;
    const std::string dds = forward_slashes(texinsert::dds_path(base, record.data_offset));
    if (!texinsert::data_range_fits(record, view.size())) {
      out_of_file.push_back(dds);
      continue;
    }
    started.emplace_back(dds, kit::ByteRange{record.data_offset, record.data_size});
    const std::uint8_t* pixels = view.data() + record.data_offset;
    work.submit([record, pixels] { return texture_files(record, pixels); });
    while (work.pending() > 4 * std::size_t{threads}) textures.push_back(work.take());
  }
  while (work.pending() > 0) textures.push_back(work.take());
  for (std::size_t i = 0; i < started.size(); ++i) {
    TextureOutput& texture = textures[first + i];
    texture.dds.relative = started[i].first;
    texture.png.relative = with_png_extension(started[i].first);
    texture.range = started[i].second;
    // A picture is made of any record's sides unless memory runs out.
    if (texture.png.text.empty()) return std::make_error_code(std::errc::not_enough_memory);
  }
  if (texinsert::changed_under(file, view)) return make_error_code(kit::Fault::file_changed);
  return {};
}

void add_texture_sums(const TextureOutput& texture, TextureSums& sums) {
  sums[texture.dds.relative] = texture.dds_sha256;
  sums[texture.png.relative] = texture.png_sha256;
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
    if (bytes && bytes.text() == output.text) return {};
    kept.push_back(output.relative);
    return {};
  }
  kit::OutputFile file = kit::OutputFile::create(path, why);
  if (!file) return why;
  if (auto e = file.write(output.text)) return e;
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

std::error_code kept_originals(const std::string& application, const TargetRecord& record,
                               const std::vector<kit::ByteRange>& ranges, Originals& out) {
  out = Originals{};
  out.size = record.size;
  out.sha256 = record.sha256;
  if (ranges.empty() || record.size == 0) return {};
  std::error_code why;
  const kit::File file =
      kit::File::open(join_path(application, record.path), kit::FileAccess::read, why);
  kit::FileView view;
  if (file) view = kit::FileView::map(file, kit::ViewMode::read_only, why);
  if (why) return why;
  if (view.size() != record.size) return make_error_code(kit::Fault::file_changed);
  out = with_ranges(out, ranges, {view.data(), view.size()});
  return texinsert::changed_under(file, view);
}

}  // namespace patchkit
