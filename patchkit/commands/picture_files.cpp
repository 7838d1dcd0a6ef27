#include "patchkit/commands/picture_files.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "common/engine/change_report.h"
#include "common/util/file_bytes.h"
#include "patchkit/commands/project_scan.h"
#include "patchkit/project/project_paths.h"
#include "texinsert/dds_file.h"
#include "texinsert/dxt3.h"
#include "texinsert/picture.h"

namespace patchkit {
namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A file, or a link that leads to one (texinsert reads a DDS file through a link).
bool is_file(const std::string& path) {
  const kit::PathKind kind = kit::path_kind(path);
  return kind == kit::PathKind::file ||
         (kind == kit::PathKind::link && kit::path_identity(path).has_value());
}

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

// A picture saved without an alpha channel (an editor's "flatten", a JPEG round trip) over a
// texture that has transparent pixels: every one of them comes out opaque.
bool lost_alpha(const texinsert::PngHeader& header, std::span<const std::uint8_t> rgba,
                std::span<const std::uint8_t> was) {
  if (header.colour_type == 4 || header.colour_type == 6) return false;
  for (std::size_t i = 3; i < rgba.size(); i += 4) {
    if (rgba[i] != 255) return false;  // a palette or colour key kept some transparency
  }
  for (std::size_t i = 3; i < was.size(); i += 4) {
    if (was[i] != 255) return true;
  }
  return false;
}

}  // namespace

std::string with_png_extension(const std::string& dds_path) {
  return dds_path.substr(0, dds_path.size() - 4) + ".png";
}

std::string CaseBlindPaths::resolve(const std::string& path) {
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

std::string CaseBlindPaths::resolve_from(const std::string& resolved,
                                         const std::vector<std::string>& parts, std::size_t index) {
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

const std::vector<kit::FoundFile>& CaseBlindPaths::listing(const std::string& folder) {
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

bool PictureFiles::find(const texinsert::TextureRecord& record, const std::string& dds_path) {
  refusal_.clear();
  warning_.clear();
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
    if (!warning_.empty()) found.warnings.push_back(warning_);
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

std::string PictureFiles::read(const texinsert::TextureRecord&, std::span<std::uint8_t> into) {
  if (!failure_.empty()) return failure_;
  if (bytes_.size() != into.size()) return "internal: the pixel bytes found do not fit";
  std::memcpy(into.data(), bytes_.data(), into.size());
  return {};
}

PngPixels png_pixels(const texinsert::TextureRecord& record, const std::string& png,
                     std::span<const std::uint8_t> current, std::vector<std::uint8_t>& bytes,
                     std::string& refusal, std::string* warning) {
  bytes.clear();
  const kit::File file = kit::File::open(png, kit::FileAccess::read);
  if (!file) {
    refusal = png + " cannot be opened";
    return PngPixels::refused;
  }
  // No file costs more memory than the picture it must hold: one too large for it is not read.
  std::error_code why_size;
  const std::uint64_t size = file.size(why_size);
  const std::uint64_t limit = texinsert::png_file_limit(record.width, record.height);
  if (why_size) {
    refusal = kit::io_failure_text(png, why_size);
    return PngPixels::refused;
  }
  if (size > limit) {
    refusal = png + " holds " + std::to_string(size) + " bytes, more than a picture of " +
              std::to_string(unsigned{record.width}) + "x" +
              std::to_string(unsigned{record.height}) + " takes (" + std::to_string(limit) +
              "): not read";
    return PngPixels::refused;
  }
  const kit::FileBytes content = kit::read_whole_file(file);
  if (!content) {
    refusal =
        content.why ? kit::io_failure_text(png, content.why) : png + " does not fit in memory";
    return PngPixels::refused;
  }
  const unsigned width = record.width, height = record.height;
  texinsert::PngHeader header;
  std::string why;
  const std::vector<std::uint8_t> rgba =
      texinsert::read_png({content.data.get(), content.size}, width, height, header, why);
  if (rgba.empty()) {
    if (header.width != 0 && (header.width != width || header.height != height)) {
      refusal = png + " " + why + "; the record wants " + std::to_string(width) + "x" +
                std::to_string(height);
    } else {
      refusal = png + " cannot be read as a PNG picture: " + why;
    }
    return PngPixels::refused;
  }
  const std::vector<std::uint8_t> was = texinsert::decode_dxt3(current, width, height);
  if (rgba == was) return PngPixels::unchanged;
  bytes = texinsert::encode_dxt3(rgba.data(), width, height, current);
  // Changes too small to survive DXT3 give the record's own bytes back.
  if (std::equal(bytes.begin(), bytes.end(), current.begin(), current.end())) {
    bytes.clear();
    return PngPixels::unchanged;
  }
  if (warning != nullptr && lost_alpha(header, rgba, was)) {
    *warning = png +
               " has no alpha channel, but the texture has transparent pixels: they "
               "become opaque; save the picture with its alpha channel to keep them";
  }
  return PngPixels::changed;
}

// Reads and encodes the PNG. False when it is refused (refusal_ says why); true otherwise,
// with `bytes` empty when its pixels are the record's.
bool PictureFiles::png_bytes(const texinsert::TextureRecord& record, const std::string& png,
                             std::span<const std::uint8_t> current,
                             std::vector<std::uint8_t>& bytes) {
  if (extracted_.untouched(png)) {
    ++unchanged_;
    return true;
  }
  const PngPixels pixels = png_pixels(record, png, current, bytes, refusal_, &warning_);
  if (pixels == PngPixels::unchanged) ++unchanged_;
  return pixels != PngPixels::refused;
}

bool ProjectPictures::find(const texinsert::TextureRecord& record, const std::string& dds_path) {
  from_dds_ = false;
  refusal_.clear();
  bytes_.clear();
  const std::string dds = forward_slashes(dds_path);
  const std::string png = with_png_extension(dds);
  const FileEdit dds_edit = edits_.of(dds);
  if (dds_edit == FileEdit::unrecorded) return take_dds(record, dds_path);
  const FileEdit png_edit = edits_.of(png);
  const bool dds_changed = dds_edit == FileEdit::changed;
  const bool png_changed = png_edit == FileEdit::changed ||
                           (png_edit == FileEdit::unrecorded &&
                            kit::path_kind(join_path(folder_, png)) == kit::PathKind::file);
  if (dds_changed && png_changed) {
    refusal_ = dds + " and " + png +
               " both changed since the project wrote them: one of them must be as written "
               "(or removed) for the other to be applied";
    return true;
  }
  if (dds_changed) return take_dds(record, dds_path);
  if (!png_changed) return false;
  // Out of file: the planner refuses it by its DDS path.
  if (!texinsert::data_range_fits(record, size_)) return true;
  std::string warning;
  const std::string path = join_path(folder_, png);
  const PngPixels pixels = png_pixels(record, path, {image_ + record.data_offset, record.data_size},
                                      bytes_, refusal_, &warning);
  // Named as the project names its files, wherever the project folder is.
  if (refusal_.starts_with(path)) refusal_.replace(0, path.size(), png);
  if (pixels == PngPixels::changed && warning.starts_with(path)) {
    warnings_.push_back(warning.replace(0, path.size(), png));
  }
  return pixels != PngPixels::unchanged;
}

std::string ProjectPictures::read(const texinsert::TextureRecord& record,
                                  std::span<std::uint8_t> into) {
  if (from_dds_) return dds_files_.read(record, into);
  if (bytes_.size() != into.size()) return "internal: the pixel bytes found do not fit";
  std::copy(bytes_.begin(), bytes_.end(), into.begin());
  return {};
}

// Checks and reads the DDS file: its header (when it is a DDS header: format DXT3, the
// record's size) and its length. The problem that refuses it, or empty; `bytes` holds its
// pixel bytes when they differ from the record's. A read that fails sets failure_.
std::string PictureFiles::dds_bytes(const texinsert::TextureRecord& record, const std::string& dds,
                                    std::span<const std::uint8_t> current,
                                    std::vector<std::uint8_t>& bytes, bool& linked) {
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

}  // namespace patchkit
