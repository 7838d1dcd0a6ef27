/*
 * Implements the record rules and the names declared with them. first_failed_rule tests a record's
 * fields in a fixed order, and next_texture_record keeps only those candidates of a MagicSearch
 * that pass every rule. The path helpers build paths with '\' through format_path, which makes
 * them native.
 */
#include "texinsert/texture_record.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "common/platform/platform.h"
#include "common/util/path_names.h"

namespace texinsert {
namespace {

// A path from one of the path formats (with '\' as the separator), made native.
std::string format_path(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Measures with one vsnprintf, then writes with a copy of the va_list, because the first call uses
// up `args`. size() + 1 lets the terminator land in the string's own null slot. A negative length
// gives an empty path.
std::string format_path(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string path(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  static_cast<void>(std::vsnprintf(path.data(), path.size() + 1, format, again));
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
  // Both sides are at most 8192 by now, so the unsigned product stays at most 2^26 and cannot
  // wrap; 64 x 32 needs a data_size of 2048.
  if (record.data_size != width * height) return FailedRule::data_size;
  return FailedRule::none;
}

std::uint64_t next_texture_record(MagicSearch& search) {
  std::uint64_t p = next_magic(search);
  while (p < search.end && !match_texture_record(search.view, p)) p = next_magic(search);
  return p;
}

bool data_range_fits(const TextureRecord& record, std::uint64_t size) {
  // Widened to 64 bits so that the offset plus the size cannot wrap at 2^32.
  return std::uint64_t{record.data_offset} + record.data_size <= size;
}

std::string base_name(std::string_view file_name) {
  return kit::path_stem(file_name, kit::StemRule::first_dot_not_first_byte);
}

std::array<std::string, 5> texture_folders(const std::string& base_name) {
  const char* base = base_name.c_str();
  return {format_path("%s", base), format_path("%s\\DXT1", base), format_path("%s\\DXT3", base),
          format_path("%s\\DXT5", base), format_path("%s\\TGA32", base)};
}

std::string dds_path(const std::string& base_name, std::uint32_t data_offset) {
  // %08X gives eight upper-case hex digits: offset 0x1A2B gives 00001A2B.dds.
  return format_path("%s\\DXT3\\%08X.dds", base_name.c_str(), static_cast<unsigned>(data_offset));
}

}  // namespace texinsert
