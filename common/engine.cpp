#include "common/engine.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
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
#include "common/le.h"
#include "common/run_ahead.h"
#include "common/saved_frames.h"
#include "common/set_marker.h"

namespace kit {
namespace {

constexpr char kMagic[8] = {'K', 'I', 'T', 'J', 'R', 'N', 'L', '1'};
// Version 4 sums the new bytes per sector, names the file by its lasting index alone and may name
// its change set; version 3 stores each record's bytes in frames (common/saved_frames.h);
// version 2, as they are. All three are read: an undo file may be years old.
constexpr std::uint32_t kVersion = 4;
constexpr std::uint32_t kRawVersion = 2;
constexpr std::size_t kHeaderSize = 128;  // the fixed part; a version 4 header may go on
constexpr std::size_t kRecordHeaderSize = 16;
constexpr std::size_t kHeaderChecksumAt = 120;
// The new bytes of every record are summed in units of this size, aligned to multiples of it in
// the file: the unit a disk writes whole, so that a block torn by a power cut still holds, unit
// by unit, its original or its new bytes. Versions 2 and 3 summed blocks of 4 KiB.
constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kFormerCheckBlock = 4096;
// The most a set's name may take in a header (a path and the set's identity).
constexpr std::size_t kMostSetName = 64 << 10;
constexpr std::size_t kSetIdSize = 32;
// Version 4 flags: the file's index is recorded (its file system keeps it across mounts).
constexpr std::uint32_t kIndexRecorded = 1;
// A journal body at least this long has its cached pages dropped before it is deleted.
constexpr std::uint64_t kDropJournalCacheAtLeast = std::uint64_t{8} << 20;
// Journal reads and writes go in buffers of this size.
constexpr std::size_t kBufferSize = 1 << 20;

void put64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint64_t get64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// A unit's sum as the table keeps it: never zero, which marks a unit the change leaves as it is.
std::uint64_t block_sum(const std::uint8_t* data, std::size_t size) {
  const std::uint64_t sum = checksum_of(data, size);
  return sum == 0 ? 1 : sum;
}

// The header as it lies at the start of a journal, every version.
struct HeaderLayout {
  char magic[8];
  ul32 version;
  ul32 header_size;  // where the body begins: 128, or 128 and the set's name (version 4)
  ul64 old_size;
  ul64 new_size;
  ul64 record_count;
  ul64 body_size;
  ul64 body_checksum;
  std::uint8_t after_digest[32];  // zero in a rollback journal, set in an undo file
  ul64 device;                    // versions 2 and 3; zero in version 4 (a remount changes it)
  ul64 index;                     // the file's index (inode), where recorded
  ul64 table_size;                // bytes of the sums after the body
  ul32 flags;                     // version 4: kIndexRecorded
  ul32 set_name_size;             // version 4: the bytes of the set's name after this header
  ul64 header_checksum;           // of the bytes before it, and of the set's name
};
static_assert(sizeof(HeaderLayout) == kHeaderSize && alignof(HeaderLayout) == 1);
static_assert(offsetof(HeaderLayout, header_checksum) == kHeaderChecksumAt);

struct JournalHeader {
  std::uint32_t version = kVersion;
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  std::uint64_t record_count = 0;
  std::uint64_t body_size = 0;
  std::uint64_t body_checksum = 0;
  std::array<std::uint8_t, 32> after_digest{};
  std::uint64_t device = 0;            // versions 2 and 3 only
  std::optional<std::uint64_t> index;  // none: not recorded
  std::uint64_t table_size = 0;        // bytes of the sums after the body
  std::string set_name;                // version 4: "ID MARKER" of the set, or empty

  std::uint64_t body_at() const { return kHeaderSize + set_name.size(); }
  std::uint64_t unit() const { return version >= kVersion ? kSector : kFormerCheckBlock; }
};

std::uint64_t header_checksum(const std::uint8_t* bytes, const std::string& set_name) {
  Checksum sum;
  sum.update(bytes, kHeaderChecksumAt);
  if (!set_name.empty()) {
    sum.update(reinterpret_cast<const std::uint8_t*>(set_name.data()), set_name.size());
  }
  return sum.value();
}

// The first bytes of a journal being written: the kit's own, not complete yet.
std::vector<std::uint8_t> incomplete_header_bytes(std::size_t set_name_size) {
  std::vector<std::uint8_t> bytes(kHeaderSize + set_name_size);
  auto& layout = *reinterpret_cast<HeaderLayout*>(bytes.data());
  std::memcpy(layout.magic, kMagic, 8);
  layout.version = kVersion;
  layout.header_size = static_cast<std::uint32_t>(kHeaderSize + set_name_size);
  return bytes;
}

// A version 4 header, with the set's name after it.
std::vector<std::uint8_t> header_bytes(const JournalHeader& h) {
  std::vector<std::uint8_t> bytes = incomplete_header_bytes(h.set_name.size());
  auto& layout = *reinterpret_cast<HeaderLayout*>(bytes.data());
  layout.old_size = h.old_size;
  layout.new_size = h.new_size;
  layout.record_count = h.record_count;
  layout.body_size = h.body_size;
  layout.body_checksum = h.body_checksum;
  std::memcpy(layout.after_digest, h.after_digest.data(), 32);
  layout.index = h.index.value_or(0);
  layout.flags = h.index ? kIndexRecorded : 0;
  layout.table_size = h.table_size;
  layout.set_name_size = static_cast<std::uint32_t>(h.set_name.size());
  std::memcpy(bytes.data() + kHeaderSize, h.set_name.data(), h.set_name.size());
  layout.header_checksum = header_checksum(bytes.data(), h.set_name);
  return bytes;
}

// What the first bytes of a file under a journal's name say.
enum class HeaderState { incomplete, complete, foreign, damaged };

// Only a file that starts with the kit's magic is the kit's: an empty file, or one of zeros, may
// be a user's and is never taken for a journal. A header of which only the magic, version and
// size are set is one being written.
HeaderState parse_header(const std::uint8_t* bytes, std::size_t size, JournalHeader& h) {
  if (size < 8 || std::memcmp(bytes, kMagic, 8) != 0) return HeaderState::foreign;
  if (size < kHeaderSize) return HeaderState::incomplete;
  const auto& layout = record_at<HeaderLayout>(bytes, 0);
  if (std::all_of(bytes + 16, bytes + kHeaderSize, [](std::uint8_t b) { return b == 0; })) {
    return HeaderState::incomplete;
  }
  h.version = layout.version;
  const std::uint32_t name_size = h.version == kVersion ? std::uint32_t{layout.set_name_size} : 0;
  if (h.version < kRawVersion || h.version > kVersion || name_size > kMostSetName ||
      layout.header_size != kHeaderSize + name_size || size < kHeaderSize + name_size) {
    return HeaderState::damaged;
  }
  h.set_name.assign(reinterpret_cast<const char*>(bytes + kHeaderSize), name_size);
  const std::uint64_t sum = h.version == kVersion ? header_checksum(bytes, h.set_name)
                                                  : checksum_of(bytes, kHeaderChecksumAt);
  if (layout.header_checksum != sum) return HeaderState::damaged;
  h.old_size = layout.old_size;
  h.new_size = layout.new_size;
  h.record_count = layout.record_count;
  h.body_size = layout.body_size;
  h.body_checksum = layout.body_checksum;
  std::memcpy(h.after_digest.data(), layout.after_digest, 32);
  h.table_size = layout.table_size;
  if (h.version == kVersion) {
    h.device = 0;
    if ((layout.flags & kIndexRecorded) != 0) h.index = layout.index;
  } else {
    h.device = layout.device;
    h.index = layout.index;
  }
  return HeaderState::complete;
}

// Reads and checks a journal's header and the checksum of its whole body.
std::error_code read_journal_header(const File& journal, JournalHeader& h, HeaderState& state) {
  std::error_code why;
  const std::uint64_t size = journal.size(why);
  if (why) return why;
  std::vector<std::uint8_t> bytes(kHeaderSize);
  std::size_t got = journal.read_at(0, bytes.data(), kHeaderSize, why);
  if (why) return why;
  if (got == kHeaderSize) {
    // A version 4 header goes on with its set's name.
    const auto& layout = record_at<HeaderLayout>(bytes.data(), 0);
    if (layout.version == kVersion && layout.set_name_size <= kMostSetName &&
        layout.set_name_size > 0) {
      bytes.resize(kHeaderSize + layout.set_name_size);
      got += journal.read_at(kHeaderSize, bytes.data() + kHeaderSize, layout.set_name_size, why);
      if (why) return why;
    }
  }
  state = parse_header(bytes.data(), got, h);
  if (state != HeaderState::complete) return {};
  if (h.body_size > size || h.body_at() > size - h.body_size ||
      h.table_size != size - h.body_at() - h.body_size || h.table_size % 8 != 0) {
    state = HeaderState::damaged;
    return {};
  }
  std::vector<std::uint8_t> buffer(kBufferSize);
  Checksum sum;
  const std::uint64_t body_end = h.body_at() + h.body_size;
  for (std::uint64_t at = h.body_at(); at < body_end;) {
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
  BodyReader body(journal, h.body_at() + h.body_size);
  SavedRecord record;
  std::uint64_t at = h.body_at();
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

// How many units of `block` bytes (aligned in the file) the range [position, position + size)
// reaches.
std::uint64_t blocks_of(std::uint64_t position, std::uint64_t size, std::uint64_t block) {
  return size == 0 ? 0 : (position + size - 1) / block - position / block + 1;
}

// The unit by unit check of check_fit, record after record.
class FitCheck {
 public:
  FitCheck(const File& journal, const JournalHeader& h, const File& file, bool only_new)
      : journal_(journal), h_(h), file_(file), only_new_(only_new), unit_(h.unit()) {}

  std::error_code run() {
    table_.resize(static_cast<std::size_t>(h_.table_size));
    if (auto e = journal_.read_exact(h_.body_at() + h_.body_size, table_.data(), table_.size())) {
      return e;
    }
    saved_.resize(kBufferSize);
    now_.resize(kBufferSize);
    if (auto e = for_each_record(journal_, h_,
                                 [this](const SavedRecord& saved) { return record(saved); })) {
      return e;
    }
    return unit_index_ == units() ? std::error_code() : make_error_code(Fault::damaged_journal);
  }

 private:
  std::uint64_t units() const { return h_.table_size / 8; }

  // One record, in pieces that end on a unit boundary or at its end.
  std::error_code record(const SavedRecord& saved) {
    const ByteRange& range = saved.range;
    if (range.end() < range.position || range.end() > h_.old_size) {
      return make_error_code(Fault::damaged_journal);
    }
    for (std::uint64_t done = 0; done < range.size;) {
      std::uint64_t n = std::min<std::uint64_t>(kBufferSize, range.size - done);
      if (done + n < range.size) {
        n = (range.position + done + n) / unit_ * unit_ - (range.position + done);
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

  // Whether every unit of the piece read at `position` holds its original bytes (saved_) or
  // the new ones its sum names (now_). A unit without a sum is one the change leaves as it is
  // (version 4) or one the commit had not reached (versions 2 and 3): it holds its original.
  bool piece_fits(std::uint64_t position, std::size_t count) {
    for (std::size_t from = 0; from < count; ++unit_index_) {
      const std::uint64_t unit_end = ((position + from) / unit_ + 1) * unit_;
      const auto to = static_cast<std::size_t>(std::min<std::uint64_t>(unit_end - position, count));
      const bool original = std::memcmp(saved_.data() + from, now_.data() + from, to - from) == 0;
      const std::uint64_t sum = unit_index_ < units() ? get64(table_.data() + unit_index_ * 8) : 0;
      const bool fits =
          sum == 0 ? original && (!only_new_ || h_.version == kVersion)
                   : (original && !only_new_) || sum == block_sum(now_.data() + from, to - from);
      if (!fits) return false;
      from = to;
    }
    return true;
  }

  const File& journal_;
  const JournalHeader& h_;
  const File& file_;
  const bool only_new_;
  const std::uint64_t unit_;
  std::vector<std::uint8_t> table_, saved_, now_, scratch_;
  std::uint64_t unit_index_ = 0;  // the table's index of the next unit
};

// Whether `file` is the one the journal was written for: its index on the volume where the
// journal recorded one and the file system keeps it (never the device, which a remount changes).
bool same_file_as_recorded(const JournalHeader& h, const File& file) {
  if (!h.index) return true;
  if (h.version == kVersion) {
    const std::optional<std::uint64_t> index = file.lasting_index();
    return !index || *index == *h.index;
  }
  const std::optional<FileIdentity> identity = file.identity();
  return identity && identity->index == *h.index;
}

// Whether `journal` (its header read and checked) belongs to `file` as it is now: the file the
// journal was written for, a size between the sizes before and after the change, and in every
// record's range, unit by unit, either the original bytes or the new ones whose sum the journal
// holds. With `only_new`, every unit must hold its new bytes and the file the size after the
// change: the file is as the change left it. Fault::journal_mismatch when it does not fit.
std::error_code check_fit(const File& journal, const JournalHeader& h, const File& file,
                          bool only_new) {
  const auto mismatch = make_error_code(Fault::journal_mismatch);
  if (!same_file_as_recorded(h, file)) return mismatch;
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
  unfinished,  // empty, zero-filled, or the kit's header with a journal not whole
  whole,       // a complete journal whose checksums hold
};

// Whether every byte of `file`'s first `size` bytes is zero.
std::error_code all_zero(const File& file, std::uint64_t size, bool& zero) {
  zero = true;
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, size)));
  for (std::uint64_t at = 0; at < size && zero;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
    if (auto e = file.read_exact(at, buffer.data(), n)) return e;
    zero = std::all_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n),
                       [](std::uint8_t b) { return b == 0; });
    at += n;
  }
  return {};
}

// Looks at the file under the temporary name `name`. The file is written only once the journal
// is whole on the disk under its own name (flushed, renamed, its folder flushed), so a journal
// here never stands for a change that began: it is one a run was killed or stopped while writing
// (empty, zero-filled where its size reached the disk and its bytes did not, or torn), or, after a
// crash, a whole one whose rename did not last (or one an earlier version left, which may have
// written the file: it is recovered like any other). A file here that holds other bytes than
// zeros without the kit's header is not the kit's.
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
  } else if (state != HeaderState::foreign) {
    found = Pending::unfinished;
  } else {
    bool zero = false;
    if (auto e = all_zero(pending, size, zero)) return e;
    if (zero) found = Pending::unfinished;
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

// A set's name as a journal's header holds it: its identity, a space, its marker's path.
std::string set_name_of(const JournalSet& set) {
  return set.marker_path.empty() ? std::string() : set.id + " " + set.marker_path;
}

// Whether the journal `h` names `set`. A set of the earlier version (no identity) named none:
// every journal that names no set is taken for its own.
bool names_set(const JournalHeader& h, const JournalSet& set) {
  if (set.id.empty()) return h.set_name.empty();
  return h.set_name == set_name_of(set);
}

// What became of the change set a journal names.
enum class SetFate {
  none,       // the journal names no set
  stood,      // its marker, with the same identity, says it stood: the change is kept
  undecided,  // it did not stand (or its marker is gone): the change is rolled back
};

std::error_code fate_of(const JournalHeader& h, SetFate& fate) {
  fate = SetFate::none;
  if (h.set_name.empty()) return {};
  fate = SetFate::undecided;
  const std::size_t space = h.set_name.find(' ');
  if (space != kSetIdSize) return {};
  const std::string marker_path = h.set_name.substr(space + 1);
  bool present = false;
  if (auto e = find_own_file(marker_path, present); e || !present) return e;
  SetMarker marker;
  if (auto e = read_marker(marker_path, marker)) return e;
  if (marker.state == MarkerState::finishing && marker.id == h.set_name.substr(0, space)) {
    fate = SetFate::stood;
  }
  return {};
}

}  // namespace

std::error_code remove_standing_journal(const std::string& path, const JournalSet& set) {
  // Only under the file's lock: a journal there may be a live run's.
  FileLock lock;
  if (auto e = FileLock::take(path, LockKind::exclusive, lock)) return e;
  for (const std::string& name : {journal_path(path), pending_journal_path(path)}) {
    if (path_kind(name) != PathKind::file) continue;
    File journal;
    JournalHeader h;
    const std::error_code why = open_complete_journal(name, journal, h);
    if (why == Fault::not_a_journal || why == Fault::damaged_journal) continue;  // not the set's
    if (why) return why;
    journal.close();
    if (!names_set(h, set)) continue;  // another run's: recovery's to mend
    if (auto e = remove_file_lasting(name)) return e;
  }
  return {};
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
    found = Recovery::incomplete;
  } else if (pending == Pending::whole && !present) {
    // Its rename did not last (or an earlier version, which wrote the file before, left it): it
    // is recovered under the journal's name like any other (the rename made lasting first, so
    // that a kill during the rollback leaves it there).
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
  SetFate fate = SetFate::none;
  if (auto e = fate_of(h, fate)) return e;
  if (fate == SetFate::stood) {
    // The set's change stands: the file must be as the set left it, and keeps it.
    if (auto e = check_fit(journal, h, file, true)) return e;
    file.close();
    journal.close();
    bool removed = false;
    const std::error_code removal = remove_journal(journal_name, removed);
    if (removed) found = Recovery::set_stood;
    return removal;
  }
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

// Puts the sums of the sectors of `size` new bytes at `position` that lie within `old_size` into
// the journal's table from `table` on, as it stores them.
void put_sector_sums(std::uint64_t position, const std::uint8_t* bytes, std::uint64_t size,
                     std::uint64_t old_size, std::uint8_t* table) {
  const std::uint64_t end = std::min(position + size, old_size);
  for (std::uint64_t at = position; at < end; table += 8) {
    const std::uint64_t to = std::min(end, (at / kSector + 1) * kSector);
    put64(table, block_sum(bytes + (at - position), static_cast<std::size_t>(to - at)));
    at = to;
  }
}

// A journal's records: each range within the old size with the table index of its first
// sector, in order of position.
using Records = std::vector<std::pair<ByteRange, std::uint64_t>>;

// The record that holds the byte at `position`, or none.
const Records::value_type* record_holding(const Records& records, std::uint64_t position) {
  auto it = std::upper_bound(
      records.begin(), records.end(), position,
      [](std::uint64_t p, const Records::value_type& record) { return p < record.first.position; });
  if (it == records.begin() || std::prev(it)->first.end() <= position) return nullptr;
  return &*std::prev(it);
}

// A piece of a commit's new bytes, made for their sums.
struct SummedPiece {
  std::vector<std::uint8_t> bytes;
  bool past_the_last = false;
  bool empty() const { return past_the_last; }
};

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
  // first sector.
  Records records;

  std::string pending_name;    // the journal's name until it is complete
  bool pending = false;        // the journal lies under pending_name, not complete yet
  std::uint64_t table_at = 0;  // where the journal's table goes, past its body

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // A journal never completed goes: the file has not changed.
  ~State() { drop_pending(); }

  // Sets the plan (normalised), the file and the set, and checks the file.
  std::error_code set_up(File& file_to_change, const std::string& path, ChangePlan change_plan,
                         const JournalSet& set);
  // The steps of prepare.
  std::error_code check_file(const std::string& path);
  std::error_code reserve_space();
  std::error_code begin_journal();
  std::error_code end_journal(const NewBytes& new_bytes);
  std::error_code write_body(std::uint64_t& journal_end);
  std::error_code make_table(const NewBytes& source, std::vector<std::uint8_t>& table) const;
  std::error_code put_journal_in_place();
  void drop_pending() {
    if (!pending) return;
    pending = false;
    journal.close();
    // The file has not changed; a journal that cannot be removed is unfinished and is removed
    // by the next run.
    static_cast<void>(remove_file(pending_name));
  }
  // The steps of commit.
  std::vector<ByteRange> pieces() const;
  // The new bytes of `piece` (of pieces()): from the image as it stands, or made in `buffer` by
  // the filler over the bytes the file holds there now (zero past the old end).
  std::error_code new_bytes_of(const NewBytes& source, const ByteRange& piece,
                               std::vector<std::uint8_t>& buffer, const std::uint8_t*& bytes) const;
  std::error_code write_pieces(const NewBytes& source);
  std::error_code write_filled(const NewBytes& source);
  std::error_code write_image(const NewBytes& source);
};

InPlaceChange::InPlaceChange() = default;
InPlaceChange::~InPlaceChange() = default;
InPlaceChange::InPlaceChange(InPlaceChange&&) noexcept = default;
InPlaceChange& InPlaceChange::operator=(InPlaceChange&&) noexcept = default;

bool InPlaceChange::touched() const {
  return state_->touched;
}

InPlaceChange InPlaceChange::prepare(File& file, const std::string& path, ChangePlan plan,
                                     const NewBytes& new_bytes, std::error_code& why) {
  return prepare(file, path, std::move(plan), new_bytes, JournalSet{}, why);
}

// The steps of prepare, each of them below.
InPlaceChange InPlaceChange::prepare(File& file, const std::string& path, ChangePlan plan,
                                     const NewBytes& new_bytes, const JournalSet& set,
                                     std::error_code& why) {
  auto state = std::make_unique<State>();
  if ((why = state->set_up(file, path, std::move(plan), set)) || (why = state->reserve_space()) ||
      (why = state->begin_journal()) || (why = state->end_journal(new_bytes))) {
    return {};
  }
  InPlaceChange change;
  change.state_ = std::move(state);
  return change;
}

InPlaceChange InPlaceChange::start(File& file, const std::string& path, ChangePlan saved,
                                   std::error_code& why) {
  auto state = std::make_unique<State>();
  if ((why = state->set_up(file, path, std::move(saved), JournalSet{})) ||
      (why = state->begin_journal())) {
    return {};
  }
  InPlaceChange change;
  change.state_ = std::move(state);
  return change;
}

namespace {

// `ranges` (normalised, each within one record where it lies inside the old size) grown to the
// whole sectors of their records: every sector of a record the commit writes is then written by
// one piece, whose sums the journal takes.
std::vector<ByteRange> whole_sectors(std::vector<ByteRange> ranges, const Records& records) {
  for (ByteRange& r : ranges) {
    const Records::value_type* holding = record_holding(records, r.position);
    if (holding == nullptr) continue;
    const ByteRange& record = holding->first;
    const std::uint64_t start = std::max(record.position, r.position / kSector * kSector);
    std::uint64_t end = r.end();
    if (end <= record.end()) {
      end = std::min(record.end(), (end + kSector - 1) / kSector * kSector);
    }
    r = {start, end - start};
  }
  return normalise_ranges(std::move(ranges));
}

}  // namespace

// The plan must fit what the journal saves: the same old size, every range within it saved. The
// commit then writes the plan's ranges, grown to whole sectors of the journal's records, and the
// journal keeps the records it has.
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
  if (!same_ranges) plan.ranges = whole_sectors(std::move(plan.ranges), state.records);
  state.plan = std::move(plan);
  // The file as it was when the journal began: nothing of the kit's writes it while the lock is
  // held.
  std::error_code why;
  const std::uint64_t size = state.file->size(why);
  if (why) return fail(why);
  if (size != state.plan.old_size) return fail(make_error_code(Fault::file_changed));
  if ((why = state.reserve_space()) || (why = state.end_journal(new_bytes))) return fail(why);
  return {};
}

// The plan normalised, its new size covering every range; the file checked.
std::error_code InPlaceChange::State::set_up(File& file_to_change, const std::string& path,
                                             ChangePlan change_plan, const JournalSet& set) {
  file = &file_to_change;
  journal_name = journal_path(path);
  pending_name = pending_journal_path(path);
  plan = normalised(std::move(change_plan));
  header.set_name = set_name_of(set);
  if (header.set_name.size() > kMostSetName || set.id.size() != kSetIdSize) {
    if (!header.set_name.empty()) return std::make_error_code(std::errc::invalid_argument);
  }
  return check_file(path);
}

// One writer per file (the caller holds the lock already, or it is taken here); the file as
// planned; no journal there, which would be another run's to mend (the caller recovers first).
std::error_code InPlaceChange::State::check_file(const std::string& path) {
  if (auto e = FileLock::take(path, LockKind::exclusive, lock)) return e;
  std::error_code why;
  const std::uint64_t size = file->size(why);
  if (why) return why;
  if (size != plan.old_size || !file->identity()) return make_error_code(Fault::file_changed);
  header.index = file->lasting_index();
  if (path_kind(journal_name) != PathKind::missing) {
    return std::make_error_code(std::errc::file_exists);
  }
  return {};
}

// Space first: a full disk is found here, before anything has changed. Within the old size only
// a range that reaches a hole needs any (writing over bytes that have their blocks takes none):
// a file without holes costs one look and no call. The growth is reserved in one call, without
// moving the file's end.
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
// flushed at once; then it is renamed into place and the rename made lasting. A kill or power cut
// before that leaves the temporary file (or nothing), the file untouched: the next run deletes
// it when it is unfinished, and rolls back from it (to the bytes the file still has) when whole.
//
// Its beginning: the begun header and the body.
std::error_code InPlaceChange::State::begin_journal() {
  std::error_code why;
  journal = File::create_new(pending_name, why);
  if (!journal && why == std::errc::file_exists && !remove_pending(pending_name)) {
    journal = File::create_new(pending_name, why);
  }
  if (!journal) return why;
  pending = true;
  const auto begun = incomplete_header_bytes(header.set_name.size());
  if (auto e = journal.write_all(0, begun.data(), begun.size())) return e;
  header.old_size = plan.old_size;
  std::uint64_t sectors = 0;
  for (const ByteRange& r : plan.ranges) {
    if (r.position >= plan.old_size) break;
    const ByteRange inside{r.position, std::min(r.end(), plan.old_size) - r.position};
    records.emplace_back(inside, sectors);
    sectors += blocks_of(inside.position, inside.size, kSector);
  }
  header.table_size = sectors * 8;
  table_at = header.body_at();
  // The journal's whole space in one call, as much as its records can take: a full disk stops the
  // run here, before any of it is written, and writing into blocks it has already costs less
  // than finding blocks as it grows. Space its frames did not take lies past its end, and goes
  // with it.
  std::uint64_t journal_size = header.body_at() + header.table_size;
  for (const auto& [range, first_sector] : records) {
    journal_size +=
        kRecordHeaderSize + range.size +
        blocks_of(range.position, range.size, kFrameSize) * (frame_bound(kFrameSize) - kFrameSize);
  }
  if (auto e = journal.reserve(0, journal_size)) return e;
  return write_body(table_at);
}

// Its end: the table of the new bytes' sums, the complete header, flushed in one go; then its
// name, made lasting. Nothing reads this file as a journal before its rename, which comes only
// once the flush has returned; the file is written only once the rename lasts. The header's and
// body's checksums find a journal torn any other way.
std::error_code InPlaceChange::State::end_journal(const NewBytes& new_bytes) {
  header.new_size = plan.new_size;
  if (header.table_size > 0) {
    std::vector<std::uint8_t> table;
    if (auto e = make_table(new_bytes, table)) return e;
    if (auto e = journal.write_all(table_at, table.data(), table.size())) return e;
  }
  const auto bytes = header_bytes(header);
  if (auto e = journal.write_all(0, bytes.data(), bytes.size())) return e;
  if (auto e = journal.sync()) return e;
  if (path_kind(journal_name) != PathKind::missing) {
    return std::make_error_code(std::errc::file_exists);
  }
  return put_journal_in_place();
}

// The sums of every sector the commit writes, made from the new bytes as the commit will make
// them: the filler asked piece by piece over the bytes the file holds now (it is asked again for
// the commit), on two threads where it allows. Sectors the commit does not write keep no sum:
// they must hold their original bytes.
std::error_code InPlaceChange::State::make_table(const NewBytes& source,
                                                 std::vector<std::uint8_t>& table) const {
  table.assign(static_cast<std::size_t>(header.table_size), 0);
  const std::vector<ByteRange> all = pieces();
  const auto sum_piece = [&](std::size_t k, SummedPiece& made) -> std::error_code {
    made.past_the_last = k >= all.size();
    if (made.past_the_last || all[k].position >= plan.old_size) return {};
    const ByteRange& piece = all[k];
    const Records::value_type* record = record_holding(records, piece.position);
    if (record == nullptr) return make_error_code(Fault::file_changed);
    const std::uint8_t* bytes = nullptr;
    if (auto e = new_bytes_of(source, piece, made.bytes, bytes)) return e;
    const std::uint64_t first =
        record->second + piece.position / kSector - record->first.position / kSector;
    put_sector_sums(piece.position, bytes, piece.size, plan.old_size, table.data() + first * 8);
    return {};
  };
  if (source.fill && source.fill_in_parallel) return share_out<SummedPiece>(sum_piece, 2);
  SummedPiece made;
  for (std::size_t k = 0; k < all.size(); ++k) {
    if (auto e = sum_piece(k, made)) return e;
  }
  return {};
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
  header.body_size = journal_end - header.body_at();
  header.body_checksum = sum.value();
  return {};
}

// Closed for the rename (Windows renames no file open without shared deletion), renamed, the
// rename made lasting (the folder flushed) before the file is touched: a power cut that keeps
// some of the file's writes then always finds the journal under its name. Opened again for the
// rollback a failed commit may need.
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
  if (!why) why = sync_folder_of(journal_name);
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

std::error_code InPlaceChange::State::new_bytes_of(const NewBytes& source, const ByteRange& piece,
                                                   std::vector<std::uint8_t>& buffer,
                                                   const std::uint8_t*& bytes) const {
  if (!source.fill) {
    if (piece.end() > source.image.size()) return make_error_code(Fault::file_changed);
    bytes = source.image.data() + piece.position;
    return {};
  }
  buffer.resize(static_cast<std::size_t>(piece.size));
  // The bytes there now: the file's within the old size, zero past it.
  const std::uint64_t inside =
      piece.position < plan.old_size ? std::min(piece.end(), plan.old_size) - piece.position : 0;
  if (auto e = file->read_exact(piece.position, buffer.data(), static_cast<std::size_t>(inside))) {
    return e;
  }
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(inside), buffer.end(), 0);
  bytes = buffer.data();
  return source.fill(piece.position, buffer);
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

// From a filler, run on a second thread (two, where it allows) a piece ahead of the writes.
std::error_code InPlaceChange::State::write_filled(const NewBytes& source) {
  const std::vector<ByteRange> all = pieces();
  const auto fill_piece = [&](std::size_t k, Batch& batch) -> std::error_code {
    batch.size = 0;
    if (k >= all.size()) return {};
    const ByteRange& piece = all[k];
    batch.position = piece.position;
    const std::uint8_t* bytes = nullptr;
    if (auto e = new_bytes_of(source, piece, batch.bytes, bytes)) return e;
    batch.size = static_cast<std::size_t>(piece.size);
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
      touched = true;
      if (!own.writer) own.writer.emplace(*file, HandOver::each_write);
      return (*own.writer)(own.piece);
    };
    return share_out<OwnPiece>(fill_and_write, 2);
  }
  BatchWriter write(*file);
  const auto write_batch = [&](const Batch& batch) -> std::error_code {
    touched = true;
    return write(batch);
  };
  return run_ahead<Batch>(fill_piece, write_batch);
}

// From the whole new image, piece by piece.
std::error_code InPlaceChange::State::write_image(const NewBytes& source) {
  BatchWriter write(*file);
  for (const ByteRange& piece : pieces()) {
    if (piece.end() > source.image.size()) return make_error_code(Fault::file_changed);
    touched = true;
    if (auto e = write.write(piece.position, source.image.data() + piece.position,
                             static_cast<std::size_t>(piece.size))) {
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
  // An undo file is no change set's journal: the set's identity goes (its length stays, so that
  // the body stays where it is), and whatever becomes of the set, the file it undoes is applied
  // as an interrupted run's would be.
  std::string& set_name = state.header.set_name;
  std::fill(set_name.begin(),
            set_name.begin() + static_cast<std::ptrdiff_t>(std::min(set_name.size(), kSetIdSize)),
            '0');
  const auto bytes = header_bytes(state.header);
  if (auto e = state.journal.write_all(0, bytes.data(), bytes.size())) return e;
  // Kept for long: the space reserved for frames that came out smaller is given back.
  if (auto e = state.journal.set_size(state.header.body_at() + state.header.body_size +
                                      state.header.table_size)) {
    return e;
  }
  if (auto e = state.journal.sync()) return e;
  if (auto e = state.journal.close_checked()) return e;
  return rename_replacing(state.journal_name, undo_path);
}

std::error_code read_undo(const std::string& undo_path, UndoInfo& info) {
  File undo;
  JournalHeader h;
  if (auto e = open_complete_journal(undo_path, undo, h)) return e;
  info.old_size = h.old_size;
  info.new_size = h.new_size;
  info.after_digest = h.after_digest;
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

}  // namespace kit
