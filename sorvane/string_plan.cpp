#include "sorvane/string_plan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/util/run_ahead.h"
#include "sorvane/insertion.h"

namespace sorvane {
namespace {

constexpr std::uint64_t kPiece = kit::kPieceSize;
// Slots start below 4 GiB and hold at most kMaxSlotLength units: this many windows cover them.
constexpr std::size_t kWindows = static_cast<std::size_t>(
    ((std::uint64_t{1} << 32) + std::uint64_t{2} * kMaxSlotLength + kPiece - 1) / kPiece);

// An entry as the planner sees it: its text unescaped, left where the table holds it when it
// needs no unescaping.
struct EntryView {
  std::uint32_t offset = 0;
  std::int16_t slot_length = 0;
  std::string_view text;
};

// The entry an event reports.
StringEntry owned(const EntryView& entry) {
  return StringEntry{entry.offset, entry.slot_length, std::string(entry.text)};
}

std::uint64_t slot_end(std::uint32_t offset, std::int16_t length) {
  return offset + 2 * static_cast<std::uint64_t>(length);
}

enum class Outcome { writes, refused, empty_slot };

// Checks an entry against its slot: the slot-length check, decoding and cutting, with their
// reports when there are events to tell. `kept` is the part of the text that goes into the slot,
// in the table's encoding.
class SlotCheck {
 public:
  // `furthest_start`: the largest offset a slot that writes may have.
  SlotCheck(TextEncoding encoding, std::uint64_t furthest_start)
      : utf8_(encoding == TextEncoding::utf8), furthest_start_(furthest_start) {}

  Outcome check(const EntryView& entry, EntryPlace place, PlanEvents* events, bool& was_cut,
                std::string_view& kept) {
    was_cut = false;
    if (!slot_length_in_range(entry.slot_length)) {
      if (events) events->slot_length_out_of_range(owned(entry), place);
      return Outcome::refused;
    }
    // Before the text is looked at: a refused line logs no cut text.
    if (entry.slot_length > 0 && entry.offset > furthest_start_) {
      if (events) events->offset_out_of_range(owned(entry), place);
      return Outcome::refused;
    }
    const auto slot_length = static_cast<std::size_t>(entry.slot_length);
    if (utf8_ && !decode_utf8(entry.text, units_)) {
      if (events) events->not_utf8(owned(entry), place);
      return Outcome::refused;
    }
    // An overlong text is cut to the slot (a UTF-8 one by code units, never inside a pair).
    kept = entry.text;
    if ((utf8_ ? units_.size() : kept.size()) > slot_length) {
      was_cut = true;
      if (utf8_) {
        units_.resize(cut_units(units_, slot_length));
        encode_utf8(units_, cut_);
        kept = cut_;
      } else {
        kept = kept.substr(0, slot_length);
      }
      if (events) events->cut(entry.text, kept, place);
    }
    return slot_length == 0 ? Outcome::empty_slot : Outcome::writes;
  }

 private:
  bool utf8_;
  std::uint64_t furthest_start_;
  std::u16string units_;
  std::string cut_;
};

// Builds a slot image from the part of a text that a check kept: mapped or decoded, then padded.
class SlotImage {
 public:
  SlotImage(TextEncoding encoding, Padding padding)
      : encoding_(encoding), pad_(padding == Padding::zero ? u'\0' : u' ') {}
  void build(std::string_view kept, std::int16_t slot_length, std::uint8_t* out) {
    if (encoding_ == TextEncoding::utf8) {
      decode_utf8(kept, units_);
      build_slot_image(units_, slot_length, out, pad_);
    } else {
      build_slot_image(kept, slot_length, encoding_ == TextEncoding::cyrillic, out, pad_);
    }
  }

 private:
  TextEncoding encoding_;
  char16_t pad_;
  std::u16string units_;
};

}  // namespace

// Per window, the entries that write into it as records (offset, slot length, kept text), in
// table order, in chunks chained per window: memory grows with what is filed, whatever order
// the windows come in. The first chunks of a window are small, so scattered slots cost little.
class WindowFiling {
 public:
  struct Bounds {
    std::uint64_t lowest = UINT64_MAX;  // lowest slot start filed
    std::uint64_t highest = 0;          // highest slot end filed
  };

  void add(std::size_t window, std::uint32_t offset, std::int16_t slot_length,
           std::string_view kept) {
    // Windows are listed up to the furthest one filed: a table that stays within its target needs
    // no list for the rest.
    if (window >= lists_.size()) lists_.resize(window + 1);
    List& list = lists_[window];
    list.bounds.lowest = std::min<std::uint64_t>(list.bounds.lowest, offset);
    list.bounds.highest = std::max(list.bounds.highest, slot_end(offset, slot_length));
    const std::size_t size = kRecordHeader + kept.size();
    if (list.last == nullptr || list.last->size - list.last->used < size) {
      const std::size_t chunk_size = std::max(list.next_size, size);
      list.next_size = std::min(2 * list.next_size, kLargestChunk);
      Chunk* chunk = new_chunk(chunk_size);
      (list.last != nullptr ? list.last->next : list.first) = chunk;
      list.last = chunk;
    }
    char* at = list.last->bytes + list.last->used;
    const auto length = static_cast<std::uint16_t>(kept.size());
    std::memcpy(at, &offset, sizeof offset);
    std::memcpy(at + 4, &slot_length, sizeof slot_length);
    std::memcpy(at + 6, &length, sizeof length);
    std::memcpy(at + kRecordHeader, kept.data(), kept.size());
    list.last->used += size;
  }

  Bounds bounds(std::size_t window) const {
    return window < lists_.size() ? lists_[window].bounds : Bounds{};
  }

  // Files every record of `later` after this filing's own, window by window, as if they had been
  // added here in their order; `later` is left empty.
  void append(WindowFiling&& later) {
    if (later.lists_.size() > lists_.size()) lists_.resize(later.lists_.size());
    for (std::size_t w = 0; w < later.lists_.size(); ++w) {
      List& to = lists_[w];
      List& from = later.lists_[w];
      if (from.first == nullptr) continue;
      if (to.first == nullptr) {
        to = from;
      } else {
        to.last->next = from.first;
        to.last = from.last;
        to.next_size = from.next_size;
        to.bounds.lowest = std::min(to.bounds.lowest, from.bounds.lowest);
        to.bounds.highest = std::max(to.bounds.highest, from.bounds.highest);
      }
      from = List{};
    }
    for (auto& block : later.blocks_) blocks_.push_back(std::move(block));
    later.blocks_.clear();
    later.block_left_ = 0;
    // The chunks stay where they are: a moved deque keeps its elements in place.
    absorbed_.push_back(std::move(later.chunks_));
  }

  // Calls `visit(offset, slot_length, kept)` for each record of `window`, in the order filed.
  template <class Visit>
  void visit(std::size_t window, Visit&& visit) const {
    if (window >= lists_.size()) return;
    for (const Chunk* c = lists_[window].first; c != nullptr; c = c->next) {
      for (const char* at = c->bytes; at != c->bytes + c->used;) {
        std::uint32_t offset = 0;
        std::int16_t slot_length = 0;
        std::uint16_t length = 0;
        std::memcpy(&offset, at, sizeof offset);
        std::memcpy(&slot_length, at + 4, sizeof slot_length);
        std::memcpy(&length, at + 6, sizeof length);
        __builtin_prefetch(at + 2048);
        visit(offset, slot_length, std::string_view(at + kRecordHeader, length));
        at += kRecordHeader + length;
      }
    }
  }

 private:
  // Offset (4 bytes), slot length (2) and the kept text's length (2): a kept text holds at most
  // kMaxSlotLength code units of three bytes each.
  static constexpr std::size_t kRecordHeader = 8;
  static_assert(3 * kMaxSlotLength <= UINT16_MAX);
  static constexpr std::size_t kFirstChunk = std::size_t{4} << 10;
  static constexpr std::size_t kLargestChunk = std::size_t{256} << 10;
  // Chunks are cut from blocks of this size, so that few allocations serve a large table.
  static constexpr std::size_t kBlockSize = std::size_t{4} << 20;
  struct Chunk {
    char* bytes = nullptr;
    std::size_t size = 0;
    std::size_t used = 0;
    Chunk* next = nullptr;
  };
  struct List {
    Chunk* first = nullptr;
    Chunk* last = nullptr;
    std::size_t next_size = kFirstChunk;
    Bounds bounds;
  };

  Chunk* new_chunk(std::size_t size) {
    if (block_left_ < size) {
      // What is left of the last block is given up: less than the largest chunk.
      const std::size_t block = std::max(kBlockSize, size);
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
      block_next_ = blocks_.back().get();
      block_left_ = block;
    }
    chunks_.push_back(Chunk{block_next_, size, 0, nullptr});
    block_next_ += size;
    block_left_ -= size;
    return &chunks_.back();
  }

  std::vector<List> lists_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* block_next_ = nullptr;
  std::size_t block_left_ = 0;
  std::deque<Chunk> chunks_;                // where each stays while more are added
  std::deque<std::deque<Chunk>> absorbed_;  // the chunks of filings appended
};

// Takes the entries in table order and files those that write.
class Planner {
 public:
  Planner(TextEncoding encoding, std::uint64_t target_size, const InsertOptions& options,
          PlanEvents* events)
      : check_(encoding, options.allow_growth && options.refuse_far_offsets
                             ? growth_bound(target_size)
                             : UINT64_MAX),
        target_size_(target_size),
        furthest_(target_size),
        events_(events) {
    plan_.options_ = options;
    plan_.encoding_ = encoding;
    filing_ = std::make_shared<WindowFiling>();
    plan_.filing_ = filing_;
    plan_.change.old_size = plan_.change.new_size = target_size;
  }

  void take(const EntryView& entry, EntryPlace place) {
    PlanSummary& summary = plan_.summary;
    bool was_cut = false;
    std::string_view kept;
    const Outcome outcome = check_.check(entry, place, events_, was_cut, kept);
    if (outcome == Outcome::refused) {
      ++summary.refused;
      return;
    }
    if (outcome == Outcome::empty_slot) {
      ++summary.passed_over;
      return;
    }
    const std::uint64_t end = slot_end(entry.offset, entry.slot_length);
    if (end > target_size_ && !plan_.options_.allow_growth) {
      if (events_) events_->past_end(owned(entry), place);
      summary.past_end.push_back(place);
      ++summary.passed_over;
      return;
    }
    ++summary.inserted;
    summary.cut += was_cut ? 1 : 0;
    furthest_ = std::max(furthest_, end);
    for (std::uint64_t w = entry.offset / kPiece; w * kPiece < end; ++w) {
      filing_->add(static_cast<std::size_t>(w), entry.offset, entry.slot_length, kept);
    }
  }

  // Takes over what `later` planned from the lines that follow this planner's, as if this one had
  // taken them itself.
  void absorb(Planner&& later) {
    PlanSummary& to = plan_.summary;
    PlanSummary& from = later.plan_.summary;
    to.inserted += from.inserted;
    to.cut += from.cut;
    to.refused += from.refused;
    to.passed_over += from.passed_over;
    to.past_end.insert(to.past_end.end(), from.past_end.begin(), from.past_end.end());
    furthest_ = std::max(furthest_, later.furthest_);
    filing_->append(std::move(*later.filing_));
  }

  // Where the reports of the entries taken from now on go.
  void report_to(PlanEvents* events) { events_ = events; }

  // The ranges: per window, from its lowest slot start to its highest slot end, within it.
  StringInsertion finish() {
    plan_.change.new_size = furthest_;
    plan_.summary.growth = furthest_ - target_size_;
    const auto used = static_cast<std::size_t>((furthest_ + kPiece - 1) / kPiece);
    for (std::size_t w = 0; w < used; ++w) {
      const WindowFiling::Bounds b = filing_->bounds(w);
      if (b.highest == 0) continue;
      const std::uint64_t start = std::max<std::uint64_t>(b.lowest, w * kPiece);
      const std::uint64_t end = std::min<std::uint64_t>(b.highest, (w + 1) * kPiece);
      plan_.change.ranges.push_back({start, end - start});
    }
    return std::move(plan_);
  }

 private:
  StringInsertion plan_;
  std::shared_ptr<WindowFiling> filing_;  // the plan's, filled here
  SlotCheck check_;
  std::uint64_t target_size_;
  std::uint64_t furthest_;
  PlanEvents* events_;
};

namespace {

// Reads the lines of a classic table from `start` (its first byte after the byte order mark, or
// the start of a line) to `end` (its end, or the start of a line), a piece at a time, and frames
// the lines each piece holds whole; the start of a line that goes on in the next piece is kept
// for it.
class LineFramer {
 public:
  // The memory a framer works in, kept from one framer to the next of the same thread.
  struct Buffers {
    std::vector<char> bytes;  // the table's bytes being framed; kept at its largest size
    std::string unescaped;    // the text of the line being taken, where it needed unescaping
    std::vector<LineSpan> spans;
  };

  // `image`, when given, holds the whole table: lines are framed where they lie, nothing is read.
  LineFramer(const TableRead& read, const std::string_view* image, std::uint64_t start,
             std::uint64_t end, std::size_t mark, Buffers& buffers)
      : read_(read),
        image_(image),
        table_size_(end),
        mark_(mark),
        next_read_(start),
        bytes_(buffers.bytes),
        unescaped_(buffers.unescaped),
        spans_(buffers.spans) {}

  // Reads the next piece and gives each line it completes to `take(entry, place)`, in order;
  // `more` is false once the lines have ended.
  template <class Take>
  std::error_code next(bool& more, Take&& take) {
    const std::uint64_t base = next_read_ - carry_;  // where bytes_[0] lies in the table
    std::size_t have = carry_;
    std::size_t at = 0;  // where the next line starts
    for (;;) {
      if (next_read_ < table_size_) {
        // A line longer than what is held gets a larger buffer.
        const std::size_t room = std::max(kTableReadSize, have);
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(room, table_size_ - next_read_));
        if (image_ == nullptr) {
          if (bytes_.size() < have + n) bytes_.resize(have + n);
          if (auto why = read_(next_read_, std::span<char>(bytes_.data() + have, n))) return why;
        }
        have += n;
        next_read_ += n;
      }
      const std::string_view held =
          image_ != nullptr ? image_->substr(base, have) : std::string_view(bytes_.data(), have);
      at = frame_lines(held, base, take);
      if (at > 0 || next_read_ == table_size_) break;
    }
    // The start of an unfinished line moves to the front for the next piece.
    carry_ = have - at;
    if (image_ == nullptr && carry_ > 0) std::memmove(bytes_.data(), bytes_.data() + at, carry_);
    more = at > 0;
    return {};
  }

 private:
  // Frames the lines of `held` (the table's bytes from `base`) that end there, or at the table's
  // end, and gives them to `take`; where the first line left lies.
  template <class Take>
  std::size_t frame_lines(std::string_view held, std::uint64_t base, Take& take) {
    const std::size_t have = held.size();
    spans_.clear();
    std::size_t rest = find_lines(held, 0, spans_);
    // At the table's end, what follows the last CR LF is a line of its own.
    if (next_read_ == table_size_ && rest < have) spans_.push_back(find_line(held, rest));
    std::size_t at = 0;
    for (const LineSpan& span : spans_) {
      if (const auto frame = frame_line(held.substr(at, span.end - at), span.plain)) {
        std::string_view text = frame->escaped_text;
        if (!span.plain) {
          unescape_text(text, unescaped_);
          text = unescaped_;
        }
        take(EntryView{frame->offset, frame->slot_length, text}, base + at - mark_);
      }
      at = span.next;
    }
    return at;
  }

  const TableRead& read_;
  const std::string_view* image_;
  std::uint64_t table_size_;
  std::uint64_t mark_;
  std::uint64_t next_read_;   // the first table byte not read yet
  std::vector<char>& bytes_;  // what is framed, the start of a line carried at its front
  std::string& unescaped_;
  std::vector<LineSpan>& spans_;
  std::size_t carry_ = 0;  // the start of a line the last piece did not finish
};

// Where the first line that starts at or after `from` starts, in `at` (`size` when none does):
// past the first CR LF whose line feed lies at or after `from - 1`. Every CR LF ends a line.
std::error_code line_start_from(const TableRead& read, std::uint64_t from, std::uint64_t size,
                                std::uint64_t& at) {
  constexpr std::size_t kLook = std::size_t{64} << 10;
  std::vector<char> bytes(kLook);
  at = size;
  for (std::uint64_t p = from - 2; p + 1 < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kLook, size - p));
    if (auto why = read(p, std::span<char>(bytes.data(), n))) return why;
    if (const std::size_t i = std::string_view(bytes.data(), n).find("\r\n");
        i != std::string_view::npos) {
      at = p + i + 2;
      return {};
    }
    p += n - 1;  // a CR at the end is looked at again with what follows it
  }
  return {};
}

// The lines of a table between two line starts.
struct TableSpan {
  const TableRead& read;
  const std::string_view* image;  // the whole table, when it is held so
  std::size_t mark;               // the byte order mark's size: places count from its end
  std::uint64_t start;            // the first line's start
  std::uint64_t end;              // the table's end, or a line start
};

// Frames the lines of `span` and has `planner` take them, in order, until they end or
// `first_failed` names a part before `part`.
std::error_code plan_lines(const TableSpan& span, Planner& planner,
                           const std::atomic<std::size_t>& first_failed, std::size_t part,
                           LineFramer::Buffers& buffers) {
  LineFramer framer(span.read, span.image, span.start, span.end, span.mark, buffers);
  const auto take = [&planner](const EntryView& entry, EntryPlace place) {
    planner.take(entry, place);
  };
  for (bool more = true; more;) {
    if (first_failed.load(std::memory_order_relaxed) < part) return {};
    if (auto why = framer.next(more, take)) return why;
  }
  return {};
}

// The reports of a part of a table, held until the parts before it have made all of theirs, then
// passed on in order. What is held is kept small: past `hold_at_most` bytes the part waits for
// the ones before it.
class HeldEvents final : public PlanEvents {
 public:
  HeldEvents(PlanEvents* to, std::size_t hold_at_most) : to_(to), hold_at_most_(hold_at_most) {}

  void slot_length_out_of_range(const StringEntry& entry, EntryPlace place) override {
    hold({Kind::slot_length, entry, {}, place});
  }
  void offset_out_of_range(const StringEntry& entry, EntryPlace place) override {
    hold({Kind::offset, entry, {}, place});
  }
  void not_utf8(const StringEntry& entry, EntryPlace place) override {
    hold({Kind::not_utf8, entry, {}, place});
  }
  void cut(std::string_view text, std::string_view cut, EntryPlace place) override {
    hold({Kind::cut, StringEntry{0, 0, std::string(text)}, std::string(cut), place});
  }
  void past_end(const StringEntry& entry, EntryPlace place) override {
    hold({Kind::past_end, entry, {}, place});
  }

  // The parts before have made their reports: what is held goes on (`pass`), or is dropped, as is
  // all that follows (a part before failed, so this one never counted).
  void release(bool pass) {
    const std::lock_guard lock(mutex_);
    released_ = true;
    dropped_ = !pass;
    if (pass) send_held();
    held_.clear();
    released_changed_.notify_all();
  }

 private:
  enum class Kind { slot_length, offset, not_utf8, cut, past_end };
  struct Held {
    Kind kind;
    StringEntry entry;
    std::string cut;
    EntryPlace place;
  };

  void hold(Held&& report) {
    std::unique_lock lock(mutex_);
    if (!released_) {
      held_bytes_ += sizeof report + report.entry.text.size() + report.cut.size();
      held_.push_back(std::move(report));
      if (held_bytes_ <= hold_at_most_) return;
      released_changed_.wait(lock, [this] { return released_; });
      return;  // what was held went on (or was dropped) with the release
    }
    if (!dropped_) send(report);
  }

  void send_held() {
    for (const Held& report : held_) send(report);
  }

  void send(const Held& report) const {
    switch (report.kind) {
      case Kind::slot_length:
        return to_->slot_length_out_of_range(report.entry, report.place);
      case Kind::offset:
        return to_->offset_out_of_range(report.entry, report.place);
      case Kind::not_utf8:
        return to_->not_utf8(report.entry, report.place);
      case Kind::cut:
        return to_->cut(report.entry.text, report.cut, report.place);
      case Kind::past_end:
        return to_->past_end(report.entry, report.place);
    }
  }

  PlanEvents* to_;
  std::size_t hold_at_most_;
  std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;
  bool dropped_ = false;
  std::vector<Held> held_;
  std::size_t held_bytes_ = 0;
};

// Plans the parts of a table, each between two of `starts` (its lines' starts, in order, then
// its end) into the planner of its own, on up to `workers` threads at once (this one among them)
// that take the parts in order as they come free, so that no thread idles while another still
// has a long part to go. The reports come out in table order: a part's wait until every part
// before it is done, the parts being planned holding kHoldAtMost bytes of them between them. A
// failure stops the parts after it; those before it are planned whole, and the first part's
// failure is the one returned.
class PartPlanning {
 public:
  static constexpr std::size_t kHoldAtMost = std::size_t{4} << 20;

  PartPlanning(const TableSpan& whole, std::span<const std::uint64_t> starts,
               std::span<const std::unique_ptr<Planner>> planners, PlanEvents* events,
               std::size_t workers)
      : workers_(workers),
        whole_(whole),
        starts_(starts),
        planners_(planners),
        parts_(planners.size()),
        held_(parts_),
        first_failed_(parts_),
        done_(parts_, false),
        why_(parts_),
        threw_(parts_) {
    for (std::size_t p = 1; p < parts_; ++p) {
      // Every thread but the one on the first part not done may be holding reports.
      held_[p] = std::make_unique<HeldEvents>(
          events, kHoldAtMost / (std::max<std::size_t>(2, workers_) - 1));
      planners_[p]->report_to(events != nullptr ? held_[p].get() : nullptr);
    }
  }

  std::error_code run() {
    const auto work_on = [this] { work(); };
    kit::run_on_threads(std::min(workers_, parts_), work_on, [this] { next_.store(parts_); });
    const std::size_t failed = first_failed_.load();
    if (failed == parts_) return {};
    if (threw_[failed]) std::rethrow_exception(threw_[failed]);
    return why_[failed];
  }

 private:
  void work() {
    LineFramer::Buffers buffers;
    for (std::size_t p; (p = next_.fetch_add(1)) < parts_;) {
      if (first_failed_.load() > p) {
        try {
          why_[p] = plan_lines({whole_.read, whole_.image, whole_.mark, starts_[p], starts_[p + 1]},
                               *planners_[p], first_failed_, p, buffers);
        } catch (...) {
          threw_[p] = std::current_exception();
        }
        if (why_[p] || threw_[p]) lower_first_failed(p);
      }
      finish(p);
    }
  }

  void lower_first_failed(std::size_t p) {
    for (std::size_t now = first_failed_.load(); p < now;) {
      if (first_failed_.compare_exchange_weak(now, p)) break;
    }
  }

  // Part `p` is done: the parts whose every part before is now done are let report, in order.
  void finish(std::size_t p) {
    const std::lock_guard lock(mutex_);
    done_[p] = true;
    while (first_undone_ < parts_ && done_[first_undone_]) {
      ++first_undone_;
      if (first_undone_ < parts_) held_[first_undone_]->release(first_undone_ <= first_failed_);
    }
  }

  std::size_t workers_;
  const TableSpan& whole_;
  std::span<const std::uint64_t> starts_;
  std::span<const std::unique_ptr<Planner>> planners_;
  std::size_t parts_;
  std::vector<std::unique_ptr<HeldEvents>> held_;  // none for the first part, which reports
  std::atomic<std::size_t> next_{0};               // the next part to plan
  std::atomic<std::size_t> first_failed_;          // `parts_` while none has
  std::mutex mutex_;
  std::vector<bool> done_;
  std::size_t first_undone_ = 0;
  std::vector<std::error_code> why_;
  std::vector<std::exception_ptr> threw_;
};

}  // namespace

std::uint64_t growth_bound(std::uint64_t target_size) {
  constexpr std::uint64_t kGrowthAllowance = std::uint64_t{16} << 20;
  return std::max(2 * target_size, target_size + kGrowthAllowance);
}

StringInsertion::StringInsertion() = default;
StringInsertion::~StringInsertion() = default;
StringInsertion::StringInsertion(StringInsertion&&) noexcept = default;
StringInsertion& StringInsertion::operator=(StringInsertion&&) noexcept = default;

kit::PieceFiller StringInsertion::filler() const {
  return [filing = filing_, encoding = encoding_, padding = options_.padding](
             std::uint64_t position, std::span<std::uint8_t> bytes) -> std::error_code {
    const auto window = static_cast<std::size_t>(position / kPiece);
    if (!filing || window >= kWindows) return {};
    SlotImage image(encoding, padding);
    std::vector<std::uint8_t> clipped;
    const std::uint64_t piece_end = position + bytes.size();
    filing->visit(
        window, [&](std::uint32_t offset, std::int16_t slot_length, std::string_view kept) {
          const std::uint64_t start = offset;
          const std::uint64_t end = slot_end(offset, slot_length);
          if (end <= position || start >= piece_end) return;
          if (start >= position && end <= piece_end) {
            image.build(kept, slot_length, bytes.data() + (start - position));  // where it goes
            return;
          }
          clipped.resize(static_cast<std::size_t>(end - start));
          image.build(kept, slot_length, clipped.data());
          const std::uint64_t from = std::max(start, position);
          const std::uint64_t to = std::min(end, piece_end);
          std::memcpy(bytes.data() + (from - position), clipped.data() + (from - start),
                      static_cast<std::size_t>(to - from));
        });
    return {};
  };
}

kit::NewBytes StringInsertion::new_bytes() const {
  kit::NewBytes bytes(filler());
  bytes.fill_in_parallel = true;
  return bytes;
}

kit::NewBytes StringInsertion::hand_over_new_bytes() {
  kit::NewBytes bytes = new_bytes();
  filing_.reset();
  return bytes;
}

namespace {

// The planning of a table read through `read`, or held whole in `image` (which `read` then reads
// from).
StringInsertion plan_table(const TableRead& read, const std::string_view* image,
                           std::uint64_t table_size, std::uint64_t target_size,
                           const InsertOptions& options, PlanEvents* events, std::error_code& why) {
  std::array<char, kUtf8ByteOrderMark.size()> head{};
  const auto head_size = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), table_size));
  if ((why = read(0, std::span<char>(head.data(), head_size)))) return {};
  const std::size_t mark =
      is_utf8_table(std::string_view(head.data(), head_size)) ? head.size() : 0;
  const TextEncoding encoding = mark > 0                   ? TextEncoding::utf8
                                : options.cyrillic_mapping ? TextEncoding::cyrillic
                                                           : TextEncoding::single_byte;
  // A large table is planned in parts at once, split at line starts.
  const std::size_t workers =
      std::min<std::size_t>(std::thread::hardware_concurrency(), kPlanThreads);
  std::size_t parts = 1;
  if (table_size - mark >= kSplitTableSize && workers > 1) {
    parts = static_cast<std::size_t>(
        std::min<std::uint64_t>(kMostParts, (table_size - mark) / (kSplitTableSize / 2)));
  }
  // A part whose split point a long line of the part before has passed is empty; the parts
  // after it still split where they would.
  std::vector<std::uint64_t> starts{mark};
  for (std::size_t p = 1; p < parts; ++p) {
    std::uint64_t at = starts.back();
    const std::uint64_t from = mark + (table_size - mark) / parts * p;
    if (from > starts.back() && (why = line_start_from(read, from, table_size, at))) return {};
    starts.push_back(at);
  }
  starts.push_back(table_size);
  std::vector<std::unique_ptr<Planner>> planners;
  for (std::size_t p = 0; p < parts; ++p) {
    planners.push_back(
        std::make_unique<Planner>(encoding, target_size, options, p == 0 ? events : nullptr));
  }
  const TableSpan whole{read, image, mark, mark, table_size};
  why = PartPlanning(whole, starts, planners, events, workers).run();
  if (why) return {};
  Planner& planner = *planners.front();
  for (std::size_t p = 1; p < parts; ++p) planner.absorb(std::move(*planners[p]));
  return planner.finish();
}

}  // namespace

StringInsertion plan_string_insertion(const TableRead& read, std::uint64_t table_size,
                                      std::uint64_t target_size, const InsertOptions& options,
                                      PlanEvents* events, std::error_code& why) {
  return plan_table(read, nullptr, table_size, target_size, options, events, why);
}

StringInsertion plan_string_insertion(std::string_view table, std::uint64_t target_size,
                                      const InsertOptions& options, PlanEvents* events) {
  const auto read = [table](std::uint64_t position, std::span<char> into) {
    if (!into.empty()) std::memcpy(into.data(), table.data() + position, into.size());
    return std::error_code{};
  };
  std::error_code why;
  return plan_table(read, &table, table.size(), target_size, options, events, why);
}

StringInsertion plan_string_entries(TextEncoding encoding, std::span<const StringEntry> entries,
                                    std::span<const std::size_t> lines, std::uint64_t target_size,
                                    const InsertOptions& options, PlanEvents* events) {
  Planner planner(encoding, target_size, options, events);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const StringEntry& e = entries[i];
    planner.take({e.offset, e.slot_length, e.text}, i < lines.size() ? lines[i] : i + 1);
  }
  return planner.finish();
}

}  // namespace sorvane
