// The change: a plan's ranges prepared (space reserved, the journal written, flushed and named),
// committed with checked writes from a filler or a whole image, and finished (the journal deleted
// or kept as an undo file). The journal's format is in journal_format.cpp, recovery in
// recovery.cpp, the locks in file_lock.cpp.
#include "common/engine/engine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/engine/checksum.h"
#include "common/engine/journal_format.h"
#include "common/engine/saved_frames.h"
#include "common/util/run_ahead.h"

namespace kit {

using namespace journal;  // NOLINT(google-build-using-namespace): the engine's own parts

namespace {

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

namespace {

// `plan` with its ranges normalised and its new size covering every range.
ChangePlan normalised(ChangePlan plan) {
  plan.ranges = normalise_ranges(std::move(plan.ranges));
  plan.new_size = std::max(plan.new_size, plan.old_size);
  for (const ByteRange& r : plan.ranges) plan.new_size = std::max(plan.new_size, r.end());
  return plan;
}

}  // namespace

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

// Runs of the plan's pieces within the old size that the journal saves together: each run's
// pieces, of kBufferSize bytes at most in all, as [first, end) of the list of pieces.
std::vector<std::pair<std::size_t, std::size_t>> saved_runs(const std::vector<ByteRange>& pieces,
                                                            std::uint64_t old_size) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::uint64_t run_bytes = 0;
  for (std::size_t k = 0; k < pieces.size() && pieces[k].position < old_size; ++k) {
    if (runs.empty() || run_bytes + pieces[k].size > kBufferSize) {
      runs.emplace_back(k, k);
      run_bytes = 0;
    }
    ++runs.back().second;
    run_bytes += pieces[k].size;
  }
  return runs;
}

// A run of pieces as the journal saves it: the original bytes of its pieces, read once, stored in
// frames for the body, then turned into their new bytes for the table's sums.
struct SavedRun {
  std::vector<std::uint8_t> bytes;  // its pieces one after another: original, then new bytes
  std::vector<std::uint8_t> body;   // its part of the body: record heads and frames
  std::size_t body_size = 0;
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

  std::string pending_name;  // the journal's name until it is complete
  bool pending = false;      // the journal lies under pending_name, not complete yet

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
  std::error_code save_run(const NewBytes& source, const std::vector<ByteRange>& all,
                           std::pair<std::size_t, std::size_t> run, SavedRun& saved,
                           std::vector<std::uint8_t>& table) const;
  std::error_code write_body_and_table(const NewBytes& source);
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
// Its beginning: the begun header and its records.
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
  return {};
}

// Its end: the body and the table of the new bytes' sums, the complete header, flushed in one go;
// then its name, made lasting. Nothing reads this file as a journal before its rename, which
// comes only once the flush has returned; the file is written only once the rename lasts. The
// header's and body's checksums find a journal torn any other way.
std::error_code InPlaceChange::State::end_journal(const NewBytes& new_bytes) {
  header.new_size = plan.new_size;
  if (auto e = write_body_and_table(new_bytes)) return e;
  const auto bytes = header_bytes(header);
  if (auto e = journal.write_all(0, bytes.data(), bytes.size())) return e;
  if (auto e = journal.sync()) return e;
  if (path_kind(journal_name) != PathKind::missing) {
    return std::make_error_code(std::errc::file_exists);
  }
  return put_journal_in_place();
}

// Saves one run of pieces: each piece's original bytes within the old size read once, stored in
// frames behind its record's head where the record begins, then made its new bytes (by the
// filler over those bytes, zero past the old end, or from the image) and summed sector by sector
// into the table. Sectors the commit does not write keep no sum: they must hold their original
// bytes.
std::error_code InPlaceChange::State::save_run(const NewBytes& source,
                                               const std::vector<ByteRange>& all,
                                               std::pair<std::size_t, std::size_t> run,
                                               SavedRun& saved,
                                               std::vector<std::uint8_t>& table) const {
  std::uint64_t run_bytes = 0;
  std::uint64_t body_bound = 0;
  for (std::size_t k = run.first; k < run.second; ++k) {
    run_bytes += all[k].size;
    body_bound +=
        kRecordHeaderSize + all[k].size + blocks_of(all[k].position, all[k].size, kFrameSize);
  }
  saved.bytes.resize(static_cast<std::size_t>(run_bytes));
  saved.body.resize(static_cast<std::size_t>(body_bound));
  std::size_t used = 0;
  std::uint8_t* bytes = saved.bytes.data();
  for (std::size_t k = run.first; k < run.second; bytes += all[k].size, ++k) {
    const ByteRange& piece = all[k];
    const Records::value_type* record = record_holding(records, piece.position);
    if (record == nullptr) return make_error_code(Fault::file_changed);
    if (piece.position == record->first.position) {
      put64(saved.body.data() + used, record->first.position);
      put64(saved.body.data() + used + 8, record->first.size);
      used += kRecordHeaderSize;
    }
    const std::uint64_t inside = std::min(piece.end(), plan.old_size) - piece.position;
    if (auto e = file->read_exact(piece.position, bytes, static_cast<std::size_t>(inside))) {
      return e;
    }
    for (std::uint64_t p = piece.position; p < piece.position + inside;) {
      const std::uint64_t frame_to = frame_end(p, piece.position + inside);
      used += pack_frame(p, bytes + (p - piece.position), static_cast<std::size_t>(frame_to - p),
                         saved.body.data() + used);
      p = frame_to;
    }
    const std::uint8_t* new_bytes = bytes;
    if (source.fill) {
      std::fill(bytes + inside, bytes + piece.size, 0);
      if (auto e = source.fill(piece.position, {bytes, static_cast<std::size_t>(piece.size)})) {
        return e;
      }
    } else {
      if (piece.end() > source.image.size()) return make_error_code(Fault::file_changed);
      new_bytes = source.image.data() + piece.position;
    }
    const std::uint64_t first =
        record->second + piece.position / kSector - record->first.position / kSector;
    put_sector_sums(piece.position, new_bytes, piece.size, plan.old_size, table.data() + first * 8);
  }
  saved.body_size = used;
  return {};
}

// The body (for each range within the old size a record: position, size, then its original
// bytes in frames) and the table, from one reading of the original bytes: runs of pieces are
// saved on two threads (one where the filler must not run on two at once), ahead of this one,
// which writes their part of the body in order. The filler is asked for each piece here, and
// again by the commit.
std::error_code InPlaceChange::State::write_body_and_table(const NewBytes& source) {
  std::vector<std::uint8_t> table(static_cast<std::size_t>(header.table_size), 0);
  const std::vector<ByteRange> all = pieces();
  const std::vector<std::pair<std::size_t, std::size_t>> runs = saved_runs(all, plan.old_size);
  const auto save = [&](std::size_t k, SavedRun& saved) -> std::error_code {
    saved.past_the_last = k >= runs.size();
    if (saved.past_the_last) return {};
    return save_run(source, all, runs[k], saved, table);
  };
  Checksum sum;
  std::uint64_t journal_end = header.body_at();
  BatchWriter write_journal(journal);
  const auto write = [&](const SavedRun& saved) -> std::error_code {
    if (auto e = write_journal.write(journal_end, saved.body.data(), saved.body_size)) return e;
    sum.update(saved.body.data(), saved.body_size);
    journal_end += saved.body_size;
    return {};
  };
  const std::size_t savers = source.fill_in_parallel ? 2 : 1;
  if (auto e = run_ahead<SavedRun>(save, write, savers)) return e;
  header.record_count = records.size();
  header.body_size = journal_end - header.body_at();
  header.body_checksum = sum.value();
  return journal.write_all(journal_end, table.data(), table.size());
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
  if (auto e = state.journal.sync()) return e;
  if (auto e = state.journal.close_checked()) return e;
  return rename_replacing(state.journal_name, undo_path);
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
