// The journal's layout and its reading: the header, the records of original bytes in frames, the
// table of the new bytes' sums, and the check that a journal fits the file beside it.
#include "common/engine/journal_format.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "common/engine/saved_frames.h"

namespace kit::journal {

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
    // Read out before the buffer grows: the layout lies in it.
    const auto& layout = record_at<HeaderLayout>(bytes.data(), 0);
    const std::uint32_t version = layout.version;
    const std::uint32_t name_size = layout.set_name_size;
    if (version == kVersion && name_size <= kMostSetName && name_size > 0) {
      bytes.resize(kHeaderSize + name_size);
      got += journal.read_at(kHeaderSize, bytes.data() + kHeaderSize, name_size, why);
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

}  // namespace kit::journal

namespace kit {

std::error_code undo_plan(const std::string& undo_path, UndoPlan& out) {
  using namespace journal;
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

}  // namespace kit
