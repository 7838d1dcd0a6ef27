#include "common/engine.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "common/run_ahead.h"

namespace kit {
namespace {

constexpr char kMagic[8] = {'K', 'I', 'T', 'J', 'R', 'N', 'L', '1'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 128;
constexpr std::size_t kRecordHeaderSize = 16;
constexpr std::size_t kDigestAt = 56;
constexpr std::size_t kHeaderChecksumAt = 120;
// Journal reads and writes go in buffers of this size.
constexpr std::size_t kBufferSize = 1 << 20;

void put64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint64_t get64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}
std::uint32_t get32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// A two-sum checksum over little-endian 64-bit words (the second sum makes it depend on where a
// word stands). It is there to tell a journal that was cut off or torn from a whole one, not to
// resist anyone; it runs at memory speed, so the journal costs little more than its writes.
class Checksum {
 public:
  void update(const std::uint8_t* data, std::size_t size) {
    length_ += size;
    if (carried_ > 0) {
      // Complete the word a previous call began.
      const std::size_t n = std::min(size, sizeof carry_ - carried_);
      std::memcpy(carry_ + carried_, data, n);
      carried_ += n;
      data += n;
      size -= n;
      if (carried_ < sizeof carry_) return;
      add(get64(carry_));
      carried_ = 0;
    }
    for (; size >= 8; data += 8, size -= 8) add(get64(data));
    std::memcpy(carry_, data, size);
    carried_ = size;
  }
  std::uint64_t value() const {
    std::uint64_t a = a_, b = b_;
    if (carried_ > 0) {
      std::uint8_t last[8] = {};
      std::memcpy(last, carry_, carried_);
      a += get64(last);
      b += a;
    }
    // Mix in the length, so trailing zero bytes count.
    return (b * 0x9E3779B97F4A7C15ull) ^ a ^ (length_ * 0xC2B2AE3D27D4EB4Full);
  }

 private:
  void add(std::uint64_t word) {
    a_ += word;
    b_ += a_;
  }
  std::uint64_t a_ = 1, b_ = 0, length_ = 0;
  std::uint8_t carry_[8] = {};
  std::size_t carried_ = 0;
};

std::uint64_t checksum_of(const std::uint8_t* data, std::size_t size) {
  Checksum sum;
  sum.update(data, size);
  return sum.value();
}

struct JournalHeader {
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  std::uint64_t record_count = 0;
  std::uint64_t body_size = 0;
  std::uint64_t body_checksum = 0;
  std::array<std::uint8_t, 32> after_digest{};
};

std::array<std::uint8_t, kHeaderSize> header_bytes(const JournalHeader& h) {
  std::array<std::uint8_t, kHeaderSize> bytes{};
  std::memcpy(bytes.data(), kMagic, 8);
  put32(bytes.data() + 8, kVersion);
  put32(bytes.data() + 12, kHeaderSize);
  put64(bytes.data() + 16, h.old_size);
  put64(bytes.data() + 24, h.new_size);
  put64(bytes.data() + 32, h.record_count);
  put64(bytes.data() + 40, h.body_size);
  put64(bytes.data() + 48, h.body_checksum);
  std::memcpy(bytes.data() + kDigestAt, h.after_digest.data(), 32);
  put64(bytes.data() + kHeaderChecksumAt, checksum_of(bytes.data(), kHeaderChecksumAt));
  return bytes;
}

// What the first bytes of a file under a journal's name say.
enum class HeaderState { incomplete, complete, foreign, damaged };

HeaderState parse_header(const std::uint8_t* bytes, std::size_t size, JournalHeader& h) {
  if (size < kHeaderSize) {
    // A journal is created with its header all zero; a run killed before its first write
    // leaves it shorter still.
    return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; })
               ? HeaderState::incomplete
               : HeaderState::foreign;
  }
  if (std::all_of(bytes, bytes + kHeaderSize, [](std::uint8_t b) { return b == 0; })) {
    return HeaderState::incomplete;
  }
  if (std::memcmp(bytes, kMagic, 8) != 0) return HeaderState::foreign;
  if (get32(bytes + 8) != kVersion || get32(bytes + 12) != kHeaderSize ||
      get64(bytes + kHeaderChecksumAt) != checksum_of(bytes, kHeaderChecksumAt)) {
    return HeaderState::damaged;
  }
  h.old_size = get64(bytes + 16);
  h.new_size = get64(bytes + 24);
  h.record_count = get64(bytes + 32);
  h.body_size = get64(bytes + 40);
  h.body_checksum = get64(bytes + 48);
  std::memcpy(h.after_digest.data(), bytes + kDigestAt, 32);
  return HeaderState::complete;
}

// Reads and checks a journal's header and the checksum of its whole body.
std::error_code read_journal_header(const File& journal, JournalHeader& h, HeaderState& state) {
  std::error_code why;
  const std::uint64_t size = journal.size(why);
  if (why) return why;
  std::uint8_t bytes[kHeaderSize];
  const std::size_t got = journal.read_at(0, bytes, kHeaderSize, why);
  if (why) return why;
  state = parse_header(bytes, got, h);
  if (state != HeaderState::complete) return {};
  if (size != kHeaderSize + h.body_size) {
    state = HeaderState::damaged;
    return {};
  }
  std::vector<std::uint8_t> buffer(kBufferSize);
  Checksum sum;
  for (std::uint64_t at = kHeaderSize; at < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, size - at));
    if (auto e = journal.read_exact(at, buffer.data(), n)) return e;
    sum.update(buffer.data(), n);
    at += n;
  }
  if (sum.value() != h.body_checksum) state = HeaderState::damaged;
  return {};
}

// Writes the original bytes saved in `journal` back into `file`, gives it its old size and
// flushes it. The header has been read and checked.
std::error_code restore_from(const File& journal, const JournalHeader& h, File& file) {
  std::vector<std::uint8_t> buffer(kBufferSize);
  std::uint64_t at = kHeaderSize;
  for (std::uint64_t r = 0; r < h.record_count; ++r) {
    std::uint8_t record[kRecordHeaderSize];
    if (auto e = journal.read_exact(at, record, kRecordHeaderSize)) return e;
    at += kRecordHeaderSize;
    const std::uint64_t position = get64(record);
    const std::uint64_t size = get64(record + 8);
    for (std::uint64_t done = 0; done < size;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, size - done));
      if (auto e = journal.read_exact(at, buffer.data(), n)) return e;
      if (auto e = file.write_all(position + done, buffer.data(), n)) return e;
      at += n;
      done += n;
    }
  }
  std::error_code why;
  const std::uint64_t size = file.size(why);
  if (why) return why;
  if (size != h.old_size) {
    if (auto e = file.set_size(h.old_size)) return e;
  }
  return file.sync();
}

// A buffer of bytes bound for a position of a file.
struct Batch {
  std::uint64_t position = 0;
  std::vector<std::uint8_t> bytes;  // kept at its largest size; `size` of them are used
  std::size_t size = 0;
  bool empty() const { return size == 0; }
};

// Starts handing what a run wrote to the disk once enough has gathered, so that the disk works
// while the run goes on and the sync after the last write finds little left to do. Asking for
// every small write on its own costs more than it gains.
class Writeback {
 public:
  explicit Writeback(File& file) : file_(file) {}
  void wrote(std::uint64_t position, std::uint64_t size) {
    low_ = std::min(low_, position);
    high_ = std::max(high_, position + size);
    gathered_ += size;
    if (gathered_ < kGather) return;
    file_.start_writeback(low_, high_ - low_);
    low_ = UINT64_MAX;
    high_ = 0;
    gathered_ = 0;
  }

 private:
  static constexpr std::uint64_t kGather = std::uint64_t{4} << 20;
  File& file_;
  std::uint64_t low_ = UINT64_MAX;
  std::uint64_t high_ = 0;
  std::uint64_t gathered_ = 0;
};

// Writes batches to a file, handing them to the disk as they gather.
class BatchWriter {
 public:
  explicit BatchWriter(File& file) : file_(file), writeback_(file) {}
  std::error_code operator()(const Batch& batch) {
    return write(batch.position, batch.bytes.data(), batch.size);
  }
  std::error_code write(std::uint64_t position, const std::uint8_t* bytes, std::size_t size) {
    if (auto e = file_.write_all(position, bytes, size)) return e;
    writeback_.wrote(position, size);
    return {};
  }

 private:
  File& file_;
  Writeback writeback_;
};

}  // namespace

PieceFiller NewBytes::as_filler() const {
  if (fill) return fill;
  return [image = image](std::uint64_t position, std::span<std::uint8_t> bytes) -> std::error_code {
    if (position > image.size() || bytes.size() > image.size() - position) {
      return make_error_code(Fault::file_changed);
    }
    std::memcpy(bytes.data(), image.data() + position, bytes.size());
    return {};
  };
}

std::vector<ByteRange> normalise_ranges(std::vector<ByteRange> ranges) {
  std::erase_if(ranges, [](const ByteRange& r) { return r.size == 0; });
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.position < b.position; });
  std::vector<ByteRange> merged;
  for (const ByteRange& r : ranges) {
    if (!merged.empty() && r.position <= merged.back().end()) {
      merged.back().size = std::max(merged.back().end(), r.end()) - merged.back().position;
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

std::string journal_path(const std::string& path) {
  return path + "-journal";
}

std::error_code find_own_file(const std::string& path, bool& found) {
  found = false;
  switch (path_kind(path)) {
    case PathKind::missing:
      return {};
    case PathKind::file:
      found = true;
      return {};
    default:
      return make_error_code(Fault::not_a_journal);
  }
}

std::error_code recover(const std::string& path, Recovery& found) {
  found = Recovery::none;
  const std::string journal_name = journal_path(path);
  bool present = false;
  if (auto e = find_own_file(journal_name, present); e || !present) return e;
  std::error_code why;
  File journal = File::open(journal_name, FileAccess::read, why);
  if (!journal) return why;
  JournalHeader h;
  HeaderState state = HeaderState::foreign;
  if (auto e = read_journal_header(journal, h, state)) return e;
  switch (state) {
    case HeaderState::foreign:
      return make_error_code(Fault::not_a_journal);
    case HeaderState::damaged:
      return make_error_code(Fault::damaged_journal);
    case HeaderState::incomplete:
      journal.close();
      found = Recovery::incomplete;
      return remove_file_lasting(journal_name);
    case HeaderState::complete:
      break;
  }
  File file = File::open(path, FileAccess::read_write, why);
  if (!file) return why;
  if (auto e = restore_from(journal, h, file)) return e;
  if (auto e = file.close_checked()) return e;
  journal.close();
  found = Recovery::rolled_back;
  return remove_file_lasting(journal_name);
}

struct InPlaceChange::State {
  File* file = nullptr;
  std::string journal_name;
  ChangePlan plan;  // ranges normalised
  File journal;     // open from prepare to finish
  JournalHeader header;
};

InPlaceChange::~InPlaceChange() = default;
InPlaceChange::InPlaceChange(InPlaceChange&&) noexcept = default;
InPlaceChange& InPlaceChange::operator=(InPlaceChange&&) noexcept = default;

const std::vector<ByteRange>& InPlaceChange::ranges() const {
  return state_->plan.ranges;
}

InPlaceChange InPlaceChange::prepare(File& file, const std::string& path, ChangePlan plan,
                                     std::error_code& why) {
  why.clear();
  auto state = std::make_unique<State>();
  state->file = &file;
  state->journal_name = journal_path(path);
  plan.ranges = normalise_ranges(std::move(plan.ranges));
  plan.new_size = std::max(plan.new_size, plan.old_size);
  for (const ByteRange& r : plan.ranges) plan.new_size = std::max(plan.new_size, r.end());
  state->plan = plan;

  const std::uint64_t size = file.size(why);
  if (why) return {};
  if (size != plan.old_size) {
    why = make_error_code(Fault::file_changed);
    return {};
  }

  // Space first: a full disk is found here, before anything has changed.
  for (const ByteRange& r : plan.ranges) {
    if ((why = file.reserve(r.position, r.size))) return {};
  }
  if (plan.new_size > plan.old_size &&
      (why = file.reserve(plan.old_size, plan.new_size - plan.old_size))) {
    return {};
  }

  // The journal: an all-zero header, the original bytes, flushed; then the header that marks it
  // complete, flushed. Until then a kill leaves a journal that is known to be incomplete.
  state->journal = File::create_new(state->journal_name, why);
  if (!state->journal) return {};
  const auto fail = [&](std::error_code e) {
    why = e;
    state->journal.close();
    // The file has not changed; a journal that cannot be removed is incomplete and is removed
    // by the next run.
    static_cast<void>(remove_file(state->journal_name));
    return InPlaceChange{};
  };
  const std::array<std::uint8_t, kHeaderSize> zero{};
  if (auto e = state->journal.write_all(0, zero.data(), zero.size())) return fail(e);
  JournalHeader& h = state->header;
  h.old_size = plan.old_size;
  h.new_size = plan.new_size;
  // The body: for each range within the old size a record (position, size) and its original
  // bytes, read in batches on the second thread while the previous batch is written.
  Checksum sum;
  std::uint64_t journal_end = kHeaderSize;
  std::size_t range = 0;         // the range being saved
  bool recorded = false;         // its record is written
  std::uint64_t range_done = 0;  // of its bytes, those saved
  const auto read_originals = [&](std::size_t, Batch& batch) -> std::error_code {
    batch.bytes.resize(kBufferSize);
    batch.position = journal_end;
    std::size_t used = 0;
    while (range < plan.ranges.size() && plan.ranges[range].position < plan.old_size) {
      const ByteRange& r = plan.ranges[range];
      const std::uint64_t size_inside = std::min(r.end(), plan.old_size) - r.position;
      if (!recorded) {
        if (kBufferSize - used < kRecordHeaderSize) break;
        put64(batch.bytes.data() + used, r.position);
        put64(batch.bytes.data() + used + 8, size_inside);
        used += kRecordHeaderSize;
        ++h.record_count;
        recorded = true;
      }
      const auto n = static_cast<std::size_t>(
          std::min<std::uint64_t>(kBufferSize - used, size_inside - range_done));
      if (n == 0) break;
      if (auto e = file.read_exact(r.position + range_done, batch.bytes.data() + used, n)) {
        return e;
      }
      used += n;
      range_done += n;
      if (range_done == size_inside) {
        ++range;
        recorded = false;
        range_done = 0;
      }
    }
    // Past the old end a range has nothing to save: it is cut off by the old size.
    sum.update(batch.bytes.data(), used);
    batch.size = used;
    journal_end += used;
    return {};
  };
  BatchWriter write_journal(state->journal);
  if (auto e = run_ahead<Batch>(read_originals, std::ref(write_journal), 1)) return fail(e);
  h.body_size = journal_end - kHeaderSize;
  h.body_checksum = sum.value();
  if (auto e = state->journal.sync()) return fail(e);
  const auto bytes = header_bytes(h);
  if (auto e = state->journal.write_all(0, bytes.data(), bytes.size())) return fail(e);
  if (auto e = state->journal.sync()) return fail(e);
  if (auto e = sync_folder_of(state->journal_name)) return fail(e);

  InPlaceChange change;
  change.state_ = std::move(state);
  return change;
}

std::error_code InPlaceChange::commit(const NewBytes& source, bool& rolled_back) {
  rolled_back = false;
  File& file = *state_->file;
  const ChangePlan& plan = state_->plan;
  // The pieces, in order: at most kPieceSize bytes each, none crossing a multiple of it.
  std::size_t range = 0;
  std::uint64_t at = plan.ranges.empty() ? 0 : plan.ranges[0].position;
  const auto next_piece = [&](ByteRange& piece) {
    if (range == plan.ranges.size()) return false;
    const ByteRange& r = plan.ranges[range];
    const std::uint64_t piece_end = std::min(r.end(), (at / kPieceSize + 1) * kPieceSize);
    piece = {at, piece_end - at};
    at = piece_end;
    if (at == r.end() && ++range < plan.ranges.size()) at = plan.ranges[range].position;
    return true;
  };
  std::vector<ByteRange> pieces;
  if (source.fill) {
    for (ByteRange piece; next_piece(piece);) pieces.push_back(piece);
  }
  const auto fill_piece = [&](std::size_t k, Batch& batch) -> std::error_code {
    batch.size = 0;
    if (k >= pieces.size()) return {};
    const ByteRange& piece = pieces[k];
    batch.position = piece.position;
    batch.size = static_cast<std::size_t>(piece.size);
    if (batch.bytes.size() < batch.size) batch.bytes.resize(static_cast<std::size_t>(kPieceSize));
    const std::span<std::uint8_t> bytes(batch.bytes.data(), batch.size);
    // The bytes there now: the file's within the old size, zero past it.
    const std::uint64_t inside =
        piece.position < plan.old_size ? std::min(piece.end(), plan.old_size) - piece.position : 0;
    if (auto e = file.read_exact(piece.position, bytes.data(), static_cast<std::size_t>(inside))) {
      return e;
    }
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(inside), bytes.end(), 0);
    return source.fill(piece.position, bytes);
  };
  BatchWriter write(file);
  const auto write_image = [&]() -> std::error_code {
    for (ByteRange piece; next_piece(piece);) {
      if (piece.end() > source.image.size()) return make_error_code(Fault::file_changed);
      if (auto e = write.write(piece.position, source.image.data() + piece.position,
                               static_cast<std::size_t>(piece.size))) {
        return e;
      }
    }
    return {};
  };
  const auto write_pieces = [&]() -> std::error_code {
    if (source.fill) {
      if (auto e = run_ahead<Batch>(fill_piece, std::ref(write), source.fill_in_parallel ? 2 : 1)) {
        return e;
      }
    } else if (auto e = write_image()) {
      return e;
    }
    std::error_code why;
    const std::uint64_t size = file.size(why);
    if (why) return why;
    if (size < plan.new_size) {
      if (auto e = file.set_size(plan.new_size)) return e;
    }
    return file.sync();
  };
  const std::error_code failed = write_pieces();
  if (!failed) return {};
  rolled_back = !roll_back();
  return failed;
}

std::error_code InPlaceChange::roll_back() {
  if (!state_->journal) {
    std::error_code why;
    state_->journal = File::open(state_->journal_name, FileAccess::read, why);
    if (!state_->journal) return why;
  }
  if (auto e = restore_from(state_->journal, state_->header, *state_->file)) return e;
  state_->journal.close();
  return remove_file_lasting(state_->journal_name);
}

std::error_code InPlaceChange::finish() {
  state_->journal.close();
  return remove_file_lasting(state_->journal_name);
}

std::error_code InPlaceChange::finish_keeping(const std::string& undo_path,
                                              const std::array<std::uint8_t, 32>& after_digest) {
  state_->header.after_digest = after_digest;
  const auto bytes = header_bytes(state_->header);
  if (auto e = state_->journal.write_all(0, bytes.data(), bytes.size())) return e;
  if (auto e = state_->journal.sync()) return e;
  if (auto e = state_->journal.close_checked()) return e;
  return rename_replacing(state_->journal_name, undo_path);
}

namespace {

// Opens the undo file (or journal) at `undo_path` and reads its header, which must be complete.
std::error_code open_undo(const std::string& undo_path, File& undo, JournalHeader& h) {
  std::error_code why;
  undo = File::open(undo_path, FileAccess::read, why);
  if (!undo) return why;
  HeaderState state = HeaderState::foreign;
  if (auto e = read_journal_header(undo, h, state)) return e;
  if (state == HeaderState::foreign) return make_error_code(Fault::not_a_journal);
  if (state != HeaderState::complete) return make_error_code(Fault::damaged_journal);
  return {};
}

}  // namespace

std::error_code read_undo(const std::string& undo_path, UndoInfo& info) {
  File undo;
  JournalHeader h;
  if (auto e = open_undo(undo_path, undo, h)) return e;
  info.old_size = h.old_size;
  info.new_size = h.new_size;
  info.after_digest = h.after_digest;
  return {};
}

std::error_code apply_undo(const std::string& undo_path, File& file) {
  File undo;
  JournalHeader h;
  if (auto e = open_undo(undo_path, undo, h)) return e;
  return restore_from(undo, h, file);
}

std::error_code undo_plan(const std::string& undo_path, UndoPlan& out) {
  out = UndoPlan{};
  auto undo = std::make_shared<File>();
  JournalHeader h;
  if (auto e = open_undo(undo_path, *undo, h)) return e;
  if (h.new_size != h.old_size) return std::make_error_code(std::errc::not_supported);
  // Where each saved range's bytes lie in the undo file, in position order (the ranges of a
  // journal are normalised: sorted, apart).
  struct Saved {
    ByteRange range;
    std::uint64_t at = 0;
  };
  auto saved = std::make_shared<std::vector<Saved>>();
  std::uint64_t at = kHeaderSize;
  for (std::uint64_t r = 0; r < h.record_count; ++r) {
    std::uint8_t record[kRecordHeaderSize];
    if (auto e = undo->read_exact(at, record, kRecordHeaderSize)) return e;
    at += kRecordHeaderSize;
    const ByteRange range{get64(record), get64(record + 8)};
    if (range.end() < range.position || range.end() > h.old_size ||
        (!saved->empty() && range.position < saved->back().range.end())) {
      return make_error_code(Fault::damaged_journal);
    }
    saved->push_back({range, at});
    out.plan.ranges.push_back(range);
    at += range.size;
  }
  out.plan.old_size = h.new_size;
  out.plan.new_size = h.old_size;
  out.fill = [undo, saved](std::uint64_t position, std::span<std::uint8_t> bytes) {
    const std::uint64_t end = position + bytes.size();
    auto it = std::upper_bound(saved->begin(), saved->end(), position,
                               [](std::uint64_t p, const Saved& s) { return p < s.range.end(); });
    for (; it != saved->end() && it->range.position < end; ++it) {
      const std::uint64_t from = std::max(position, it->range.position);
      const std::uint64_t to = std::min(end, it->range.end());
      if (auto e = undo->read_exact(it->at + (from - it->range.position),
                                    bytes.data() + (from - position),
                                    static_cast<std::size_t>(to - from))) {
        return e;
      }
    }
    return std::error_code{};
  };
  return {};
}

ChangeOutcome apply_in_place(File& file, const std::string& path, ChangePlan plan,
                             const NewBytes& bytes) {
  ChangeOutcome outcome;
  plan.ranges = normalise_ranges(std::move(plan.ranges));
  if (plan.ranges.empty() && plan.new_size <= plan.old_size) return outcome;
  InPlaceChange change = InPlaceChange::prepare(file, path, std::move(plan), outcome.why);
  if (!change) return outcome;
  outcome.touched = true;
  if ((outcome.why = change.commit(bytes, outcome.rolled_back))) return outcome;
  if ((outcome.why = change.finish())) {
    // A journal that stays would undo the change on the next run: undo it now instead, so the
    // file is as the failure says.
    outcome.rolled_back = !change.roll_back();
  }
  return outcome;
}

}  // namespace kit
