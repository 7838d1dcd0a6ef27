#include "sorvane/insertion.h"

#include <algorithm>
#include <utility>

namespace sorvane {
namespace {
// A run is written out once it has grown this large, so memory stays small on any table.
constexpr std::size_t kRunLimit = 1 << 20;
// Pages of the target's view (4 KiB or more each) touched before the view is trimmed.
constexpr std::uint64_t kTouchedPagesLimit = 2048;
}  // namespace

bool accept_slot_length(std::uint32_t offset, std::int16_t slot_length) {
  if (slot_length_in_range(slot_length)) return true;
  kit::console_print("Error - Slot length %X at offset %08X out of range!\n",
                     static_cast<unsigned>(static_cast<std::uint16_t>(slot_length)),
                     static_cast<unsigned>(offset));
  return false;
}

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
  const std::size_t units = static_cast<std::size_t>(slot_length);
  const std::size_t length = std::min(text.size(), units);
  // map_code_unit without branches, so the loop runs on whole vectors: a mapped byte b becomes
  // b + 0x350, whose low byte is b + 0x50 and whose high byte is 0x04.
  const std::uint8_t mapping = cyrillic_mapping ? 0xFF : 0x00;
  for (std::size_t m = 0; m < length; ++m) {
    const auto b = static_cast<std::uint8_t>(text[m]);
    const auto mapped = static_cast<std::uint8_t>(-static_cast<int>(b >= 0xC0) & mapping);
    out[2 * m] = static_cast<std::uint8_t>(b + (0x50 & mapped));
    out[2 * m + 1] = static_cast<std::uint8_t>(0x04 & mapped);
  }
  for (std::size_t m = length; m < units; ++m) {
    out[2 * m] = 0x20;
    out[2 * m + 1] = 0;
  }
}

void build_slot_image(std::u16string_view units, int slot_length, std::uint8_t* out) {
  const std::size_t count = static_cast<std::size_t>(slot_length);
  for (std::size_t m = 0; m < count; ++m) {
    const char16_t unit = m < units.size() ? units[m] : u' ';
    out[2 * m] = static_cast<std::uint8_t>(unit);
    out[2 * m + 1] = static_cast<std::uint8_t>(unit >> 8);
  }
}

SlotWriter::SlotWriter(kit::File target, std::string target_path)
    : target_path_(std::move(target_path)) {
  view_or_write(std::move(target));
}

void SlotWriter::view_or_write(kit::File target) {
  // An empty target has no view; a write-only one cannot have one.
  mapped_ = std::move(target);
  std::error_code why;
  view_ = kit::FileView::map(mapped_, kit::ViewMode::shared_write, why);
  if (!view_) mapped_.close();
  if (!view_) file_ = kit::File::open(target_path_, kit::FileAccess::write);
}

void SlotWriter::grow(std::uint64_t size) {
  if (!view_ || view_.size() >= size) return;
  view_.close();
  mapped_.close();
  kit::File target = kit::File::open(target_path_, kit::FileAccess::read_write);
  // A write at the new last byte grows the file; the gap reads as zero.
  const std::uint8_t zero = 0;
  if (target && target.size() < size) target.write_at(size - 1, &zero, 1);
  view_or_write(std::move(target));
  lowest_ = UINT64_MAX;
  highest_ = 0;
  touches_ = 0;
}

std::uint8_t* SlotWriter::reserve(std::uint64_t offset, std::size_t size) {
  if (view_ && offset + size <= view_.size()) {
    // Keep the target's pages that this run holds in memory to a few megabytes, however large
    // the target and in whatever order the slots come.
    lowest_ = std::min(lowest_, offset);
    highest_ = std::max(highest_, offset + size);
    if (std::min(2 * ++touches_, (highest_ - lowest_) / 4096 + 2) > kTouchedPagesLimit) {
      view_.trim(lowest_, highest_ - lowest_);
      lowest_ = UINT64_MAX;
      highest_ = 0;
      touches_ = 0;
    }
    return view_.data() + offset;
  }
  if (view_) return nullptr;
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
  if (!pending_.empty()) file_.write_at(start_, pending_.data(), pending_.size());
  pending_.clear();
}

void SlotWriter::close() {
  flush();
  file_.close();
  view_.close();
  mapped_.close();
}

}  // namespace sorvane
