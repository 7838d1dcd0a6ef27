#include "common/engine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/checksum.h"
#include "common/run_ahead.h"
#include "common/saved_frames.h"

namespace kit {
namespace {

constexpr char kMagic[8] = {'K', 'I', 'T', 'J', 'R', 'N', 'L', '1'};
// Version 3 stores each record's bytes in frames (common/saved_frames.h); version 2, as they are.
// Both are read: an undo file may be years old.
constexpr std::uint32_t kVersion = 3;
constexpr std::uint32_t kRawVersion = 2;
constexpr std::size_t kHeaderSize = 128;
constexpr std::size_t kRecordHeaderSize = 16;
constexpr std::size_t kDigestAt = 56;
constexpr std::size_t kIdentityAt = 88;
constexpr std::size_t kTableSizeAt = 104;
constexpr std::size_t kHeaderChecksumAt = 120;
// The new bytes of every record are summed in blocks of this size, aligned to multiples of it in
// the file: the unit a write reaches whole or not at all when a run is killed.
constexpr std::uint64_t kCheckBlock = 4096;
// A journal body at least this long has its cached pages dropped before it is deleted.
constexpr std::uint64_t kDropJournalCacheAtLeast = std::uint64_t{8} << 20;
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

// A block's sum as the table keeps it: never zero, which marks a block not written yet.
std::uint64_t block_sum(const std::uint8_t* data, std::size_t size) {
  const std::uint64_t sum = checksum_of(data, size);
  return sum == 0 ? 1 : sum;
}

struct JournalHeader {
  std::uint32_t version = kVersion;
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  std::uint64_t record_count = 0;
  std::uint64_t body_size = 0;
  std::uint64_t body_checksum = 0;
  std::array<std::uint8_t, 32> after_digest{};
  FileIdentity identity;
  std::uint64_t table_size = 0;  // bytes of the block sums after the body
};

// The first bytes of a journal being written: the kit's own, not complete yet.
std::array<std::uint8_t, kHeaderSize> incomplete_header_bytes(std::uint32_t version = kVersion) {
  std::array<std::uint8_t, kHeaderSize> bytes{};
  std::memcpy(bytes.data(), kMagic, 8);
  put32(bytes.data() + 8, version);
  put32(bytes.data() + 12, kHeaderSize);
  return bytes;
}

std::array<std::uint8_t, kHeaderSize> header_bytes(const JournalHeader& h) {
  std::array<std::uint8_t, kHeaderSize> bytes = incomplete_header_bytes(h.version);
  put64(bytes.data() + 16, h.old_size);
  put64(bytes.data() + 24, h.new_size);
  put64(bytes.data() + 32, h.record_count);
  put64(bytes.data() + 40, h.body_size);
  put64(bytes.data() + 48, h.body_checksum);
  std::memcpy(bytes.data() + kDigestAt, h.after_digest.data(), 32);
  put64(bytes.data() + kIdentityAt, h.identity.device);
  put64(bytes.data() + kIdentityAt + 8, h.identity.index);
  put64(bytes.data() + kTableSizeAt, h.table_size);
  put64(bytes.data() + kHeaderChecksumAt, checksum_of(bytes.data(), kHeaderChecksumAt));
  return bytes;
}

// What the first bytes of a file under a journal's name say.
enum class HeaderState { incomplete, complete, foreign, damaged };

// Only a file that starts with the kit's magic is the kit's: an empty file, or one of zeros, may
// be a user's and is never taken for a journal.
HeaderState parse_header(const std::uint8_t* bytes, std::size_t size, JournalHeader& h) {
  if (size < 8 || std::memcmp(bytes, kMagic, 8) != 0) return HeaderState::foreign;
  if (size < kHeaderSize) return HeaderState::incomplete;
  for (const std::uint32_t version : {kVersion, kRawVersion}) {
    const auto begun = incomplete_header_bytes(version);
    if (std::memcmp(bytes, begun.data(), kHeaderSize) == 0) return HeaderState::incomplete;
  }
  h.version = get32(bytes + 8);
  if ((h.version != kVersion && h.version != kRawVersion) || get32(bytes + 12) != kHeaderSize ||
      get64(bytes + kHeaderChecksumAt) != checksum_of(bytes, kHeaderChecksumAt)) {
    return HeaderState::damaged;
  }
  h.old_size = get64(bytes + 16);
  h.new_size = get64(bytes + 24);
  h.record_count = get64(bytes + 32);
  h.body_size = get64(bytes + 40);
  h.body_checksum = get64(bytes + 48);
  std::memcpy(h.after_digest.data(), bytes + kDigestAt, 32);
  h.identity = {get64(bytes + kIdentityAt), get64(bytes + kIdentityAt + 8)};
  h.table_size = get64(bytes + kTableSizeAt);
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
  if (h.body_size > size || h.table_size != size - kHeaderSize - h.body_size ||
      h.table_size % 8 != 0) {
    state = HeaderState::damaged;
    return {};
  }
  std::vector<std::uint8_t> buffer(kBufferSize);
  Checksum sum;
  const std::uint64_t body_end = kHeaderSize + h.body_size;
  for (std::uint64_t at = kHeaderSize; at < body_end;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, body_end - at));
    if (auto e = journal.read_exact(at, buffer.data(), n)) return e;
    sum.update(buffer.data(), n);
    at += n;
  }
  if (sum.value() != h.body_checksum) state = HeaderState::damaged;
  return {};
}

// A record of a journal: the range it saved, and where its bytes lie in the journal: from `at` on
// as they are (version 2), or in frames, each beginning where `frames` says, with one more entry
// for where the last one ends (version 3).
struct SavedRecord {
  ByteRange range;
  std::uint64_t at = 0;
  std::vector<std::uint64_t> frames;
};

// Reads a journal's body front to back through one buffer, a few bytes at a time.
class BodyReader {
 public:
  BodyReader(const File& journal, std::uint64_t end) : journal_(journal), end_(end) {}
  std::error_code get(std::uint64_t at, std::uint8_t* out, std::size_t size) {
    if (at < start_ || at + size > start_ + buffer_.size()) {
      if (at > end_ || size > end_ - at) return make_error_code(Fault::damaged_journal);
      buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, end_ - at)));
      start_ = at;
      if (auto e = journal_.read_exact(at, buffer_.data(), buffer_.size())) return e;
    }
    std::memcpy(out, buffer_.data() + (at - start_), size);
    return {};
  }

 private:
  const File& journal_;
  const std::uint64_t end_;
  std::uint64_t start_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// Calls `visit(record)` for every record of `journal` in order; stops at the first error.
template <class Visit>
std::error_code for_each_record(const File& journal, const JournalHeader& h, Visit&& visit) {
  const auto damaged = make_error_code(Fault::damaged_journal);
  BodyReader body(journal, kHeaderSize + h.body_size);
  SavedRecord record;
  std::uint64_t at = kHeaderSize;
  for (std::uint64_t r = 0; r < h.record_count; ++r) {
    // A record of version 2 is skipped over unread, so its head is read alone; the frames of
    // version 3 must be walked, and their heads come with them through the buffer.
    std::uint8_t head[kRecordHeaderSize];
    if (auto e = h.version == kRawVersion ? journal.read_exact(at, head, kRecordHeaderSize)
                                          : body.get(at, head, kRecordHeaderSize)) {
      return e;
    }
    at += kRecordHeaderSize;
    record.range = {get64(head), get64(head + 8)};
    record.at = at;
    record.frames.clear();
    if (h.version == kRawVersion) {
      at += record.range.size;
    } else {
      if (record.range.end() < record.range.position) return damaged;
      for (std::uint64_t p = record.range.position; p < record.range.end();) {
        const std::uint64_t to = frame_end(p, record.range.end());
        std::uint8_t kind = 0;
        if (auto e = body.get(at, &kind, 1)) return e;
        const std::size_t stored = stored_frame_size(p, static_cast<std::size_t>(to - p), kind);
        if (stored == 0) return damaged;
        record.frames.push_back(at);
        at += stored;
        p = to;
      }
      record.frames.push_back(at);
    }
    if (auto e = visit(std::as_const(record))) return e;
  }
  return {};
}

// Reads `size` of the original bytes `record` saved, `from` bytes into its range, into `out`;
// `scratch` is the caller's, kept between calls.
std::error_code read_saved(const File& journal, const SavedRecord& record, std::uint64_t from,
                           std::uint8_t* out, std::size_t size,
                           std::vector<std::uint8_t>& scratch) {
  if (size == 0) return {};
  if (record.frames.empty()) return journal.read_exact(record.at + from, out, size);
  const ByteRange& range = record.range;
  const std::uint64_t begin = range.position + from;
  const std::uint64_t end = begin + size;
  const std::uint64_t first_block = range.position / kFrameSize;
  const auto first = static_cast<std::size_t>(begin / kFrameSize - first_block);
  const auto last = static_cast<std::size_t>((end - 1) / kFrameSize - first_block);
  if (end > range.end() || last + 1 >= record.frames.size()) {
    return make_error_code(Fault::damaged_journal);
  }
  const auto span = static_cast<std::size_t>(record.frames[last + 1] - record.frames[first]);
  scratch.resize(span + kFrameSize);
  if (auto e = journal.read_exact(record.frames[first], scratch.data(), span)) return e;
  std::uint8_t* whole = scratch.data() + span;  // a frame of which only a part is wanted
  for (std::size_t k = first; k <= last; ++k) {
    const std::uint64_t p = k == 0 ? range.position : (first_block + k) * kFrameSize;
    const std::uint64_t to = frame_end(p, range.end());
    const auto frame_size = static_cast<std::size_t>(to - p);
    const std::uint8_t* stored = scratch.data() + (record.frames[k] - record.frames[first]);
    if (stored_frame_size(p, frame_size, stored[0]) != record.frames[k + 1] - record.frames[k]) {
      return make_error_code(Fault::damaged_journal);
    }
    const std::uint64_t from_here = std::max(p, begin);
    const std::uint64_t to_here = std::min(to, end);
    std::uint8_t* into = out + (from_here - begin);
    if (from_here == p && to_here == to) {
      unpack_frame(stored, frame_size, into);
    } else {
      unpack_frame(stored, frame_size, whole);
      std::memcpy(into, whole + (from_here - p), static_cast<std::size_t>(to_here - from_here));
    }
  }
  return {};
}

// How many check blocks (or blocks of another size) the range [position, position + size)
// reaches.
std::uint64_t blocks_of(std::uint64_t position, std::uint64_t size,
                        std::uint64_t block = kCheckBlock) {
  return size == 0 ? 0 : (position + size - 1) / block - position / block + 1;
}

// The block by block check of check_fit, record after record.
class FitCheck {
 public:
  FitCheck(const File& journal, const JournalHeader& h, const File& file, bool only_new)
      : journal_(journal), h_(h), file_(file), only_new_(only_new) {}

  std::error_code run() {
    table_.resize(static_cast<std::size_t>(h_.table_size));
    if (auto e = journal_.read_exact(kHeaderSize + h_.body_size, table_.data(), table_.size())) {
      return e;
    }
    saved_.resize(kBufferSize);
    now_.resize(kBufferSize);
    if (auto e = for_each_record(journal_, h_,
                                 [this](const SavedRecord& saved) { return record(saved); })) {
      return e;
    }
    return block_ == blocks() ? std::error_code() : make_error_code(Fault::damaged_journal);
  }

 private:
  std::uint64_t blocks() const { return h_.table_size / 8; }

  // One record, in pieces that end on a block boundary or at its end.
  std::error_code record(const SavedRecord& saved) {
    const ByteRange& range = saved.range;
    if (range.end() < range.position || range.end() > h_.old_size) {
      return make_error_code(Fault::damaged_journal);
    }
    for (std::uint64_t done = 0; done < range.size;) {
      std::uint64_t n = std::min<std::uint64_t>(kBufferSize, range.size - done);
      if (done + n < range.size) {
        n = (range.position + done + n) / kCheckBlock * kCheckBlock - (range.position + done);
      }
      const auto count = static_cast<std::size_t>(n);
      if (auto e = read_saved(journal_, saved, done, saved_.data(), count, scratch_)) return e;
      if (auto e = file_.read_exact(range.position + done, now_.data(), count)) {
        return e == Fault::file_changed ? make_error_code(Fault::journal_mismatch) : e;
      }
      if (!piece_fits(range.position + done, count))
        return make_error_code(Fault::journal_mismatch);
      done += n;
    }
    return {};
  }

  // Whether every block of the piece read at `position` holds its original bytes (saved_) or
  // the new ones its sum names (now_).
  bool piece_fits(std::uint64_t position, std::size_t count) {
    for (std::size_t from = 0; from < count; ++block_) {
      const std::uint64_t block_end = ((position + from) / kCheckBlock + 1) * kCheckBlock;
      const auto to =
          static_cast<std::size_t>(std::min<std::uint64_t>(block_end - position, count));
      const bool original =
          !only_new_ && std::memcmp(saved_.data() + from, now_.data() + from, to - from) == 0;
      const std::uint64_t sum = block_ < blocks() ? get64(table_.data() + block_ * 8) : 0;
      if (!original && (sum == 0 || sum != block_sum(now_.data() + from, to - from))) return false;
      from = to;
    }
    return true;
  }

  const File& journal_;
  const JournalHeader& h_;
  const File& file_;
  const bool only_new_;
  std::vector<std::uint8_t> table_, saved_, now_, scratch_;
  std::uint64_t block_ = 0;  // the table's index of the next block
};

// Whether `journal` (its header read and checked) belongs to `file` as it is now: the file the
// journal was written for (its identity), a size between the sizes before and after the change,
// and in every record's range, block by block, either the original bytes or the new ones (a
// block the commit had not reached holds the original; one it wrote has the sum the commit put
// in the table before writing it). With `only_new`, every block must hold its new bytes and the
// file the size after the change: the file is as the change left it. Fault::journal_mismatch
// when it does not fit.
std::error_code check_fit(const File& journal, const JournalHeader& h, const File& file,
                          bool only_new) {
  const auto mismatch = make_error_code(Fault::journal_mismatch);
  const std::optional<FileIdentity> identity = file.identity();
  if (!identity || *identity != h.identity) return mismatch;
  std::error_code why;
  const std::uint64_t size = file.size(why);
  if (why) return why;
  if (only_new
          ? size != h.new_size
          : size < std::min(h.old_size, h.new_size) || size > std::max(h.old_size, h.new_size)) {
    return mismatch;
  }
  return FitCheck(journal, h, file, only_new).run();
}

// Writes the original bytes saved in `journal` back into `file`, gives it its old size and
// flushes it. The header has been read and checked.
std::error_code restore_from(const File& journal, const JournalHeader& h, File& file) {
  std::vector<std::uint8_t> buffer(kBufferSize), scratch;
  const auto restore_record = [&](const SavedRecord& saved) -> std::error_code {
    const ByteRange& range = saved.range;
    for (std::uint64_t done = 0; done < range.size;) {
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, range.size - done));
      if (auto e = read_saved(journal, saved, done, buffer.data(), n, scratch)) return e;
      if (auto e = file.write_all(range.position + done, buffer.data(), n)) return e;
      done += n;
    }
    return {};
  };
  if (auto e = for_each_record(journal, h, restore_record)) return e;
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
  std::vector<std::uint8_t> sums;  // a commit's piece: the sums of its check blocks, as stored
  bool empty() const { return size == 0; }
};

// How a writer hands what it wrote to the disk.
enum class HandOver {
  // Once 4 MiB have gathered, as one span from the lowest byte written to the highest: asking
  // for every small write on its own costs more than it gains.
  gathered,
  // Each write on its own, as soon as it is made: for a writer whose writes interleave with
  // those of another thread. A span gathered over several of its writes would take in the other
  // thread's writes between them too, and handing over pages that thread is writing waits for
  // their locks.
  each_write,
};

// Starts handing what a run wrote to the disk, so that the disk works while the run goes on and
// the sync after the last write finds little left to do.
class Writeback {
 public:
  explicit Writeback(File& file, HandOver hand_over) : file_(file), hand_over_(hand_over) {}
  void wrote(std::uint64_t position, std::uint64_t size) {
    if (hand_over_ == HandOver::each_write) {
      file_.start_writeback(position, size);
      return;
    }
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
  HandOver hand_over_;
  std::uint64_t low_ = UINT64_MAX;
  std::uint64_t high_ = 0;
  std::uint64_t gathered_ = 0;
};

// Writes batches to a file, handing them to the disk as they gather.
class BatchWriter {
 public:
  explicit BatchWriter(File& file, HandOver hand_over = HandOver::gathered)
      : file_(file), writeback_(file, hand_over) {}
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

// A piece that a thread fills and writes itself, and the writer that hands what that thread wrote
// to the disk.
struct OwnPiece {
  Batch piece;
  std::optional<BatchWriter> writer;
  bool empty() const { return piece.empty(); }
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

std::uint64_t ChangePlan::bytes_within_old_size() const {
  std::uint64_t bytes = 0;
  for (const ByteRange& r : normalise_ranges(ranges)) {
    if (r.position >= old_size) break;
    bytes += std::min(r.end(), old_size) - r.position;
  }
  return bytes;
}

namespace {

// `plan` with its ranges normalised and its new size covering every range.
ChangePlan normalised(ChangePlan plan) {
  plan.ranges = normalise_ranges(std::move(plan.ranges));
  plan.new_size = std::max(plan.new_size, plan.old_size);
  for (const ByteRange& r : plan.ranges) plan.new_size = std::max(plan.new_size, r.end());
  return plan;
}

}  // namespace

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

std::string pending_journal_path(const std::string& path) {
  return journal_path(path) + "-new";
}

// ---- locks ----

struct FileLock::Held {
  File handle;
  FileIdentity identity;
  int exclusive_holds = 0;
};

namespace {

// Every file this process holds a lock on, by identity.
std::mutex held_mutex;
std::map<FileIdentity, std::weak_ptr<FileLock::Held>>& held_files() {
  static std::map<FileIdentity, std::weak_ptr<FileLock::Held>> files;
  return files;
}

}  // namespace

std::error_code FileLock::take(const std::string& path, LockKind kind, FileLock& out) {
  out.release();
  std::error_code why;
  File handle = File::open_for_lock(path, why);
  if (!handle) return why;
  const std::optional<FileIdentity> identity = handle.identity();
  if (!identity) return make_error_code(Fault::file_changed);
  const bool exclusive = kind == LockKind::exclusive;
  const std::lock_guard<std::mutex> guard(held_mutex);
  std::shared_ptr<Held> held;
  if (auto it = held_files().find(*identity); it != held_files().end()) held = it->second.lock();
  if (!held) {
    if (auto e = handle.lock(kind)) return e;
    held = std::make_shared<Held>();
    held->handle = std::move(handle);
    held->identity = *identity;
    held_files()[*identity] = held;
  } else if (exclusive && held->exclusive_holds == 0) {
    if (auto e = held->handle.lock(LockKind::exclusive)) {
      // Where the system cannot change a lock's kind in one step the shared one went first.
      static_cast<void>(held->handle.lock(LockKind::shared));
      return e;
    }
  }
  if (exclusive) ++held->exclusive_holds;
  out.held_ = std::move(held);
  out.exclusive_ = exclusive;
  return {};
}

bool FileLock::held_exclusive(const File& file) {
  const std::optional<FileIdentity> identity = file.identity();
  if (!identity) return false;
  const std::lock_guard<std::mutex> guard(held_mutex);
  const auto it = held_files().find(*identity);
  if (it == held_files().end()) return false;
  const std::shared_ptr<Held> held = it->second.lock();
  return held && held->exclusive_holds > 0;
}

FileLock::FileLock(FileLock&& other) noexcept
    : held_(std::move(other.held_)), exclusive_(std::exchange(other.exclusive_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::move(other.held_);
    exclusive_ = std::exchange(other.exclusive_, false);
  }
  return *this;
}

void FileLock::release() {
  if (!held_) return;
  const std::lock_guard<std::mutex> guard(held_mutex);
  if (exclusive_ && --held_->exclusive_holds == 0 && held_.use_count() > 1) {
    // Readers of this process go on holding it shared.
    static_cast<void>(held_->handle.lock(LockKind::shared));
  }
  if (held_.use_count() == 1) held_files().erase(held_->identity);
  held_.reset();
  exclusive_ = false;
}

// ---- recovery ----

namespace {

// Removes a journal and makes its removal last. `removed` tells whether it is gone, also when
// the folder flush that follows failed.
std::error_code remove_journal(const std::string& name, bool& removed) {
  removed = false;
  if (auto e = remove_file(name)) return e;
  removed = true;
  return sync_folder_of(name);
}

// Opens the journal (or undo file) at `undo_path` and reads its header, which must be complete.
std::error_code open_complete_journal(const std::string& undo_path, File& undo, JournalHeader& h) {
  std::error_code why;
  undo = File::open(undo_path, FileAccess::read, why);
  if (!undo) return why;
  HeaderState state = HeaderState::foreign;
  if (auto e = read_journal_header(undo, h, state)) return e;
  if (state == HeaderState::foreign) return make_error_code(Fault::not_a_journal);
  if (state != HeaderState::complete) return make_error_code(Fault::damaged_journal);
  return {};
}

// What lies under a journal's temporary name.
enum class Pending {
  none,        // nothing, or something that is not the kit's: left alone
  unfinished,  // empty, or the kit's header with a journal not whole
  whole,       // a complete journal whose checksums hold
};

// Looks at the file under the temporary name `name`. A journal there is either one a run was
// killed or stopped while writing, or, after a crash, a whole one whose rename into place had not
// reached the disk (the rename is not flushed on its own: the folder is flushed once, when the
// journal is removed). The file is written only once the journal's flush has returned, and
// nothing of the journal but its table is written after that: one whose checksums do not hold
// was never flushed whole, so the file was never touched.
std::error_code look_at_pending(const std::string& name, Pending& found) {
  found = Pending::none;
  if (path_kind(name) != PathKind::file) return {};
  std::error_code why;
  File pending = File::open(name, FileAccess::read, why);
  if (!pending) return why;
  const std::uint64_t size = pending.size(why);
  if (why) return why;
  JournalHeader h;
  HeaderState state = HeaderState::foreign;
  if (auto e = read_journal_header(pending, h, state)) return e;
  if (state == HeaderState::complete) {
    found = Pending::whole;
  } else if (size == 0 || state != HeaderState::foreign) {
    found = Pending::unfinished;
  }
  return {};
}

// Removes an unfinished journal left under its temporary name (the file was never touched). A
// whole one there is a journal recovery must apply: std::errc::file_exists.
std::error_code remove_pending(const std::string& name) {
  Pending found = Pending::none;
  if (auto e = look_at_pending(name, found)) return e;
  if (found == Pending::whole) return std::make_error_code(std::errc::file_exists);
  if (found == Pending::unfinished) return remove_file_lasting(name);
  return {};
}

}  // namespace

std::error_code remove_standing_journal(const std::string& path) {
  const std::string journal_name = journal_path(path);
  if (path_kind(journal_name) != PathKind::missing) {
    if (auto e = remove_file_lasting(journal_name)) return e;
  }
  const std::string pending_name = pending_journal_path(path);
  Pending pending = Pending::none;
  if (auto e = look_at_pending(pending_name, pending)) return e;
  return pending == Pending::none ? std::error_code() : remove_file_lasting(pending_name);
}

std::error_code check_journal_fits(const std::string& journal_name, const std::string& path,
                                   bool only_new) {
  File journal;
  JournalHeader h;
  if (auto e = open_complete_journal(journal_name, journal, h)) return e;
  std::error_code why;
  File file = File::open(path, FileAccess::read, why);
  if (!file) return why;
  return check_fit(journal, h, file, only_new);
}

std::error_code recover(const std::string& path, Recovery& found) {
  found = Recovery::none;
  const std::string journal_name = journal_path(path);
  const std::string pending_name = pending_journal_path(path);
  bool present = false;
  if (auto e = find_own_file(journal_name, present)) return e;
  if (!present && path_kind(pending_name) == PathKind::missing) return {};
  // A journal is a killed run's only while no other run holds the file's lock.
  FileLock lock;
  if (auto e = FileLock::take(path, LockKind::exclusive, lock)) return e;
  if (auto e = find_own_file(journal_name, present)) return e;
  Pending pending = Pending::none;
  if (auto e = look_at_pending(pending_name, pending)) return e;
  if (pending == Pending::unfinished) {
    if (auto e = remove_file_lasting(pending_name)) return e;
  } else if (pending == Pending::whole && !present) {
    // Its rename did not last, and the file may have been written since: it is recovered under
    // the journal's name like any other (the rename made lasting first, so that a kill during
    // the rollback leaves it there).
    if (auto e = rename_replacing(pending_name, journal_name)) return e;
    present = true;
  }
  if (!present) return {};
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
    case HeaderState::incomplete: {
      // Only ever left by a kit older than the temporary name: the file was never touched.
      journal.close();
      found = Recovery::incomplete;
      bool removed = false;
      return remove_journal(journal_name, removed);
    }
    case HeaderState::complete:
      break;
  }
  File file = File::open(path, FileAccess::read_write, why);
  if (!file) return why;
  if (auto e = check_fit(journal, h, file, false)) return e;
  if (auto e = restore_from(journal, h, file)) return e;
  if (auto e = file.close_checked()) return e;
  journal.close();
  bool removed = false;
  const std::error_code removal = remove_journal(journal_name, removed);
  if (removed) found = Recovery::rolled_back;
  return removal;
}

namespace {

// The sums of the check blocks of `size` new bytes at `position` that lie within `old_size`, as
// the journal's table stores them.
void block_sums(std::uint64_t position, const std::uint8_t* bytes, std::uint64_t size,
                std::uint64_t old_size, std::vector<std::uint8_t>& sums) {
  sums.clear();
  const std::uint64_t end = std::min(position + size, old_size);
  for (std::uint64_t at = position; at < end;) {
    const std::uint64_t to = std::min(end, (at / kCheckBlock + 1) * kCheckBlock);
    std::uint8_t sum[8];
    put64(sum, block_sum(bytes + (at - position), static_cast<std::size_t>(to - at)));
    sums.insert(sums.end(), sum, sum + 8);
    at = to;
  }
}

}  // namespace

namespace {

// A journal's records: each range within the old size with the table index of its first check
// block, in order of position.
using Records = std::vector<std::pair<ByteRange, std::uint64_t>>;

// The record that holds the byte at `position`, or none.
const Records::value_type* record_holding(const Records& records, std::uint64_t position) {
  auto it = std::upper_bound(
      records.begin(), records.end(), position,
      [](std::uint64_t p, const Records::value_type& record) { return p < record.first.position; });
  if (it == records.begin() || std::prev(it)->first.end() <= position) return nullptr;
  return &*std::prev(it);
}

}  // namespace

struct InPlaceChange::State {
  File* file = nullptr;
  std::string journal_name;
  ChangePlan plan;  // ranges normalised
  File journal;     // open from prepare to finish
  JournalHeader header;
  FileLock lock;                     // exclusive, until the journal is gone
  std::atomic<bool> touched{false};  // a write of the file's new bytes has been made
  // The ranges within the old size (the journal's records) and the table index of each one's
  // first check block.
  Records records;

  bool sums_ahead = false;     // the table was filled before the journal's flush
  std::string pending_name;    // the journal's name until it is complete
  bool pending = false;        // the journal lies under pending_name, not complete yet
  std::uint64_t table_at = 0;  // where the journal's table goes, past its body

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // A journal never completed goes: the file has not changed.
  ~State() { drop_pending(); }

  // Sets the plan (normalised) and the file, and checks the file.
  std::error_code set_up(File& file_to_change, const std::string& path, ChangePlan change_plan,
                         std::optional<FileIdentity>& identity);
  // The steps of prepare.
  std::error_code check_file(const std::string& path, std::optional<FileIdentity>& identity);
  std::error_code reserve_space();
  std::error_code begin_journal(const FileIdentity& identity);
  std::error_code end_journal(const NewBytes& new_bytes, bool sums_may_go_ahead);
  std::error_code write_body(std::uint64_t& journal_end);
  std::error_code put_journal_in_place();
  void drop_pending() {
    if (!pending) return;
    pending = false;
    journal.close();
    // The file has not changed; a journal that cannot be removed is incomplete and is removed
    // by the next run.
    static_cast<void>(remove_file(pending_name));
  }
  // The steps of commit.
  std::vector<ByteRange> pieces() const;
  std::error_code write_pieces(const NewBytes& source);
  std::error_code write_filled(const NewBytes& source);
  std::error_code write_image(const NewBytes& source);

  // The table at `at` in the journal: the sums of a whole image's new bytes, or zeros for the
  // commit to fill.
  std::error_code write_table_ahead(const NewBytes& bytes, std::uint64_t at) {
    const std::uint64_t end = records.empty() ? 0 : records.back().first.end();
    if (bytes.fill ? !bytes.sums_ahead : bytes.image.size() < end) {
      return journal.set_size(at + header.table_size);
    }
    std::vector<std::uint8_t> table, sums, piece;
    table.reserve(static_cast<std::size_t>(header.table_size));
    for (const auto& [range, first_block] : records) {
      if (!bytes.fill) {
        block_sums(range.position, bytes.image.data() + range.position, range.size, plan.old_size,
                   sums);
        table.insert(table.end(), sums.begin(), sums.end());
        continue;
      }
      // The filler asked piece by piece as the commit will ask it, over the bytes there now.
      for (std::uint64_t p = range.position; p < range.end();) {
        const std::uint64_t to = std::min(range.end(), (p / kPieceSize + 1) * kPieceSize);
        piece.resize(static_cast<std::size_t>(to - p));
        if (auto e = file->read_exact(p, piece.data(), piece.size())) return e;
        if (auto e = bytes.fill(p, piece)) return e;
        block_sums(p, piece.data(), piece.size(), plan.old_size, sums);
        table.insert(table.end(), sums.begin(), sums.end());
        p = to;
      }
    }
    sums_ahead = true;
    return journal.write_all(at, table.data(), table.size());
  }

  // Puts the sums of a piece's new bytes in the journal's table before the piece is written: a
  // block the file holds new bytes in then always has its sum in the journal.
  std::error_code note_sums(std::uint64_t position, const std::vector<std::uint8_t>& sums) {
    if (sums.empty() || sums_ahead) return {};
    const Records::value_type* record = record_holding(records, position);
    if (record == nullptr) return make_error_code(Fault::file_changed);
    const std::uint64_t block =
        record->second + position / kCheckBlock - record->first.position / kCheckBlock;
    return journal.write_all(kHeaderSize + header.body_size + block * 8, sums.data(), sums.size());
  }
};

InPlaceChange::InPlaceChange() = default;
InPlaceChange::~InPlaceChange() = default;
InPlaceChange::InPlaceChange(InPlaceChange&&) noexcept = default;
InPlaceChange& InPlaceChange::operator=(InPlaceChange&&) noexcept = default;

const std::vector<ByteRange>& InPlaceChange::ranges() const {
  return state_->plan.ranges;
}

bool InPlaceChange::touched() const {
  return state_->touched;
}

InPlaceChange InPlaceChange::prepare(File& file, const std::string& path, ChangePlan plan,
                                     std::error_code& why) {
  return prepare(file, path, std::move(plan), NewBytes(PieceFiller{}), why);
}

// The steps of prepare, each of them below.
InPlaceChange InPlaceChange::prepare(File& file, const std::string& path, ChangePlan plan,
                                     const NewBytes& new_bytes, std::error_code& why) {
  auto state = std::make_unique<State>();
  std::optional<FileIdentity> identity;
  if ((why = state->set_up(file, path, std::move(plan), identity)) ||
      (why = state->reserve_space()) || (why = state->begin_journal(*identity)) ||
      (why = state->end_journal(new_bytes, true))) {
    return {};
  }
  InPlaceChange change;
  change.state_ = std::move(state);
  return change;
}

InPlaceChange InPlaceChange::start(File& file, const std::string& path, ChangePlan saved,
                                   std::error_code& why) {
  auto state = std::make_unique<State>();
  std::optional<FileIdentity> identity;
  if ((why = state->set_up(file, path, std::move(saved), identity)) ||
      (why = state->begin_journal(*identity))) {
    return {};
  }
  InPlaceChange change;
  change.state_ = std::move(state);
  return change;
}

namespace {

// `ranges` (normalised, each within one record where it lies inside the old size) grown to the
// whole check blocks of their records: a commit that writes a block of a record writes all of
// it, the bytes it does not change as they are, so that the sum it notes is the sum of the
// block as the journal's check reads it.
std::vector<ByteRange> whole_blocks(std::vector<ByteRange> ranges, const Records& records) {
  for (ByteRange& r : ranges) {
    const Records::value_type* holding = record_holding(records, r.position);
    if (holding == nullptr) continue;
    const ByteRange& record = holding->first;
    const std::uint64_t start = std::max(record.position, r.position / kCheckBlock * kCheckBlock);
    std::uint64_t end = r.end();
    if (end <= record.end()) {
      end = std::min(record.end(), (end + kCheckBlock - 1) / kCheckBlock * kCheckBlock);
    }
    r = {start, end - start};
  }
  return normalise_ranges(std::move(ranges));
}

}  // namespace

// The plan must fit what the journal saves: the same old size, every range within it saved. The
// commit then writes the plan's ranges, grown to whole check blocks of the journal's records, and
// the journal keeps the records it has.
std::error_code InPlaceChange::complete(ChangePlan plan, const NewBytes& new_bytes) {
  if (!state_ || !state_->pending) return std::make_error_code(std::errc::invalid_argument);
  State& state = *state_;
  const auto fail = [this](std::error_code e) {
    state_.reset();  // the unfinished journal goes with it
    return e;
  };
  if (plan.old_size != state.plan.old_size) {
    return fail(std::make_error_code(std::errc::invalid_argument));
  }
  plan = normalised(std::move(plan));
  for (const ByteRange& r : plan.ranges) {
    if (r.position >= plan.old_size) break;
    const Records::value_type* record = record_holding(state.records, r.position);
    if (record == nullptr || record->first.end() < std::min(r.end(), plan.old_size)) {
      return fail(std::make_error_code(std::errc::invalid_argument));
    }
  }
  const bool same_ranges = plan.ranges == state.plan.ranges;
  // A whole image is the file's new bytes in the plan's ranges only.
  if (!same_ranges && !new_bytes.fill) {
    return fail(std::make_error_code(std::errc::invalid_argument));
  }
  // Grown within the records, which lie within the old size: the new size stays.
  if (!same_ranges) plan.ranges = whole_blocks(std::move(plan.ranges), state.records);
  state.plan = std::move(plan);
  // The file as it was when the journal began: nothing of the kit's writes it while the lock is
  // held.
  std::error_code why;
  const std::uint64_t size = state.file->size(why);
  if (why) return fail(why);
  if (size != state.plan.old_size) return fail(make_error_code(Fault::file_changed));
  if ((why = state.reserve_space()) || (why = state.end_journal(new_bytes, same_ranges))) {
    return fail(why);
  }
  return {};
}

// The plan normalised, its new size covering every range; the file checked and its identity.
std::error_code InPlaceChange::State::set_up(File& file_to_change, const std::string& path,
                                             ChangePlan change_plan,
                                             std::optional<FileIdentity>& identity) {
  file = &file_to_change;
  journal_name = journal_path(path);
  pending_name = pending_journal_path(path);
  plan = normalised(std::move(change_plan));
  return check_file(path, identity);
}

// One writer per file (the caller holds the lock already, or it is taken here); the file as
// planned; no journal there, which would be another run's to mend (the caller recovers first).
std::error_code InPlaceChange::State::check_file(const std::string& path,
                                                 std::optional<FileIdentity>& identity) {
  if (auto e = FileLock::take(path, LockKind::exclusive, lock)) return e;
  std::error_code why;
  const std::uint64_t size = file->size(why);
  if (why) return why;
  identity = file->identity();
  if (size != plan.old_size || !identity) return make_error_code(Fault::file_changed);
  if (path_kind(journal_name) != PathKind::missing) {
    return std::make_error_code(std::errc::file_exists);
  }
  return {};
}

// Space first: a full disk is found here, before anything has changed. Within the old size only
// a range that reaches a hole needs any (writing over bytes that have their blocks takes none):
// a file without holes costs one look and no call. The growth is reserved in one call.
std::error_code InPlaceChange::State::reserve_space() {
  std::uint64_t hole = 0;  // where a hole may begin, at or after the ranges looked at
  bool looked = false;
  for (const ByteRange& r : plan.ranges) {
    if (r.position >= plan.old_size) break;
    if (!looked || hole < r.position) {
      hole = file->hole_at_or_after(r.position);
      looked = true;
    }
    const std::uint64_t end = std::min(r.end(), plan.old_size);
    if (hole < end) {
      if (auto e = file->reserve(r.position, end - r.position)) return e;
    }
  }
  if (plan.new_size > plan.old_size)
    return file->reserve(plan.old_size, plan.new_size - plan.old_size);
  return {};
}

// The journal is written under its temporary name, beginning with the kit's header marked
// incomplete: the original bytes, the table of the new bytes' sums, the complete header, all
// flushed at once; then it is renamed into place. A kill before the rename leaves the temporary
// file, the file untouched: the next run deletes it when it is unfinished, and rolls back from it
// (to the bytes the file still has) when it is whole.
//
// Its beginning: the begun header and the body.
std::error_code InPlaceChange::State::begin_journal(const FileIdentity& identity) {
  std::error_code why;
  journal = File::create_new(pending_name, why);
  if (!journal && why == std::errc::file_exists && !remove_pending(pending_name)) {
    journal = File::create_new(pending_name, why);
  }
  if (!journal) return why;
  pending = true;
  header.identity = identity;
  const auto begun = incomplete_header_bytes();
  if (auto e = journal.write_all(0, begun.data(), begun.size())) return e;
  header.old_size = plan.old_size;
  std::uint64_t blocks = 0;
  for (const ByteRange& r : plan.ranges) {
    if (r.position >= plan.old_size) break;
    const ByteRange inside{r.position, std::min(r.end(), plan.old_size) - r.position};
    records.emplace_back(inside, blocks);
    blocks += blocks_of(inside.position, inside.size);
  }
  header.table_size = blocks * 8;
  table_at = kHeaderSize;
  // The journal's whole space in one call, as much as its records can take: a full disk stops the
  // run here, before any of it is written, and writing into blocks it has already costs less
  // than finding blocks as it grows. Space its frames did not take lies past its end, and goes
  // with it.
  std::uint64_t journal_size = kHeaderSize + header.table_size;
  for (const auto& [range, first_block] : records) {
    journal_size +=
        kRecordHeaderSize + range.size +
        blocks_of(range.position, range.size, kFrameSize) * (frame_bound(kFrameSize) - kFrameSize);
  }
  if (auto e = journal.reserve(0, journal_size)) return e;
  return write_body(table_at);
}

// Its end: the table, the complete header, flushed. The complete header goes with the body and
// the table in one flush. Nothing reads this file as a journal before its rename, which comes only
// once the flush has returned: a kill or power cut during the flush leaves the temporary name,
// whose body (torn or not) was never relied on, and the file untouched. The header's and body's
// checksums find a journal torn any other way. The sums go ahead only where the records are the
// plan's ranges.
std::error_code InPlaceChange::State::end_journal(const NewBytes& new_bytes,
                                                  bool sums_may_go_ahead) {
  header.new_size = plan.new_size;
  if (header.table_size > 0) {
    const auto write_table = sums_may_go_ahead ? write_table_ahead(new_bytes, table_at)
                                               : journal.set_size(table_at + header.table_size);
    if (write_table) return write_table;
  }
  const auto bytes = header_bytes(header);
  if (auto e = journal.write_all(0, bytes.data(), bytes.size())) return e;
  if (auto e = journal.sync()) return e;
  if (path_kind(journal_name) != PathKind::missing) {
    return std::make_error_code(std::errc::file_exists);
  }
  return put_journal_in_place();
}

// The body: for each range within the old size a record (position, size) and its original
// bytes in frames, read and stored in batches on the second thread while the previous batch is
// written. Ends at `journal_end`.
std::error_code InPlaceChange::State::write_body(std::uint64_t& journal_end) {
  Checksum sum;
  std::size_t range = 0;         // the range being saved
  bool recorded = false;         // its record is written
  std::uint64_t range_done = 0;  // of its bytes, those saved
  std::vector<std::uint8_t> originals(kBufferSize);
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
        ++header.record_count;
        recorded = true;
      }
      // As many whole frames as the batch has room for, however they are stored.
      const std::size_t room = kBufferSize - used;
      const std::uint64_t from = r.position + range_done;
      const std::uint64_t end = r.position + size_inside;
      std::uint64_t to =
          from + std::min<std::uint64_t>(room - std::min(room, room / kFrameSize + 2), end - from);
      if (to < end) to = to / kFrameSize * kFrameSize;
      if (to <= from) break;
      if (auto e = file->read_exact(from, originals.data(), static_cast<std::size_t>(to - from))) {
        return e;
      }
      for (std::uint64_t p = from; p < to;) {
        const std::uint64_t frame_to = frame_end(p, end);
        used += pack_frame(p, originals.data() + (p - from), static_cast<std::size_t>(frame_to - p),
                           batch.bytes.data() + used);
        p = frame_to;
      }
      range_done += to - from;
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
  BatchWriter write_journal(journal);
  if (auto e = run_ahead<Batch>(read_originals, std::ref(write_journal), 1)) return e;
  header.body_size = journal_end - kHeaderSize;
  header.body_checksum = sum.value();
  return {};
}

// Closed for the rename (Windows renames no file open without shared deletion), then opened
// again under its own name for the commit's sums. The rename is not flushed: should a crash lose
// it while writes of the file reached the disk, the journal lies whole and flushed under its
// temporary name, and recovery applies it from there. The folder is flushed once, when the
// journal is removed, which makes the rename and the removal last together.
std::error_code InPlaceChange::State::put_journal_in_place() {
  const auto fail = [&](std::error_code e) {
    journal.close();
    static_cast<void>(remove_file(pending_name));
    return e;
  };
  pending = false;
  if (auto e = journal.close_checked()) return fail(e);
  std::error_code why = rename_replacing_unsynced(pending_name, journal_name);
  if (why && path_kind(pending_name) != PathKind::missing) return fail(why);
  if (!why) journal = File::open(journal_name, FileAccess::read_write, why);
  if (why) {
    // In place but not lasting, or not to be opened again: the file is untouched, and a journal
    // that cannot be trusted stops the run all the same.
    journal.close();
    bool removed = false;
    static_cast<void>(remove_journal(journal_name, removed));
  }
  return why;
}

std::error_code InPlaceChange::commit(const NewBytes& source, bool& rolled_back) {
  rolled_back = false;
  const std::error_code failed = state_->write_pieces(source);
  if (!failed) return {};
  if (!state_->touched) {
    // Not a byte of the file was written: the journal just goes.
    state_->journal.close();
    bool removed = false;
    static_cast<void>(remove_journal(state_->journal_name, removed));
    rolled_back = removed;
    return failed;
  }
  rolled_back = !roll_back();
  return failed;
}

// The pieces of the planned ranges, in order: at most kPieceSize bytes each, none crossing a
// multiple of it.
std::vector<ByteRange> InPlaceChange::State::pieces() const {
  std::vector<ByteRange> out;
  for (const ByteRange& r : plan.ranges) {
    for (std::uint64_t at = r.position; at < r.end();) {
      const std::uint64_t piece_end = std::min(r.end(), (at / kPieceSize + 1) * kPieceSize);
      out.push_back({at, piece_end - at});
      at = piece_end;
    }
  }
  return out;
}

// Every piece's new bytes written, the file grown to its new size and flushed.
std::error_code InPlaceChange::State::write_pieces(const NewBytes& source) {
  if (auto e = source.fill ? write_filled(source) : write_image(source)) return e;
  std::error_code why;
  const std::uint64_t size = file->size(why);
  if (why) return why;
  if (size < plan.new_size) {
    if (auto e = file->set_size(plan.new_size)) return e;
  }
  // While the file's flush waits for the disk, a thread lets the system drop what it caches of a
  // long journal: deleting the journal afterwards then has fewer pages to let go one by one.
  // Without a thread, the deletion lets them go.
  std::jthread dropping;
  if (header.body_size >= kDropJournalCacheAtLeast) {
    dropping = start_if_possible([this] { journal.drop_cache(); });
  }
  return file->sync();
}

// From a filler, run on a second thread (two, where it allows) a piece ahead of the writes: each
// piece's sums go into the journal before the piece is written.
std::error_code InPlaceChange::State::write_filled(const NewBytes& source) {
  const std::vector<ByteRange> all = pieces();
  const auto fill_piece = [&](std::size_t k, Batch& batch) -> std::error_code {
    batch.size = 0;
    if (k >= all.size()) return {};
    const ByteRange& piece = all[k];
    batch.position = piece.position;
    batch.size = static_cast<std::size_t>(piece.size);
    if (batch.bytes.size() < batch.size) batch.bytes.resize(static_cast<std::size_t>(kPieceSize));
    const std::span<std::uint8_t> bytes(batch.bytes.data(), batch.size);
    // The bytes there now: the file's within the old size, zero past it.
    const std::uint64_t inside =
        piece.position < plan.old_size ? std::min(piece.end(), plan.old_size) - piece.position : 0;
    if (auto e = file->read_exact(piece.position, bytes.data(), static_cast<std::size_t>(inside))) {
      return e;
    }
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(inside), bytes.end(), 0);
    if (auto e = source.fill(piece.position, bytes)) return e;
    if (!sums_ahead)
      block_sums(piece.position, bytes.data(), piece.size, plan.old_size, batch.sums);
    return {};
  };
  if (source.fill_in_parallel) {
    // Two threads each fill a piece and write it themselves, taking the next piece when done with
    // one: the writes (the copy into the cache, handing the pages to the disk) are shared between
    // them as the filling is. Behind two fillers, one writer held the commit to its own pace. Each
    // hands its own pieces to the disk one by one, never the other's.
    const auto fill_and_write = [&](std::size_t k, OwnPiece& own) -> std::error_code {
      if (auto e = fill_piece(k, own.piece)) return e;
      if (own.empty()) return {};
      if (auto e = note_sums(own.piece.position, own.piece.sums)) return e;
      touched = true;
      if (!own.writer) own.writer.emplace(*file, HandOver::each_write);
      return (*own.writer)(own.piece);
    };
    return share_out<OwnPiece>(fill_and_write, 2);
  }
  BatchWriter write(*file);
  const auto write_batch = [&](const Batch& batch) -> std::error_code {
    if (auto e = note_sums(batch.position, batch.sums)) return e;
    touched = true;
    return write(batch);
  };
  return run_ahead<Batch>(fill_piece, write_batch);
}

// From the whole new image, piece by piece.
std::error_code InPlaceChange::State::write_image(const NewBytes& source) {
  BatchWriter write(*file);
  std::vector<std::uint8_t> sums;
  for (const ByteRange& piece : pieces()) {
    if (piece.end() > source.image.size()) return make_error_code(Fault::file_changed);
    const std::uint8_t* bytes = source.image.data() + piece.position;
    if (!sums_ahead) {
      block_sums(piece.position, bytes, piece.size, plan.old_size, sums);
      if (auto e = note_sums(piece.position, sums)) return e;
    }
    touched = true;
    if (auto e = write.write(piece.position, bytes, static_cast<std::size_t>(piece.size))) {
      return e;
    }
  }
  return {};
}

std::error_code InPlaceChange::roll_back() {
  if (!state_->journal) {
    std::error_code why;
    state_->journal = File::open(state_->journal_name, FileAccess::read, why);
    if (!state_->journal) return why;
  }
  if (auto e = restore_from(state_->journal, state_->header, *state_->file)) return e;
  state_->journal.close();
  // Once the journal is gone the file is as it was: should the removal not last, the journal
  // that comes back holds the bytes the file has, and rolls it back to the same.
  bool removed = false;
  const std::error_code why = remove_journal(state_->journal_name, removed);
  return removed ? std::error_code() : why;
}

std::error_code InPlaceChange::finish(bool& removed) {
  state_->journal.close();
  return remove_journal(state_->journal_name, removed);
}

std::error_code InPlaceChange::finish_keeping(const std::string& undo_path,
                                              const std::array<std::uint8_t, 32>& after_digest) {
  State& state = *state_;
  state.header.after_digest = after_digest;
  const auto bytes = header_bytes(state.header);
  if (auto e = state.journal.write_all(0, bytes.data(), bytes.size())) return e;
  // Kept for long: the space reserved for frames that came out smaller is given back.
  if (auto e =
          state.journal.set_size(kHeaderSize + state.header.body_size + state.header.table_size)) {
    return e;
  }
  if (auto e = state.journal.sync()) return e;
  if (auto e = state.journal.close_checked()) return e;
  return rename_replacing(state.journal_name, undo_path);
}

namespace {}  // namespace

std::error_code read_undo(const std::string& undo_path, UndoInfo& info) {
  File undo;
  JournalHeader h;
  if (auto e = open_complete_journal(undo_path, undo, h)) return e;
  info.old_size = h.old_size;
  info.new_size = h.new_size;
  info.after_digest = h.after_digest;
  return {};
}

std::error_code apply_undo(const std::string& undo_path, File& file) {
  File undo;
  JournalHeader h;
  if (auto e = open_complete_journal(undo_path, undo, h)) return e;
  return restore_from(undo, h, file);
}

std::error_code undo_plan(const std::string& undo_path, UndoPlan& out) {
  out = UndoPlan{};
  auto undo = std::make_shared<File>();
  JournalHeader h;
  if (auto e = open_complete_journal(undo_path, *undo, h)) return e;
  if (h.new_size != h.old_size) return std::make_error_code(std::errc::not_supported);
  // Where each saved range's bytes lie in the undo file, in position order (the ranges of a
  // journal are normalised: sorted, apart).
  auto saved = std::make_shared<std::vector<SavedRecord>>();
  const auto note_record = [&](const SavedRecord& record) -> std::error_code {
    const ByteRange& range = record.range;
    if (range.end() < range.position || range.end() > h.old_size ||
        (!saved->empty() && range.position < saved->back().range.end())) {
      return make_error_code(Fault::damaged_journal);
    }
    saved->push_back(record);
    out.plan.ranges.push_back(range);
    return {};
  };
  if (auto e = for_each_record(*undo, h, note_record)) return e;
  out.plan.old_size = h.new_size;
  out.plan.new_size = h.old_size;
  out.fill = [undo, saved](std::uint64_t position, std::span<std::uint8_t> bytes) {
    const std::uint64_t end = position + bytes.size();
    auto it =
        std::upper_bound(saved->begin(), saved->end(), position,
                         [](std::uint64_t p, const SavedRecord& s) { return p < s.range.end(); });
    std::vector<std::uint8_t> scratch;
    for (; it != saved->end() && it->range.position < end; ++it) {
      const std::uint64_t from = std::max(position, it->range.position);
      const std::uint64_t to = std::min(end, it->range.end());
      if (auto e =
              read_saved(*undo, *it, from - it->range.position, bytes.data() + (from - position),
                         static_cast<std::size_t>(to - from), scratch)) {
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
  InPlaceChange change = InPlaceChange::prepare(file, path, std::move(plan), bytes, outcome.why);
  if (!change) return outcome;
  return commit_and_finish(change, bytes);
}

namespace {

// The commit of commit_and_finish: whether it went through (the outcome says why not).
bool commit_into(InPlaceChange& change, const NewBytes& bytes, ChangeOutcome& outcome) {
  outcome.touched = true;
  if ((outcome.why = change.commit(bytes, outcome.rolled_back))) {
    outcome.touched = change.touched();
    return false;
  }
  return true;
}

// The finish of commit_and_finish, once the commit went through.
void finish_committed(InPlaceChange& change, ChangeOutcome& outcome) {
  bool removed = false;
  if ((outcome.why = change.finish(removed))) {
    if (removed) {
      // The journal is gone and the change stands; only the removal may not last.
      outcome.stands = true;
    } else {
      // A journal that stays would undo the change on the next run: undo it now instead, so
      // the file is as the failure says.
      outcome.rolled_back = !change.roll_back();
    }
  }
}

}  // namespace

ChangeOutcome commit_and_finish(InPlaceChange& change, const NewBytes& bytes) {
  ChangeOutcome outcome;
  if (commit_into(change, bytes, outcome)) finish_committed(change, outcome);
  return outcome;
}

ChangeOutcome commit_and_finish(InPlaceChange& change, NewBytes&& bytes) {
  NewBytes source = std::move(bytes);
  ChangeOutcome outcome;
  if (!commit_into(change, source, outcome)) return outcome;
  // Without a thread it goes here, at once; the change goes on all the same.
  const std::jthread letting_go = start_if_possible([gone = std::move(source)] {});
  finish_committed(change, outcome);
  return outcome;
}

bool FileLock::holds(const File& file) const {
  return held_ != nullptr && same_file(held_->handle, file);
}

}  // namespace kit
