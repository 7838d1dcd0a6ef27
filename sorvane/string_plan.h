// Planning a string insertion: which bytes of the target a table changes and what they become,
// worked out without writing, in bounded memory, whatever the order of the table.
//
//   StringInsertion plan = sorvane::plan_string_insertion(table, target_size, options, &events);
//   // plan.change (a kit::ChangePlan) and plan.summary tell what the run would do; a dry run
//   // stops here. The commit goes through the target's handle, with the plan's filler:
//   target.change(plan.change, plan.new_bytes(), undo_path);  // a kit::Target open to change
//
// The table is read once, a piece at a time, a large one in two parts at once (the slot-length
// and UTF-8 reports and the cut texts come out through `PlanEvents`, once, in table order, from
// one thread at a time). Each entry that writes is
// filed under every window of kit::kPieceSize bytes its slot touches, as its slot and the part
// of its text that fits the slot, in table order; the filler builds the slots of a piece's
// window from those when the engine asks for that piece, so the later line wins wherever slots
// overlap, exactly as if every slot were written on its own in table order. Memory: about the
// texts that are written and eight bytes per entry, whatever the order of the table; the table
// itself is not kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/engine/engine.h"
#include "sorvane/string_table.h"
#include "sorvane/text_encoding.h"

namespace sorvane {

// What fills the rest of a slot after its text.
enum class Padding {
  space,  // U+0020, as sorvane always pads
  zero,   // U+0000
};

struct InsertOptions {
  // A single-byte table maps Windows-1251 letters to Cyrillic (sorvane without its third
  // argument). A UTF-8 table needs no mapping; a strict table carries its own encoding.
  bool cyrillic_mapping = true;
  Padding padding = Padding::space;
  // Slots past the target's end grow it; when false, such entries are passed over instead and
  // listed in `PlanSummary::past_end`.
  bool allow_growth = true;
  // With growth allowed, a slot that starts beyond growth_bound(target size) is taken for a
  // misread offset (a "-10" reads as FFFFFFF0) and refused, as sorvane does; when false any
  // offset may grow the target.
  bool refuse_far_offsets = false;
};

// The furthest a slot may start in a target of `target_size` bytes when far offsets are refused:
// twice the target's size or 16 MiB past its end, whichever is larger.
std::uint64_t growth_bound(std::uint64_t target_size);

// Where an entry comes from, in the reports: for a classic table, the byte position of its line
// in the table's body (after any byte order mark); for a strict table, its 1-based line number.
using EntryPlace = std::uint64_t;

// What the planning reports while it reads the table, once per entry, in table order. The
// defaults do nothing.
class PlanEvents {
 public:
  virtual ~PlanEvents() = default;
  // The slot length is below 0 or above kMaxSlotLength: the entry is refused.
  virtual void slot_length_out_of_range(const StringEntry&, EntryPlace) {}
  // The slot starts beyond growth_bound (InsertOptions::refuse_far_offsets): the entry is
  // refused.
  virtual void offset_out_of_range(const StringEntry&, EntryPlace) {}
  // The text of a UTF-8 table is not valid UTF-8: the entry is refused.
  virtual void not_utf8(const StringEntry&, EntryPlace) {}
  // The text is longer than its slot: `text` whole, then `cut` as it is written (both as table
  // bytes, unescaped).
  virtual void cut(std::string_view /*text*/, std::string_view /*cut*/, EntryPlace) {}
  // The slot lies (partly) past the target's end and growth is not allowed: passed over.
  virtual void past_end(const StringEntry&, EntryPlace) {}
};

struct PlanSummary {
  std::uint64_t inserted = 0;        // entries whose slot is written (cut ones included)
  std::uint64_t cut = 0;             // of those, texts cut to their slot
  std::uint64_t refused = 0;         // slot length or offset out of range, or not UTF-8
  std::uint64_t passed_over = 0;     // slot length 0, or past the end without growth allowed
  std::uint64_t growth = 0;          // bytes the target grows by
  std::vector<EntryPlace> past_end;  // entries passed over for lying past the end
};

// The entries that write, filed under the windows their slots touch.
class WindowFiling;

class StringInsertion {
 public:
  StringInsertion();
  ~StringInsertion();
  StringInsertion(StringInsertion&&) noexcept;
  StringInsertion& operator=(StringInsertion&&) noexcept;

  kit::ChangePlan change;  // old and new size, and the ranges written (one per window at most)
  PlanSummary summary;

  // Fills a piece of the target with the new bytes of its slots. The filler shares what it
  // reads with this object, so it stays valid when the object is moved or gone.
  kit::PieceFiller filler() const;
  // The same, for a commit: the filler may fill two pieces at once.
  kit::NewBytes new_bytes() const;
  // The same, holding the slots alone: this object keeps its change and summary but no longer
  // its slots, which go with the new bytes (a commit handed them lets them go once it is flushed).
  kit::NewBytes hand_over_new_bytes();

 private:
  friend class Planner;
  InsertOptions options_;
  TextEncoding encoding_ = TextEncoding::single_byte;
  std::shared_ptr<const WindowFiling> filing_;
};

// A classic table is read in pieces of this size (a longer line gets a larger buffer): small
// enough that the lines framed from one piece stay in the processor's cache.
constexpr std::size_t kTableReadSize = std::size_t{256} << 10;
// A classic table of at least this many bytes (after its byte order mark) is planned in parts of
// at least half this size, at most kMostParts of them, on as many threads at once as the machine
// has processors, up to kPlanThreads. Threads take the parts as they come free: more parts than
// threads keep them busy to the end when they share the processors with other work.
constexpr std::uint64_t kSplitTableSize = std::uint64_t{2} << 20;
constexpr std::size_t kMostParts = 16;
constexpr std::size_t kPlanThreads = 4;

// Reads `into.size()` bytes of a table from `position`; a failure (or a table that ended early)
// stops the planning.
using TableRead = std::function<std::error_code(std::uint64_t position, std::span<char> into)>;

// Plans a classic table of `table_size` bytes read through `read`: UTF-8 after the byte order
// mark, otherwise single-byte; lines end at CR LF. `why` tells a read that failed (the plan is
// then empty).
StringInsertion plan_string_insertion(const TableRead& read, std::uint64_t table_size,
                                      std::uint64_t target_size, const InsertOptions& options,
                                      PlanEvents* events, std::error_code& why);

// The same for a table given whole as its file holds it, framed where it lies.
StringInsertion plan_string_insertion(std::string_view table, std::uint64_t target_size,
                                      const InsertOptions& options, PlanEvents* events);

// Plans entries read already, in their order, the place of each its line in `lines` (its
// 1-based index past their end); `encoding` decides the decoding and mapping
// (`options.cyrillic_mapping` is not used).
StringInsertion plan_string_entries(TextEncoding encoding, std::span<const StringEntry> entries,
                                    std::span<const std::size_t> lines, std::uint64_t target_size,
                                    const InsertOptions& options, PlanEvents* events);

}  // namespace sorvane
