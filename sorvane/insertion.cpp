#include "sorvane/insertion.h"

namespace sorvane {
namespace {
// A run is written out once it has grown this large, so memory stays small on any table.
constexpr std::size_t kRunLimit = 1 << 20;
}  // namespace

std::string error_log_path(std::string_view target_path) {
  const std::size_t separator = target_path.find_last_of("\\/");
  const std::size_t component = separator == std::string_view::npos ? 0 : separator + 1;
  std::size_t cut = target_path.size();
  const std::size_t dot = target_path.rfind('.');
  if (dot != std::string_view::npos && dot > component) cut = dot;
  std::string path(target_path.substr(0, cut));
  path += ".err";
  return path;
}

void build_slot_image(std::string_view text, int slot_length, bool cyrillic_mapping,
                      std::uint8_t* out) {
  for (int m = 0; m < slot_length; ++m) {
    const auto b = static_cast<std::size_t>(m) < text.size()
                       ? static_cast<std::uint8_t>(text[static_cast<std::size_t>(m)])
                       : std::uint8_t{0x20};
    const std::uint16_t unit = map_code_unit(b, cyrillic_mapping);
    out[2 * m] = static_cast<std::uint8_t>(unit);
    out[2 * m + 1] = static_cast<std::uint8_t>(unit >> 8);
  }
}

std::uint8_t* SlotWriter::reserve(std::uint64_t offset, std::size_t size) {
  const std::uint64_t end = start_ + pending_.size();
  const bool joins =
      !pending_.empty() && offset >= start_ && offset <= end && offset + size - start_ <= kRunLimit;
  if (!joins) {
    flush();
    start_ = offset;
  }
  const auto at = static_cast<std::size_t>(offset - start_);
  if (at + size > pending_.size()) pending_.resize(at + size);
  return pending_.data() + at;
}

void SlotWriter::flush() {
  if (!pending_.empty()) target_.write_at(start_, pending_.data(), pending_.size());
  pending_.clear();
}

}  // namespace sorvane
