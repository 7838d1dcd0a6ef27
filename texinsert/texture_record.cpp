#include "texinsert/texture_record.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "common/platform.h"
#include "texinsert/magic_search.h"

namespace texinsert {
namespace {

// A path from one of the path formats (with '\' as the separator), made native.
std::string format_path(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_path(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string path(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  std::vsnprintf(path.data(), path.size() + 1, format, again);
  va_end(again);
  return kit::native_path(std::move(path));
}

bool side_in_bounds(unsigned side) {
  return side >= kMinSide && side <= kMaxSide;
}

}  // namespace

FailedRule first_failed_rule(const std::uint8_t* view, std::uint64_t position) {
  const auto& record = kit::record_at<TextureRecord>(view, position);
  if (!record.magic.is("mtib")) return FailedRule::magic;
  const unsigned width = record.width;
  const unsigned height = record.height;
  if (record.width_copy != width) return FailedRule::width_copy;
  if (record.height_copy != height) return FailedRule::height_copy;
  if (!side_in_bounds(width)) return FailedRule::width_bounds;
  if (!side_in_bounds(height)) return FailedRule::height_bounds;
  if (record.data_size != width * height) return FailedRule::data_size;
  return FailedRule::none;
}

Insertion insert_texture(std::uint8_t* view, std::uint64_t size, TextureRecord record,
                         const std::string& base_name) {
  const std::string path = dds_path(base_name, record.data_offset);
  kit::File dds = kit::File::open(path, kit::FileAccess::read);
  if (!dds) return Insertion::no_dds;
  const std::uint64_t data_offset = record.data_offset;
  const std::uint64_t data_size = record.data_size;
  if (data_offset + data_size > size) {
    kit::show_message(path + " - Out of file!", "Error");
    return Insertion::out_of_file;
  }
  if (dds.size() < data_size + kDdsHeaderSize) {
    kit::show_message("Error in DDS!", "Error");
    return Insertion::dds_too_short;
  }
  kit::console_print("%s - Inserted\n", path.c_str());
  dds.read_at(kDdsHeaderSize, view + data_offset, static_cast<std::size_t>(data_size));
  dds.close();
  return Insertion::inserted;
}

void scan_texture_records(std::uint8_t* view, std::uint64_t size, const std::string& base_name) {
  if (size < kScanTail) return;
  // Candidate positions are 0 to size - 48, so `end` is one past the last; the search reads at
  // most up to end + 3, inside the view.
  const std::uint64_t end = size - kScanTail + 1;
  MagicSearch search = magic_search_from(view, 0, end);
  for (std::uint64_t p = next_magic(search); p < end; p = next_magic(search)) {
    if (!match_texture_record(view, p)) continue;
    insert_texture(view, size, kit::record_at<TextureRecord>(view, p), base_name);
    // The insertion may have changed any byte after p: go on from the bytes as they are now.
    search = magic_search_from(view, p + 1, end);
  }
}

std::string base_name(std::string_view file_name) {
  const std::size_t dot = file_name.find('.', 1);
  return std::string(file_name.substr(0, dot));
}

std::array<std::string, 5> texture_folders(const std::string& base_name) {
  const char* base = base_name.c_str();
  return {format_path("%s", base), format_path("%s\\DXT1", base), format_path("%s\\DXT3", base),
          format_path("%s\\DXT5", base), format_path("%s\\TGA32", base)};
}

std::string dds_path(const std::string& base_name, std::uint32_t data_offset) {
  return format_path("%s\\DXT3\\%08X.dds", base_name.c_str(), static_cast<unsigned>(data_offset));
}

}  // namespace texinsert
