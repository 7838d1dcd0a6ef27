#include "sorvane/string_plan.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sorvane/insertion.h"

namespace sorvane {

class EntrySource {
 public:
  explicit EntrySource(TextEncoding table_encoding) : encoding(table_encoding) {}
  virtual ~EntrySource() = default;
  // The next entry in table order, the key that finds it again and its place for reports.
  virtual bool next(StringEntry& entry, std::uint64_t& key, EntryPlace& place) = 0;
  // The entry under `key` (read into `scratch` where it must be read again).
  virtual const StringEntry& at(std::uint64_t key, StringEntry& scratch) const = 0;
  // Only the slot of the entry under `key`.
  virtual void slot(std::uint64_t key, std::uint32_t& offset, std::int16_t& length) const = 0;
  // Where the entry under `key` lies in memory, to have it fetched ahead.
  virtual const void* address(std::uint64_t key) const = 0;
  // Every key lies below this.
  virtual std::uint64_t key_limit() const = 0;

  const TextEncoding encoding;
};

namespace {

constexpr std::uint64_t kPiece = kit::kPieceSize;
// Slots start below 4 GiB and hold at most kMaxSlotLength units: this many windows cover them.
constexpr std::size_t kWindows = static_cast<std::size_t>(
    ((std::uint64_t{1} << 32) + std::uint64_t{2} * kMaxSlotLength + kPiece - 1) / kPiece);
// Entries fetched ahead of the one being built.
constexpr std::size_t kFetchAhead = 8;

// A classic table: CR LF lines, read again by the position of their line.
class TableSource final : public EntrySource {
 public:
  TableSource(std::string_view body, TextEncoding table_encoding)
      : EntrySource(table_encoding), body_(body), reader_(body) {}
  bool next(StringEntry& entry, std::uint64_t& key, EntryPlace& place) override {
    if (!reader_.next(entry)) return false;
    key = place = reader_.line_start();
    return true;
  }
  const StringEntry& at(std::uint64_t key, StringEntry& scratch) const override {
    parse_string_line(line(key), scratch);
    return scratch;
  }
  void slot(std::uint64_t key, std::uint32_t& offset, std::int16_t& length) const override {
    read_accepted_slot(body_.substr(static_cast<std::size_t>(key)), offset, length);
  }
  const void* address(std::uint64_t key) const override { return body_.data() + key; }
  std::uint64_t key_limit() const override { return body_.size(); }

 private:
  std::string_view line(std::uint64_t key) const {
    const std::string_view rest = body_.substr(static_cast<std::size_t>(key));
    return rest.substr(0, rest.find("\r\n"));
  }
  std::string_view body_;
  StringTableReader reader_;
};

// A strictly read table: its entries by index.
class StrictSource final : public EntrySource {
 public:
  explicit StrictSource(const StrictTable& table) : EntrySource(table.encoding), table_(table) {}
  bool next(StringEntry& entry, std::uint64_t& key, EntryPlace& place) override {
    if (next_ == table_.entries.size()) return false;
    key = next_++;
    entry = table_.entries[key];
    place = key < table_.entry_lines.size() ? table_.entry_lines[key] : key + 1;
    return true;
  }
  const StringEntry& at(std::uint64_t key, StringEntry&) const override {
    return table_.entries[key];
  }
  void slot(std::uint64_t key, std::uint32_t& offset, std::int16_t& length) const override {
    offset = table_.entries[key].offset;
    length = table_.entries[key].slot_length;
  }
  const void* address(std::uint64_t key) const override { return table_.entries[key].text.data(); }
  std::uint64_t key_limit() const override { return table_.entries.size(); }

 private:
  const StrictTable& table_;
  std::size_t next_ = 0;
};

enum class Outcome { writes, refused, empty_slot };

// Turns an entry into its slot image: the slot-length check, decoding, cutting, mapping and
// padding. Reports go to `events` when there are any; `image` is built only when given.
class SlotBuilder {
 public:
  SlotBuilder(TextEncoding encoding, Padding padding)
      : encoding_(encoding), pad_(padding == Padding::zero ? u'\0' : u' ') {}

  Outcome build(const StringEntry& entry, EntryPlace place, PlanEvents* events, bool& was_cut,
                std::uint8_t* image) {
    was_cut = false;
    if (!slot_length_in_range(entry.slot_length)) {
      if (events) events->slot_length_out_of_range(entry, place);
      return Outcome::refused;
    }
    const auto slot_length = static_cast<std::size_t>(entry.slot_length);
    const bool utf8 = encoding_ == TextEncoding::utf8;
    if (utf8 && !decode_utf8(entry.text, units_)) {
      if (events) events->not_utf8(entry, place);
      return Outcome::refused;
    }
    // An overlong text is cut to the slot (a UTF-8 one by code units, never inside a pair).
    const std::size_t length = utf8 ? units_.size() : entry.text.size();
    std::string_view text = entry.text;
    if (length > slot_length) {
      was_cut = true;
      if (utf8) {
        units_.resize(cut_units(units_, slot_length));
        if (events) encode_utf8(units_, cut_);
      } else {
        text = text.substr(0, slot_length);
      }
      if (events) events->cut(entry.text, utf8 ? std::string_view(cut_) : text, place);
    }
    if (slot_length == 0) return Outcome::empty_slot;
    if (image == nullptr) return Outcome::writes;
    if (utf8) {
      build_slot_image(units_, entry.slot_length, image, pad_);
    } else {
      build_slot_image(text, entry.slot_length, encoding_ == TextEncoding::cyrillic, image, pad_);
    }
    return Outcome::writes;
  }

 private:
  TextEncoding encoding_;
  char16_t pad_;
  std::u16string units_;
  std::string cut_;
};

std::uint64_t slot_end(std::uint32_t offset, std::int16_t length) {
  return offset + 2 * static_cast<std::uint64_t>(length);
}

}  // namespace

StringInsertion::StringInsertion() = default;
StringInsertion::~StringInsertion() = default;
StringInsertion::StringInsertion(StringInsertion&&) noexcept = default;
StringInsertion& StringInsertion::operator=(StringInsertion&&) noexcept = default;

StringInsertion plan_entries(std::unique_ptr<EntrySource> source, std::uint64_t target_size,
                             const InsertOptions& options, PlanEvents* events) {
  StringInsertion plan;
  plan.options_ = options;
  plan.change.old_size = plan.change.new_size = target_size;
  const bool wide = source->key_limit() > UINT32_MAX;

  // Pass A: every entry once, in table order, with its reports; the entries that write are
  // counted in each window their slot touches.
  struct Window {
    std::uint64_t count = 0;
    std::uint64_t lowest = UINT64_MAX;
    std::uint64_t highest = 0;
  };
  std::vector<Window> windows(kWindows);
  std::vector<std::uint32_t> writing32;
  std::vector<std::uint64_t> writing64;
  SlotBuilder builder(source->encoding, options.padding);
  std::uint64_t furthest = target_size;
  std::uint64_t filed = 0;
  StringEntry entry;
  std::uint64_t key = 0;
  EntryPlace place = 0;
  while (source->next(entry, key, place)) {
    bool was_cut = false;
    const Outcome outcome = builder.build(entry, place, events, was_cut, nullptr);
    if (outcome == Outcome::refused) {
      ++plan.summary.refused;
      continue;
    }
    if (outcome == Outcome::empty_slot) {
      ++plan.summary.passed_over;
      continue;
    }
    const std::uint64_t end = slot_end(entry.offset, entry.slot_length);
    if (end > target_size && !options.allow_growth) {
      if (events) events->past_end(entry, place);
      plan.summary.past_end.push_back(place);
      ++plan.summary.passed_over;
      continue;
    }
    ++plan.summary.inserted;
    plan.summary.cut += was_cut ? 1 : 0;
    furthest = std::max(furthest, end);
    for (std::uint64_t w = entry.offset / kPiece; w * kPiece < end; ++w) {
      Window& window = windows[w];
      ++window.count;
      ++filed;
      window.lowest = std::min<std::uint64_t>(window.lowest, entry.offset);
      window.highest = std::max(window.highest, end);
    }
    if (wide) {
      writing64.push_back(key);
    } else {
      writing32.push_back(static_cast<std::uint32_t>(key));
    }
  }
  plan.change.new_size = furthest;
  plan.summary.growth = furthest - target_size;

  // The ranges: per window, from its lowest slot start to its highest slot end, within it.
  const std::size_t used = static_cast<std::size_t>((furthest + kPiece - 1) / kPiece);
  plan.first_.assign(used + 1, 0);
  for (std::size_t w = 0; w < used; ++w) {
    const Window& window = windows[w];
    plan.first_[w + 1] = plan.first_[w] + window.count;
    if (window.count == 0) continue;
    const std::uint64_t start = std::max<std::uint64_t>(window.lowest, w * kPiece);
    const std::uint64_t end = std::min<std::uint64_t>(window.highest, (w + 1) * kPiece);
    plan.change.ranges.push_back({start, end - start});
  }

  // Pass B: each writing entry's key filed under its windows, in table order (a counting sort).
  std::vector<std::uint64_t> cursor(plan.first_.begin(), plan.first_.end() - 1);
  if (wide) {
    plan.keys64_.resize(filed);
  } else {
    plan.keys32_.resize(filed);
  }
  const std::size_t writing = wide ? writing64.size() : writing32.size();
  for (std::size_t i = 0; i < writing; ++i) {
    const std::uint64_t k = wide ? writing64[i] : writing32[i];
    std::uint32_t offset = 0;
    std::int16_t length = 0;
    source->slot(k, offset, length);
    const std::uint64_t end = slot_end(offset, length);
    for (std::uint64_t w = offset / kPiece; w * kPiece < end; ++w) {
      const std::uint64_t at = cursor[w]++;
      if (wide) {
        plan.keys64_[at] = k;
      } else {
        plan.keys32_[at] = static_cast<std::uint32_t>(k);
      }
    }
  }
  plan.source_ = std::move(source);
  return plan;
}

kit::PieceFiller StringInsertion::filler() const {
  return [this](std::uint64_t position, std::span<std::uint8_t> bytes) -> std::error_code {
    const std::size_t window = static_cast<std::size_t>(position / kPiece);
    if (window + 1 >= first_.size()) return {};
    const bool wide = keys32_.empty() && !keys64_.empty();
    const auto key_at = [&](std::uint64_t i) { return wide ? keys64_[i] : keys32_[i]; };
    SlotBuilder builder(source_->encoding, options_.padding);
    StringEntry scratch;
    std::vector<std::uint8_t> image(std::size_t{2} * kMaxSlotLength);
    const std::uint64_t piece_end = position + bytes.size();
    const std::uint64_t last = first_[window + 1];
    for (std::uint64_t i = first_[window]; i < last; ++i) {
      if (i + kFetchAhead < last) __builtin_prefetch(source_->address(key_at(i + kFetchAhead)));
      const StringEntry& entry = source_->at(key_at(i), scratch);
      const std::uint64_t start = entry.offset;
      const std::uint64_t end = slot_end(entry.offset, entry.slot_length);
      if (end <= position || start >= piece_end) continue;
      bool was_cut = false;
      if (builder.build(entry, 0, nullptr, was_cut, image.data()) != Outcome::writes) continue;
      const std::uint64_t from = std::max(start, position);
      const std::uint64_t to = std::min(end, piece_end);
      std::memcpy(bytes.data() + (from - position), image.data() + (from - start),
                  static_cast<std::size_t>(to - from));
    }
    return {};
  };
}

StringInsertion plan_string_insertion(std::string_view table, std::uint64_t target_size,
                                      const InsertOptions& options, PlanEvents* events) {
  const TextEncoding encoding = is_utf8_table(table)       ? TextEncoding::utf8
                                : options.cyrillic_mapping ? TextEncoding::cyrillic
                                                           : TextEncoding::single_byte;
  return plan_entries(std::make_unique<TableSource>(table_body(table), encoding), target_size,
                      options, events);
}

StringInsertion plan_string_insertion(const StrictTable& table, std::uint64_t target_size,
                                      const InsertOptions& options, PlanEvents* events) {
  return plan_entries(std::make_unique<StrictSource>(table), target_size, options, events);
}

}  // namespace sorvane
