// patchkit project apply [DIR] [--dry-run]: brings every file of the project to "original + the
// current translations", all or nothing, from whatever an earlier apply left: no undo first.
// Every target must be the original the project was made for, or what the last apply made of
// it. Each is planned over its original image (the file with the original bytes the project
// keeps in .patchkit/ put back), by the inserters' own planners; the project then keeps the
// original bytes of any range it comes to change for the first time, and one change set writes,
// in every target, only the bytes that differ from what it holds. Nothing is left in the
// application's folder; what each target became is recorded (translated_sha256).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "brimfold/font_insert.h"
#include "common/engine/change_report.h"
#include "common/engine/change_set.h"
#include "common/platform/platform.h"
#include "common/platform/sha256.h"
#include "common/util/file_bytes.h"
#include "common/util/numbers.h"
#include "patchkit/commands/commands.h"
#include "patchkit/commands/picture_files.h"
#include "patchkit/commands/project_apply.h"
#include "patchkit/commands/project_scan.h"
#include "patchkit/commands/table_report.h"
#include "patchkit/project/front.h"
#include "patchkit/project/merged_change.h"
#include "patchkit/project/progress.h"
#include "patchkit/project/project_originals.h"
#include "patchkit/project/project_paths.h"
#include "patchkit/project/project_pictures.h"
#include "patchkit/project/project_strings.h"
#include "sorvane/string_plan.h"
#include "sorvane/table_check.h"
#include "sorvane/text_encoding.h"
#include "texinsert/file_visit.h"
#include "texinsert/insertion_plan.h"
#include "texinsert/ordered_work.h"
#include "texinsert/texture_record.h"

namespace patchkit {
namespace {

// A target and every step's change to it, in step order.
struct Target {
  const TargetRecord* record = nullptr;
  TargetNow now;
  std::string path;    // absolute, for the file calls and the change set
  kit::Target handle;  // locked exclusive (shared for a dry run) from its examination on
  kit::File& file() { return handle.file(); }
  Originals originals;
  std::error_code originals_why;  // why the store of `originals` could not be read, if it could not
  bool original = false;          // the file is the version recorded, as the project found it
  std::vector<std::unique_ptr<WorkingImage>> images;  // the private images planned over
  std::vector<StepChange> changes;
};

// What a string plan needs to stay alive until the commit: the table's bytes, the table read
// from them, and the plan.
struct StringsWork {
  kit::FileBytes bytes;
  sorvane::StrictTable table;
  sorvane::StringInsertion insertion;
};

// A strings step's table as read before its target is examined: the problem that stops the run,
// or the table (and, of a PO file, what else it holds and its counts).
struct TableRead {
  std::string problem;
  std::unique_ptr<StringsWork> work = std::make_unique<StringsWork>();
  PoStrings po;
  std::array<std::uint64_t, 4> counts{};  // translated, untranslated, fuzzy, refused entries
};

// What a run reads while the targets are summed, on threads of their own: the tables of the
// strings steps (a PO file of a million entries is seconds of one thread) and the texture files
// the project wrote (thousands of files). Joined before any of it is used.
struct ReadAhead {
  std::vector<TableRead> tables;
  std::exception_ptr tables_failed;
  std::error_code sums_why;  // why the list of the texture files' digests cannot be read
  std::jthread tables_thread;
  std::jthread sums_thread;
};

// Whether every byte of `ranges` (normalised) lies in the kept ranges of `originals`, or past
// the original size (where the file grows and there is nothing to keep).
bool kept_already(const Originals& originals, const std::vector<kit::ByteRange>& ranges) {
  for (const kit::ByteRange& r : ranges) {
    if (r.position >= originals.size) continue;
    if (!originals.keeps(r.position, std::min(r.end(), originals.size) - r.position)) return false;
  }
  return true;
}

// How many of `ranges` hold other bytes in the new ones `planned` gives than in the file now:
// what a run writes of them (the rest an earlier apply left in place).
std::error_code count_differing(const kit::File& file, const kit::PieceFiller& planned,
                                const std::vector<kit::ByteRange>& ranges, std::uint64_t& count) {
  count = 0;
  std::error_code why;
  const std::uint64_t size = file.size(why);
  if (why) return why;
  std::vector<std::uint8_t> now;
  std::vector<std::uint8_t> made;
  for (const kit::ByteRange& r : ranges) {
    if (r.end() > size) {
      ++count;
      continue;
    }
    now.resize(static_cast<std::size_t>(r.size));
    made.resize(now.size());
    if ((why = file.read_exact(r.position, now.data(), now.size()))) return why;
    if ((why = planned(r.position, made))) return why;
    if (now != made) ++count;
  }
  return {};
}

// A texture's new bytes that a pack takes again from its DDS file as it walks the target, rather
// than holding every changed texture's pages from the plan on: where they go, the file, and
// their digest as the plan read them.
struct TakenAgain {
  kit::ByteRange range;
  std::string path;
  kit::Sha256Digest digest{};
  bool taken = true;  // false: its bytes went back into the image, which holds them
  // Whether they differ from the target's bytes there, as the plan read them: 1 or 0, or -1
  // where that is not known.
  int differs = -1;
};

// How many of `inserted`, the ranges a texture plan wrote, hold other bytes in `planned` than in
// the file now (count_differing), with what the plan learnt of those in `taken`: a range of a
// texture taken again that no other range overlaps differs as it did when it was read.
std::error_code count_inserted(const kit::File& file, const kit::PieceFiller& planned,
                               const std::vector<kit::ByteRange>& inserted,
                               const std::vector<TakenAgain>& taken, std::uint64_t& count) {
  std::map<std::uint64_t, const TakenAgain*> known;
  for (const TakenAgain& t : taken) {
    if (t.taken && t.differs >= 0) known.emplace(t.range.position, &t);
  }
  std::vector<kit::ByteRange> sorted = inserted;
  std::sort(sorted.begin(), sorted.end(), [](const kit::ByteRange& a, const kit::ByteRange& b) {
    return a.position < b.position;
  });
  std::vector<kit::ByteRange> rest;
  std::uint64_t known_count = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const kit::ByteRange& r = sorted[i];
    const bool alone = (i == 0 || sorted[i - 1].end() <= r.position) &&
                       (i + 1 == sorted.size() || r.end() <= sorted[i + 1].position);
    const auto found = known.find(r.position);
    if (alone && found != known.end() && found->second->range.size == r.size) {
      known_count += static_cast<std::uint64_t>(found->second->differs);
    } else {
      rest.push_back(r);
    }
  }
  if (auto why = count_differing(file, planned, rest, count)) return why;
  count += known_count;
  return {};
}

// Where a texture plan writes the textures it inserts.
std::vector<kit::ByteRange> inserted_ranges(const texinsert::InsertionPlan& plan) {
  std::vector<kit::ByteRange> inserted;
  for (const texinsert::PlannedRecord& r : plan.records) {
    if (r.inserted) inserted.push_back({r.record.data_offset, r.record.data_size});
  }
  return inserted;
}

// Reads the texture's bytes again from its DDS file into `into`: Fault::file_changed when they
// are no longer those the plan read.
std::error_code read_again(const TakenAgain& t, std::span<std::uint8_t> into) {
  std::error_code why;
  const kit::File file = kit::File::open(t.path, kit::FileAccess::read, why);
  if (!file) return why;
  if ((why = file.read_exact(texinsert::kDdsHeaderSize, into.data(), into.size()))) return why;
  kit::Sha256 hash;
  hash.update(into);
  if (hash.finish() != t.digest || hash.failed()) return make_error_code(kit::Fault::file_changed);
  return {};
}

// Whether `bytes`, the bytes [from, from + bytes.size()) of a file of `size` bytes, hold a texture
// record at a position in [from, to): one that passes every record rule.
bool record_among(std::span<const std::uint8_t> bytes, std::uint64_t from, std::uint64_t to,
                  std::uint64_t size) {
  // Positions within `bytes`; a record needs the scan's tail of bytes after it.
  const std::uint64_t end =
      std::min({to, texinsert::scan_end(size), from + texinsert::scan_end(bytes.size())});
  if (from >= end) return false;
  texinsert::MagicSearch search = texinsert::magic_search_from(bytes.data(), 0, end - from);
  return texinsert::next_texture_record(search) < search.end;
}

// The project's pixel source for a pack's plan: a DDS file's bytes, once read into the image and
// summed, leave it at once, to be taken again from the file when the target is walked. The scan
// over the image then finds what it would have found over them: bytes leave it only where no
// record lies over them, whether the scan reads them or what their pages read once let go, and
// those taken again go back into it before anything is written within a record's reach of
// them. A picture encoded is kept, as WritesKept keeps it.
class TakenAgainSource : public texinsert::PixelSource {
 public:
  // `file_is_image`: the image holds the file's bytes wherever this plan has not written.
  TakenAgainSource(ProjectPictures& source, kit::PassedPages& pages, kit::FileView& view,
                   const kit::File& file, bool file_is_image, const std::string& folder,
                   std::vector<TakenAgain>& taken)
      : source_(source),
        pages_(pages),
        view_(view),
        file_(file),
        file_is_image_(file_is_image),
        folder_(folder),
        taken_(taken) {}
  bool find(const texinsert::TextureRecord& record, const std::string& dds_path) override {
    path_ = dds_path;
    return source_.find(record, dds_path);
  }
  std::string refusal(const texinsert::TextureRecord& record) override {
    return source_.refusal(record);
  }
  // Every texture taken again summed: after the plan, before its entries are used.
  std::string finish() {
    while (summed_ < taken_.size()) {
      if (auto problem = take_sum(); !problem.empty()) return problem;
    }
    return {};
  }
  std::string read(const texinsert::TextureRecord& record, std::span<std::uint8_t> into) override {
    const kit::ByteRange range{static_cast<std::uint64_t>(into.data() - view_.data()), into.size()};
    if (auto problem = put_back_near(range); !problem.empty()) return problem;
    if (!source_.from_dds()) {
      keep(range);
      return source_.read(record, into);
    }
    if (auto problem = source_.read(record, into); !problem.empty()) return problem;
    std::vector<std::uint8_t> around;
    std::uint64_t from = 0;
    if (!around_range(range, around, from)) {
      keep(range);
      return {};
    }
    const auto head = static_cast<std::ptrdiff_t>(range.position - from);
    std::copy(into.begin(), into.end(), around.begin() + head);
    if (record_among(around, from, range.end(), view_.size())) {
      keep(range);
      return {};
    }
    if (auto problem = sum_later(range, into); !problem.empty()) return problem;
    TakenAgain t{range, kit::native_path(join_path(folder_, path_))};
    // Its whole pages leave (the others hold other bytes too), in blocks of any page size.
    constexpr std::uint64_t kBlock = std::uint64_t{64} << 10;
    const std::uint64_t first = (range.position + kBlock - 1) / kBlock * kBlock;
    const std::uint64_t last = range.end() / kBlock * kBlock;
    if (first < last) view_.trim(first, last - first);
    taken_.push_back(std::move(t));
    by_position_.emplace(range.position, taken_.size() - 1);
    largest_taken_ = std::max(largest_taken_, range.size);
    // The scan reads what the pages read now: where that makes a record, the bytes go back.
    std::copy(into.begin(), into.end(), around.begin() + head);
    if (record_among(around, from, range.end(), view_.size())) return put_back(taken_.size() - 1);
    return {};
  }

 private:
  // A record read at p reads the bytes p to p + kScanTail - 1.
  static constexpr std::uint64_t kReach = texinsert::kScanTail - 1;

  void keep(const kit::ByteRange& range) {
    pages_.wrote(range.position, range.size);
    kept_.emplace(range.position, range.end());
    largest_kept_ = std::max(largest_kept_, range.size);
  }

  // The bytes a record over `range` may read, from `from` on, with the image's bytes around the
  // range (its own left for the caller). False when they cannot be had.
  bool around_range(const kit::ByteRange& range, std::vector<std::uint8_t>& around,
                    std::uint64_t& from) {
    from = range.position >= kReach ? range.position - kReach : 0;
    const std::uint64_t to = std::min(view_.size(), range.end() + kReach);
    around.resize(static_cast<std::size_t>(to - from));
    const auto head = static_cast<std::size_t>(range.position - from);
    const auto tail = static_cast<std::size_t>(to - range.end());
    return neighbours(from, {around.data(), head}) &&
           neighbours(range.end(), {around.data() + around.size() - tail, tail});
  }

  // The bytes the image holds at [position, position + into.size()), beside a range being
  // written: from the file where the image is the file's there, so that no page of the image is
  // brought in for them. False when they cannot be had.
  bool neighbours(std::uint64_t position, std::span<std::uint8_t> into) {
    if (into.empty()) return true;
    const std::uint64_t end = position + into.size();
    if (!file_is_image_) {
      std::copy(view_.data() + position, view_.data() + end, into.begin());
      return true;
    }
    if (file_.read_exact(position, into.data(), into.size())) return false;
    auto it = kept_.lower_bound(end);
    while (it != kept_.begin()) {
      --it;
      if (it->first + largest_kept_ <= position) break;
      const std::uint64_t from = std::max(position, it->first);
      const std::uint64_t to = std::min(end, it->second);
      if (from < to) {
        std::copy(view_.data() + from, view_.data() + to,
                  into.begin() + static_cast<std::ptrdiff_t>(from - position));
      }
    }
    return true;
  }

  // What a thread of the plan's own learns of a texture's new bytes as the plan goes on: their
  // digest, and whether they differ from the target's bytes there.
  struct Summed {
    kit::Sha256Digest digest{};
    bool failed = true;
    int differs = -1;  // 1 or 0, or -1 where the target cannot be read
  };
  // Bytes of texture being summed at most, beyond the one last handed in.
  static constexpr std::uint64_t kSummingBytes = std::uint64_t{16} << 20;

  // Hands a copy of `bytes`, the new bytes of the texture about to be taken again at `range`, to
  // the summing thread; its sum goes to the entry pushed next.
  std::string sum_later(const kit::ByteRange& range, std::span<const std::uint8_t> bytes) {
    while (summing_bytes_ > kSummingBytes) {
      if (auto problem = take_sum(); !problem.empty()) return problem;
    }
    auto copy = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
    summing_bytes_ += range.size;
    // The thread starts with the first texture taken again: a plan that takes none has none.
    if (!sums_) sums_.emplace(1);
    sums_->submit([copy, range, &file = file_] {
      Summed s;
      kit::Sha256 hash;
      hash.update(*copy);
      s.digest = hash.finish();
      s.failed = hash.failed();
      try {
        std::vector<std::uint8_t> now(copy->size());
        if (!file.read_exact(range.position, now.data(), now.size())) s.differs = now != *copy;
      } catch (const std::bad_alloc&) {
        // Not known then: the count of the textures that differ reads them again.
      }
      return s;
    });
    return {};
  }
  // The oldest sum not yet taken, into its entry (every sum handed in has its entry by then).
  std::string take_sum() {
    const Summed s = sums_->take();
    TakenAgain& t = taken_[summed_++];
    summing_bytes_ -= t.range.size;
    if (s.failed) return t.path + ": the system's SHA-256 failed";
    t.digest = s.digest;
    t.differs = s.differs;
    return {};
  }

  // The bytes taken again of entry `i` back into the image, kept there.
  std::string put_back(std::size_t i) {
    while (summed_ <= i) {
      if (auto problem = take_sum(); !problem.empty()) return problem;
    }
    TakenAgain& t = taken_[i];
    const std::span<std::uint8_t> into{view_.data() + t.range.position,
                                       static_cast<std::size_t>(t.range.size)};
    if (auto why = read_again(t, into)) return kit::io_failure_text(t.path, why);
    keep(t.range);
    t.taken = false;
    by_position_.erase(t.range.position);
    return {};
  }
  // Every texture taken again within a record's reach of `range`, back into the image.
  std::string put_back_near(const kit::ByteRange& range) {
    const std::uint64_t from = range.position >= kReach ? range.position - kReach : 0;
    const std::uint64_t to = range.end() + kReach;
    auto it = by_position_.lower_bound(to);
    std::vector<std::size_t> near;
    while (it != by_position_.begin()) {
      --it;
      if (it->first + largest_taken_ <= from) break;
      if (taken_[it->second].range.end() > from) near.push_back(it->second);
    }
    std::sort(near.begin(), near.end());
    for (const std::size_t i : near) {
      if (auto problem = put_back(i); !problem.empty()) return problem;
    }
    return {};
  }

  ProjectPictures& source_;
  kit::PassedPages& pages_;
  kit::FileView& view_;
  const kit::File& file_;
  const bool file_is_image_;
  const std::string& folder_;
  std::vector<TakenAgain>& taken_;
  std::map<std::uint64_t, std::size_t> by_position_;  // the entries taken, by position
  std::uint64_t largest_taken_ = 0;
  std::multimap<std::uint64_t, std::uint64_t> kept_;  // written and kept: begin, end
  std::uint64_t largest_kept_ = 0;
  std::string path_;
  std::size_t summed_ = 0;           // entries of `taken_` whose sums are in
  std::uint64_t summing_bytes_ = 0;  // the bytes of the sums handed in and not taken
  // Last: its thread finishes what it was handed before anything it reads goes.
  std::optional<texinsert::OrderedWork<Summed>> sums_;
};

// The new bytes of a plan over `image` whose textures in `taken` are taken again from their DDS
// files: the image's bytes, with each of those over them in the plan's order.
kit::PieceFiller taken_again_filler(std::span<const std::uint8_t> image,
                                    std::vector<TakenAgain> all) {
  struct State {
    std::vector<TakenAgain> taken;         // in the plan's order
    std::vector<std::size_t> by_position;  // indexes into `taken`, by range position
    std::uint64_t largest = 0;
    // The texture read last, kept for the next piece, which it often reaches into too.
    std::mutex lock;
    std::size_t last = SIZE_MAX;
    std::vector<std::uint8_t> bytes;
  };
  auto state = std::make_shared<State>();
  for (TakenAgain& t : all) {
    if (t.taken) state->taken.push_back(std::move(t));
  }
  for (std::size_t i = 0; i < state->taken.size(); ++i) {
    state->by_position.push_back(i);
    state->largest = std::max(state->largest, state->taken[i].range.size);
  }
  std::stable_sort(state->by_position.begin(), state->by_position.end(),
                   [&s = *state](std::size_t a, std::size_t b) {
                     return s.taken[a].range.position < s.taken[b].range.position;
                   });
  return [image, state](std::uint64_t position, std::span<std::uint8_t> into) -> std::error_code {
    if (position > image.size() || into.size() > image.size() - position) {
      return make_error_code(kit::Fault::file_changed);
    }
    std::memcpy(into.data(), image.data() + position, into.size());
    const std::uint64_t end = position + into.size();
    // The textures that reach into [position, end), in the plan's order.
    const std::vector<std::size_t>& order = state->by_position;
    auto it = std::lower_bound(
        order.begin(), order.end(), end,
        [&](std::size_t i, std::uint64_t p) { return state->taken[i].range.position < p; });
    std::vector<std::size_t> reaching;
    while (it != order.begin()) {
      const TakenAgain& t = state->taken[*--it];
      if (t.range.position + state->largest <= position) break;
      if (t.range.end() > position) reaching.push_back(*it);
    }
    std::sort(reaching.begin(), reaching.end());
    const std::lock_guard hold(state->lock);
    std::vector<std::uint8_t>& bytes = state->bytes;
    for (const std::size_t i : reaching) {
      const TakenAgain& t = state->taken[i];
      if (state->last != i) {
        state->last = SIZE_MAX;
        bytes.resize(static_cast<std::size_t>(t.range.size));
        if (auto why = read_again(t, bytes)) return why;
        state->last = i;
      }
      const std::uint64_t from = std::max(position, t.range.position);
      const std::uint64_t to = std::min(end, t.range.end());
      std::memcpy(into.data() + (from - position), bytes.data() + (from - t.range.position),
                  static_cast<std::size_t>(to - from));
    }
    return {};
  };
}

// Reads the PO file `table` (named `name`) into `po` a piece at a time: a PO file's entries are
// copied out of its text as they are read, and its text (hundreds of MB for a million entries)
// is never held whole. The problem that stops the run, or nothing.
std::string read_po(const std::string& name, const kit::File& table, PoStrings& po) {
  std::error_code why;
  const std::uint64_t size = table.size(why);
  if (why) return name + ": cannot read: " + kit::describe(why);
  std::vector<char> piece(static_cast<std::size_t>(std::min(kit::kPieceSize, size)));
  std::uint64_t at = 0;
  const auto next = [&]() -> std::string_view {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
    if (n == 0 || why) return {};
    const std::size_t read = table.read_at(at, piece.data(), n, why);
    if (!why && read != n) why = make_error_code(kit::Fault::file_changed);
    if (why) return {};
    at += n;
    return {piece.data(), n};
  };
  const std::string_view first = next();
  if (why) return name + ": cannot read: " + kit::describe(why);
  if (sorvane::looks_like_utf16(first)) return utf16_table_line(name);
  bool first_given = false;
  po = read_strings_po([&]() {
    if (first_given) return next();
    first_given = true;
    return first;
  });
  if (why) return name + ": cannot read: " + kit::describe(why);
  return {};
}

// The new bytes of a texture plan over `image` (those of the textures in `taken` taken again
// from their files), and how many of the textures `inserted` differ from the file now.
std::error_code texture_bytes(const kit::File& file, std::span<const std::uint8_t> image,
                              const std::vector<TakenAgain>& taken,
                              const std::vector<kit::ByteRange>& inserted, kit::NewBytes& planned,
                              std::uint64_t& written) {
  const bool again_used =
      std::any_of(taken.begin(), taken.end(), [](const TakenAgain& t) { return t.taken; });
  planned =
      again_used ? kit::NewBytes(taken_again_filler(image, taken)) : texinsert::image_bytes(image);
  return count_inserted(file, planned.as_filler(), inserted, taken, written);
}

class Apply {
 public:
  Apply(const OpenedProject& opened, const ProjectApplyOptions& options,
        std::string_view command = "project apply")
      : opened_(opened),
        options_(options),
        command_(command),
        progress_(kit::stdout_is_terminal()) {}

  int run();
  // Plans every step and hands each target's translation to `use`; writes nothing.
  int translate(const std::function<std::string(const TargetTranslation&)>& use);

 private:
  int refuse(const std::string& message) { return report_failure(command_, message); }
  // The change set failed (`why`): says so, and what became of the targets.
  int refuse_set(const std::string& why, bool every_target_back) {
    report_failure(command_, why);
    return refuse(every_target_back ? "every target is as it was; nothing written"
                                    : "not every target could be given back yet: the next "
                                      "patchkit project apply or undo does it first");
  }
  void step_line(const std::string& line) {
    if (progress_) kit::console_print("%s\n", line.c_str());
    report_.push_back(line);
  }
  Target* target_of(const std::string& relative);
  static bool is_original(const Target& target) {
    return target.now.size == target.record->size && target.now.sha256 == target.record->sha256;
  }
  void read_store(Target& target, const std::string& relative);
  std::string read_kept_originals(Target& target);
  WorkingImage* image_of(Target& target, std::string& problem);
  std::string read_strings(const StringsEntry& step, StringsWork& work, PoStrings& po,
                           std::array<std::uint64_t, 4>& counts) const;
  void read_ahead(ReadAhead& ahead);
  std::string check_targets();
  std::string plan_steps(std::uint32_t scripts, ReadAhead& ahead);
  int plan_all();
  std::string translation_of(Target& target, StepChange& merged,
                             std::vector<kit::ByteRange>& planned, bool put_back = true);
  std::string changes_to_write(std::vector<std::pair<Target*, StepChange>>& changed,
                               std::uint64_t& differing);
  void show_report() const;
  std::string plan_strings(const StringsEntry& step, std::uint32_t scripts, TableRead& read);
  std::string review_strings(const StringsEntry& step, std::uint32_t scripts, Target& target,
                             StringsWork& work, const PoStrings& po, sorvane::TableReview& review);
  std::string strings_line(const StringsEntry& step, const sorvane::TableReview& review,
                           const sorvane::PlanSummary& s);
  std::string inserted_counts(std::uint64_t written, std::uint64_t planned,
                              const std::string& things) const;
  std::string plan_textures(const TexturesEntry& step);
  std::string plan_fonts(const FontsEntry& step);
  int write(std::vector<std::pair<Target*, StepChange>>& changed);

  const OpenedProject& opened_;
  const ProjectApplyOptions& options_;
  const std::string command_;
  const bool progress_;
  std::vector<std::unique_ptr<Target>> targets_;
  std::vector<std::unique_ptr<StringsWork>> strings_;
  std::vector<std::string> report_;  // a line per step, shown at the end when not shown already
  std::size_t warnings_ = 0;
  // The last PO file read: translated, untranslated, fuzzy and refused entries.
  std::array<std::uint64_t, 4> po_counts_{};
  std::vector<const Target*> store_;  // targets whose kept original bytes grew this run
  TextureEdits texture_edits_;        // what became of the texture files the project wrote
  // A pack: nothing is written, and the textures' new bytes are taken again from their files
  // when they are used.
  bool packing_ = false;
};

Target* Apply::target_of(const std::string& relative) {
  for (auto& target : targets_) {
    if (target->record->path == relative) return target.get();
  }
  return nullptr;
}

// Reads the store of the original bytes the project keeps of the target `relative`.
void Apply::read_store(Target& target, const std::string& relative) {
  try {
    target.originals_why =
        read_originals(join_path(opened_.folder, originals_path(relative)), target.originals);
  } catch (const std::bad_alloc&) {
    target.originals_why = std::make_error_code(std::errc::not_enough_memory);
  }
}

// Takes the original bytes the project keeps of the target, open and locked since its
// examination, from its store.
std::string Apply::read_kept_originals(Target& target) {
  const std::string& name = target.record->path;
  const std::error_code why = target.originals_why;
  const bool original = target.original = is_original(target);
  if (original && (packing_ || why == std::errc::no_such_file_or_directory)) {
    // A project that keeps nothing of this file yet, or a pack, which reads nothing of the
    // store of a file that is the original: it starts from the original here.
    target.originals = Originals{};
    target.originals.size = target.record->size;
    target.originals.sha256 = target.record->sha256;
    return {};
  }
  if (why) {
    return name + ": its original bytes in " + originals_path(name) +
           " cannot be used: " + kit::describe(why) +
           (original ? ""
                     : "; patchkit project undo of the patchkit that applied it gives the "
                       "original back");
  }
  if (target.originals.size != target.record->size ||
      target.originals.sha256 != target.record->sha256) {
    return name + ": the original bytes in " + originals_path(name) +
           " belong to another version of the file";
  }
  return {};
}

// A private image of the target with its original bytes put back: the file as the project found
// it, for the planners.
WorkingImage* Apply::image_of(Target& target, std::string& problem) {
  std::error_code why;
  auto image = std::make_unique<WorkingImage>(
      kit::FileView::map(target.file(), kit::ViewMode::private_copy, why));
  if (why) {
    problem = target.record->path + ": cannot be read: " + kit::describe(why);
    return nullptr;
  }
  kit::FileView& view = image->view();
  // A file that is the original holds those bytes already: its pages are not read for them.
  if (!target.original) {
    why = target.originals.overlay(
        0, {view.data(), static_cast<std::size_t>(view.size())},
        [&image](const kit::ByteRange& r) { image->pages().wrote(r.position, r.size); });
    if (why) {
      problem = target.record->path + ": its original bytes in " +
                originals_path(target.record->path) + " cannot be read: " + kit::describe(why);
      return nullptr;
    }
  }
  target.images.push_back(std::move(image));
  return target.images.back().get();
}

// Reads the step's PO file (its entries into `work.table`, what else it holds into `po`) or
// string table (its bytes in `work.bytes`, read with the slot check); a problem that stops the
// run, or nothing.
std::string Apply::read_strings(const StringsEntry& step, StringsWork& work, PoStrings& po,
                                std::array<std::uint64_t, 4>& counts) const {
  const std::string table_path = join_path(opened_.folder, step.table);
  if (auto link = kit::first_link_below(opened_.folder, table_path)) {
    return step.table + ": a symbolic link or junction is in the way: " + *link;
  }
  std::error_code why;
  const kit::File table = kit::File::open(table_path, kit::FileAccess::read, why);
  if (!table) return step.table + ": cannot open: " + kit::describe(why);
  if (kit::path_kind(table_path) != kit::PathKind::file) return step.table + ": not a file";
  if (!is_po_path(step.table)) {
    work.bytes = kit::read_whole_file(table);
    if (work.bytes.why) return step.table + ": cannot read: " + kit::describe(work.bytes.why);
    const std::string_view text = work.bytes ? work.bytes.text() : std::string_view();
    if (!work.bytes && table.size() != 0) return step.table + ": does not fit in memory";
    if (sorvane::looks_like_utf16(text)) return utf16_table_line(step.table);
    return {};
  }
  if (auto problem = read_po(step.table, table, po); !problem.empty()) return problem;
  if (!po.problems.empty()) {
    std::string problem = po_line(step.table, po.problems.front());
    if (po.problems.size() > 1) {
      problem += " (and " + kit::with_thousands(po.problems.size() - 1) + " more)";
    }
    return problem;
  }
  if (po.named == 0 && po.translated + po.untranslated + po.fuzzy + po.refused.size() > 0) {
    // Every key gone (a tool dropped msgctxt and the references): nothing can be placed.
    return step.table +
           ": no entry names its slot: neither a msgctxt OFFSET$LENGTH nor a #: reference "
           "TARGET:OFFSET+LENGTH is left (a tool dropped them); merge the translations into the "
           "project's own PO file (msgmerge, or your tool's import) and apply that";
  }
  work.table = std::move(po.table);
  counts = {po.translated, po.untranslated, po.fuzzy, po.refused.size()};
  return {};
}

void Apply::read_ahead(ReadAhead& ahead) {
  const Project& project = opened_.project;
  ahead.tables.resize(project.strings.size());
  ahead.tables_thread = std::jthread([this, &ahead, &project] {
    try {
      for (std::size_t i = 0; i < project.strings.size(); ++i) {
        TableRead& table = ahead.tables[i];
        table.problem = read_strings(project.strings[i], *table.work, table.po, table.counts);
        if (!table.problem.empty()) break;  // the run stops at it
      }
    } catch (...) {
      ahead.tables_failed = std::current_exception();
    }
  });
  if (project.textures.empty()) return;
  ahead.sums_thread = std::jthread([&folder = opened_.folder, &edits = texture_edits_, &ahead] {
    try {
      TextureSums texture_sums;
      ahead.sums_why = read_texture_sums(folder, texture_sums);
      if (!ahead.sums_why) edits = TextureEdits(folder, texture_sums);
    } catch (const std::bad_alloc&) {
      ahead.sums_why = std::make_error_code(std::errc::not_enough_memory);
    }
  });
}

std::string Apply::plan_strings(const StringsEntry& step, std::uint32_t scripts, TableRead& read) {
  Target* target = target_of(step.target);
  po_counts_ = read.counts;
  if (!read.problem.empty()) return read.problem;
  std::unique_ptr<StringsWork> work = std::move(read.work);
  PoStrings& po = read.po;
  sorvane::TableReview review;
  if (auto problem = review_strings(step, scripts, *target, *work, po, review); !problem.empty()) {
    return problem;
  }
  work->table = std::move(review.table);
  sorvane::InsertOptions options;
  options.padding = step.pad == Pad::zero ? sorvane::Padding::zero : sorvane::Padding::space;
  options.allow_growth = step.allow_grow;
  work->insertion =
      sorvane::plan_string_insertion(work->table, target->record->size, options, nullptr);
  step_line(strings_line(step, review, work->insertion.summary));
  // A slot's bytes are written whole, and nothing between the slots.
  target->changes.push_back({work->insertion.change, work->insertion.filler(), true});
  strings_.push_back(std::move(work));
  return {};
}

// Every slot checked against the file as the project found it, which the plan writes over, as
// check and insert strings check it: a typo'd slot refuses the run unless --force. The findings
// are shown; `review` takes the table read.
std::string Apply::review_strings(const StringsEntry& step, std::uint32_t scripts, Target& target,
                                  StringsWork& work, const PoStrings& po,
                                  sorvane::TableReview& review) {
  std::string problem;
  WorkingImage* const held = image_of(target, problem);
  if (held == nullptr) return problem;
  const kit::FileView* image = &held->view();
  const std::span<const std::uint8_t> original{
      image->data(),
      static_cast<std::size_t>(std::min<std::uint64_t>(image->size(), target.record->size))};
  const bool po_file = is_po_path(step.table);
  std::optional<Progress> progress;
  const sorvane::ReviewOptions review_options{
      .scripts = scripts, .walked = walk_progress(progress, "apply " + step.table, "lines")};
  review = po_file ? sorvane::review_entries(std::move(work.table), original, review_options)
                   : sorvane::review_table(work.bytes.text(), original, review_options);
  progress.reset();
  if (image->damaged()) return step.target + ": changed while it was read";
  held->pages().reached(image->size());  // the plan writes from the table, not the image
  std::vector<ReportLine> findings =
      po_file ? po_finding_lines(step.table, po, review) : all_finding_lines(step.table, review);
  for (std::string& line : limited_lines(std::move(findings), options_.report)) {
    step_line("  " + line);
  }
  if (review.cut > 0 && (options_.strict || opened_.project.strict)) {
    step_line(step.table + " into " + step.target + ": " +
              (po_file ? po_summary(po, review) : sorvane::format_summary(review)));
    const bool one = review.cut == 1;
    return step.table + ": " + plural(review.cut, "translation", "translations") +
           " too long for " + (one ? "its slot" : "their slots") +
           " (named above): " + (options_.strict ? "--strict" : "strict = true in patchkit.toml") +
           " refuses what would be cut; shorten " + (one ? "it" : "them");
  }
  if (review.refused_lines == 0 || options_.force) return {};
  step_line(step.table + " into " + step.target + ": " +
            (po_file ? po_summary(po, review) : sorvane::format_summary(review)));
  return step.table + ": " +
         plural(review.refused_lines, "slot writes over what is not its text",
                "slots write over what is not their text") +
         " in " + step.target +
         (review.refused_lines == 1 ? " (--force writes it as it stands)"
                                    : " (--force writes them as they stand)");
}

// The line that says what the step writes, as check and insert strings say it for a table; a
// step with findings counts as a warning.
std::string Apply::strings_line(const StringsEntry& step, const sorvane::TableReview& review,
                                const sorvane::PlanSummary& s) {
  std::string line = step.table + " into " + step.target + ": ";
  if (is_po_path(step.table)) {
    const std::uint64_t refused = s.refused + po_counts_[3];
    line += sorvane::with_thousands(s.inserted) + " translated";
    if (s.cut > 0) line += " (" + sorvane::with_thousands(s.cut) + " cut)";
    line += ", " + sorvane::with_thousands(po_counts_[1]) + " untranslated, " +
            sorvane::with_thousands(po_counts_[2]) + " fuzzy";
    line += ", " + sorvane::with_thousands(refused) + " refused";
    if (s.passed_over > 0) line += ", " + sorvane::with_thousands(s.passed_over) + " passed over";
    if (s.cut + refused + s.past_end.size() > 0 || !review.clean()) ++warnings_;
  } else {
    line += sorvane::format_summary(review);
    if (!review.clean()) ++warnings_;
  }
  if (review.refused_lines > 0) {
    line += "; " +
            plural(review.refused_lines, "slot written over what is not its text",
                   "slots written over what is not their text") +
            " (--force)";
  }
  if (s.growth > 0) line += "; grows by " + sorvane::with_thousands(s.growth) + " bytes";
  return line;
}

// "3 textures inserted" of what the run writes, "would insert 3 textures" in a dry run, and
// how many of those planned the target holds already.
std::string Apply::inserted_counts(std::uint64_t written, std::uint64_t planned,
                                   const std::string& things) const {
  std::string text = options_.dry_run
                         ? "would insert " + kit::with_thousands(written) + " " + things
                         : kit::with_thousands(written) + " " + things + " inserted";
  if (planned > written)
    text += ", " + kit::with_thousands(planned - written) + " already in place";
  return text;
}

std::string Apply::plan_textures(const TexturesEntry& step) {
  const std::size_t cut = step.mask.find_last_of("/\\");
  const std::string mask_folder = cut == std::string::npos ? "" : step.mask.substr(0, cut + 1);
  std::size_t matched = 0;
  for (const kit::FoundFile& found : kit::find_files(join_path(opened_.application, step.mask))) {
    if (found.attributes == kit::kDirectoryAttribute) continue;
    ++matched;
    const std::string relative = mask_folder + found.name;
    Target* target = target_of(relative);
    if (target == nullptr) {
      return relative + ": has no [[targets]] record: its version cannot be checked";
    }
    std::string problem;
    WorkingImage* const held = image_of(*target, problem);
    if (held == nullptr) return problem;
    kit::FileView* image = &held->view();
    // The texture folders lie in the project folder, where the application has the data file.
    const std::string base = mask_folder + texinsert::base_name(found.name);
    ProjectPictures pictures(target->file(), opened_.folder, texture_edits_, image->data(),
                             image->size());
    // A pack takes the DDS files' bytes again as it walks the target: the plan holds no more of
    // them than its walk has not yet passed.
    std::vector<TakenAgain> taken;
    WritesKept kept(pictures, held->pages(), image->data());
    TakenAgainSource again(pictures, held->pages(), *image, target->file(), target->original,
                           opened_.folder, taken);
    texinsert::PixelSource& source = packing_ ? static_cast<texinsert::PixelSource&>(again) : kept;
    std::vector<std::string> refusals;
    std::optional<Progress> progress;
    progress.emplace("apply " + relative, image->size(), "bytes");
    texinsert::InsertionPlan plan = texinsert::plan_insertions(
        image->data(), image->size(), base, source,
        {.on_refusal = [&](const std::string& message) { refusals.push_back(message); },
         // A texture's pages that its new bytes replace whole are taken fresh, not copied from
         // the file first (every texture range's original bytes are kept by the project).
         .image_view = image,
         .walked =
             [&progress, held](std::uint64_t position) {
               progress->advance(position);
               held->pages().reached(position);
             }});
    progress.reset();
    held->pages().reached(image->size());
    if (!plan.failure.empty()) return plan.failure;
    if (problem = again.finish(); !problem.empty()) return problem;
    if (texinsert::changed_under(target->file(), *image)) {
      return relative + ": changed while it was read";
    }
    for (const std::string& message : refusals) step_line("  " + message);
    for (const std::string& warning : pictures.warnings()) step_line("  warning: " + warning);
    const std::vector<kit::ByteRange> inserted = inserted_ranges(plan);
    kit::NewBytes planned{kit::PieceFiller{}};
    std::uint64_t written = 0;
    if (auto why = texture_bytes(target->file(), {image->data(), image->size()}, taken, inserted,
                                 planned, written)) {
      return relative + ": cannot be read: " + kit::describe(why);
    }
    step_line(relative + ": " + inserted_counts(written, inserted.size(), "textures") + ", " +
              kit::with_thousands(plan.refused) + " refused, " +
              kit::with_thousands(plan.passed_over) + " passed over");
    if (plan.refused > 0 || !pictures.warnings().empty()) ++warnings_;
    target->changes.push_back({plan.change, planned});
  }
  if (matched == 0) return step.mask + ": matches no file";
  return {};
}

std::string Apply::plan_fonts(const FontsEntry& step) {
  Target* target = target_of(step.file);
  std::string problem;
  WorkingImage* const held = image_of(*target, problem);
  if (held == nullptr) return problem;
  kit::FileView* image = &held->view();
  // The font data files lie in the project folder, in the folders the walk names after the
  // resource file's path in the application folder; nothing is made anywhere.
  std::optional<Progress> progress;
  brimfold::FontInsertionPlan plan = brimfold::plan_font_insertion(
      target->file(), *image, step.file,
      {.make_folders = false, .walked = walk_progress(progress, "apply " + step.file, "entries")},
      opened_.folder);
  progress.reset();
  using Status = brimfold::FontInsertionPlan::Status;
  if (plan.status == Status::not_resource_file) {
    ++warnings_;
    step_line(step.file + ": not a resource file: nothing to insert");
    return {};
  }
  if (plan.status != Status::planned) return step.file + ": " + plan.failure;
  for (const brimfold::EntryMessage& m : plan.messages) {
    step_line("  " + step.file + ": refused: " + m.plain);
  }
  if (!plan.messages.empty()) ++warnings_;
  std::vector<kit::ByteRange> inserted;
  for (const brimfold::InsertedFont& font : plan.inserted) {
    inserted.push_back({font.block.start, font.block.size});
  }
  std::uint64_t written = 0;
  if (auto why = count_differing(target->file(), brimfold::image_bytes(*image).as_filler(),
                                 inserted, written)) {
    return step.file + ": cannot be read: " + kit::describe(why);
  }
  step_line(step.file + ": " + inserted_counts(written, inserted.size(), "fonts") + ", " +
            kit::with_thousands(plan.messages.size()) + " refused, " +
            kit::with_thousands(plan.passed_over) + " passed over");
  target->changes.push_back({plan.change, brimfold::image_bytes(*image)});
  return {};
}

int Apply::run() {
  if (!options_.dry_run) {
    if (!recover_project(opened_, "project apply")) return kFailed;
  }
  if (const int code = plan_all(); code != kClean) return code;
  std::vector<std::pair<Target*, StepChange>> changed;
  std::uint64_t differing = 0;
  if (auto problem = changes_to_write(changed, differing); !problem.empty()) {
    return refuse(problem);
  }
  show_report();
  const std::string what = kit::with_thousands(changed.size()) + " of " +
                           kit::with_thousands(targets_.size()) + " targets, " +
                           sorvane::with_thousands(differing) + " bytes";
  if (options_.dry_run) {
    kit::console_print("dry run: %s would change; nothing written\n", what.c_str());
    return warnings_ > 0 ? kWarnings : kClean;
  }
  if (const int code = write(changed); code != kClean) return code;
  if (changed.empty()) {
    kit::console_print("nothing to change: every target holds what the project makes\n");
  } else {
    kit::console_print("%s changed; patchkit project undo gives the originals back\n",
                       what.c_str());
  }
  return warnings_ > 0 ? kWarnings : kClean;
}

// The targets checked and every step planned; a run that writes nothing says first when an
// earlier run was cut short (a run that writes mends that before it plans). kFailed once said
// why.
int Apply::plan_all() {
  if (options_.dry_run && kit::path_kind(change_set_marker(opened_)) != kit::PathKind::missing) {
    kit::console_print(
        "patchkit: %s: an earlier run was cut short; %s mends it first\n", command_.c_str(),
        command_ == "project apply" ? "a run without --dry-run" : "patchkit project apply or undo");
  }
  ReadAhead ahead;
  read_ahead(ahead);
  if (auto problem = check_targets(); !problem.empty()) return refuse(problem);
  const auto scripts = chosen_scripts(options_.report, command_);
  if (!scripts) return kFailed;
  if (auto problem = plan_steps(*scripts, ahead); !problem.empty()) return refuse(problem);
  return kClean;
}

int Apply::translate(const std::function<std::string(const TargetTranslation&)>& use) {
  packing_ = true;
  if (const int code = plan_all(); code != kClean) return code;
  show_report();
  for (auto& target : targets_) {
    StepChange merged{{}, kit::PieceFiller{}};
    std::vector<kit::ByteRange> planned;
    // A file that is the original holds the original bytes already: they are not read from the
    // store to be put back over themselves.
    if (auto problem = translation_of(*target, merged, planned, !target->original);
        !problem.empty()) {
      return refuse(problem);
    }
    const kit::PieceFiller fill = merged.bytes.as_filler();
    if (auto problem = use({*target->record, target->file(), target->now.size, target->originals,
                            planned, fill, target->original});
        !problem.empty()) {
      return refuse(problem);
    }
  }
  return warnings_ > 0 ? kWarnings : kClean;
}

// The step lines, at the end, where they were not shown as they came.
void Apply::show_report() const {
  if (progress_) return;
  for (const std::string& line : report_) kit::console_print("%s\n", line.c_str());
}

// Every target must be the original the project was made for, or what the last apply made;
// every step's file a recorded target; each opened.
std::string Apply::check_targets() {
  const Project& project = opened_.project;
  std::size_t off = 0;
  std::vector<std::unique_ptr<Target>> opened;
  std::vector<OpenedTarget> to_sum;
  for (const TargetRecord& record : project.targets) {
    auto& target = opened.emplace_back(std::make_unique<Target>());
    // Locked (exclusive to change it) before it is read: what is summed is what is written.
    target->now = open_target(opened_.application, record.path, target->handle,
                              options_.dry_run ? kit::TargetUse::read : kit::TargetUse::change);
    to_sum.push_back({&target->handle, &target->now});
  }
  if (packing_) {
    // A pack reads the store of a target that is not the original alone, once it is summed
    // (below): a file that is the original holds those bytes itself.
    sum_targets(to_sum);
  } else {
    // The stores of original bytes are read through for their digests while the targets are
    // summed: the two passes over as many bytes share the processor's threads.
    const std::jthread stores([&] {
      for (std::size_t i = 0; i < project.targets.size(); ++i) {
        read_store(*opened[i], project.targets[i].path);
      }
    });
    sum_targets(to_sum);
  }
  for (std::size_t i = 0; i < project.targets.size(); ++i) {
    const TargetRecord& record = project.targets[i];
    std::unique_ptr<Target>& target = opened[i];
    std::string problem = version_problem(record, target->now);
    if (!problem.empty() && record.translated_sha256 &&
        target->now.kind == TargetNow::Kind::present &&
        target->now.sha256 == *record.translated_sha256) {
      problem.clear();  // translated by the last apply: it starts from there
    }
    if (!problem.empty()) {
      kit::console_print("%s: %s\n", record.path.c_str(), problem.c_str());
      ++off;
      continue;
    }
    target->record = &record;
    target->path = absolute_path(join_path(opened_.application, record.path));
    targets_.push_back(std::move(target));
  }
  if (off > 0) {
    return kit::with_thousands(off) + " of " + kit::with_thousands(project.targets.size()) +
           " targets not as recorded: nothing written";
  }
  std::vector<std::string> files;
  for (const StringsEntry& step : project.strings) files.push_back(step.target);
  for (const FontsEntry& step : project.fonts) files.push_back(step.file);
  for (const std::string& file : files) {
    if (target_of(file) == nullptr) {
      return file + ": has no [[targets]] record: its version cannot be checked; nothing written";
    }
  }
  for (auto& target : targets_) {
    if (packing_ && !is_original(*target)) read_store(*target, target->record->path);
    if (auto problem = read_kept_originals(*target); !problem.empty()) {
      return problem + "; nothing written";
    }
  }
  return {};
}

// Every step planned on its target's original image, in the order of the project file.
std::string Apply::plan_steps(std::uint32_t scripts, ReadAhead& ahead) {
  const Project& project = opened_.project;
  ahead.tables_thread = {};  // joined
  if (ahead.tables_failed) std::rethrow_exception(ahead.tables_failed);
  for (std::size_t i = 0; i < project.strings.size(); ++i) {
    if (auto problem = plan_strings(project.strings[i], scripts, ahead.tables[i]);
        !problem.empty()) {
      show_report();
      return problem + "; nothing written";
    }
  }
  ahead.sums_thread = {};
  if (ahead.sums_why) {
    return std::string(kTextureSumsPath) + ": cannot be read: " + kit::describe(ahead.sums_why) +
           "; nothing written";
  }
  for (const TexturesEntry& step : project.textures) {
    if (auto problem = plan_textures(step); !problem.empty()) return problem + "; nothing written";
  }
  for (const FontsEntry& step : project.fonts) {
    if (auto problem = plan_fonts(step); !problem.empty()) return problem + "; nothing written";
  }
  return {};
}

// The target's change over its original image: the original bytes put back wherever the project
// keeps them, then every step's change; `planned` gets the steps' own ranges, normalised.
std::string Apply::translation_of(Target& target, StepChange& merged,
                                  std::vector<kit::ByteRange>& planned, bool put_back) {
  for (const StepChange& c : target.changes) {
    planned.insert(planned.end(), c.plan.ranges.begin(), c.plan.ranges.end());
  }
  planned = kit::normalise_ranges(std::move(planned));
  // Ranges changed for the first time: their original bytes are kept before anything is
  // written, so that the next apply and undo find them. A pack writes nothing: their bytes in
  // the file are still the original ones, which it reads there.
  if (!packing_ && !kept_already(target.originals, planned)) {
    std::string problem;
    WorkingImage* const image = image_of(target, problem);
    if (image == nullptr) return problem + "; nothing written";
    Originals more;
    if (auto why = with_ranges(target.originals, planned,
                               {image->view().data(), image->view().size()}, more)) {
      return target.record->path + ": its original bytes in " +
             originals_path(target.record->path) + " cannot be read: " + kit::describe(why) +
             "; nothing written";
    }
    target.originals = std::move(more);
    store_.push_back(&target);
  }
  const Originals& originals = target.originals;
  std::vector<StepChange> steps;
  if (put_back) {
    steps.push_back({{target.now.size, target.now.size, originals.ranges},
                     kit::NewBytes(originals.filler()),
                     true});
  }
  steps.insert(steps.end(), target.changes.begin(), target.changes.end());
  merged = merge(steps, target.now.size);
  return {};
}

// Per target: its translation, to be written only where that differs from what the file holds.
std::string Apply::changes_to_write(std::vector<std::pair<Target*, StepChange>>& changed,
                                    std::uint64_t& differing) {
  for (auto& target : targets_) {
    StepChange merged{{}, kit::PieceFiller{}};
    std::vector<kit::ByteRange> planned;
    if (auto problem = translation_of(*target, merged, planned); !problem.empty()) return problem;
    StepChange change{{target->now.size, merged.plan.new_size, {}}, merged.bytes};
    if (auto why = differing_ranges(target->file(), target->now.size, merged.plan.ranges,
                                    merged.bytes.as_filler(), change.plan.ranges, differing)) {
      return target->record->path + ": cannot be read: " + kit::describe(why) + "; nothing written";
    }
    if (change.plan.empty()) continue;
    changed.emplace_back(target.get(), std::move(change));
  }
  return {};
}

int Apply::write(std::vector<std::pair<Target*, StepChange>>& changed) {
  // The original bytes of ranges changed for the first time, kept before any target changes.
  for (const Target* target : store_) {
    if (auto why = write_originals(opened_.folder, originals_path(target->record->path),
                                   target->originals)) {
      return refuse(join_path(opened_.folder, originals_path(target->record->path)) + ": " +
                    kit::describe(why) + "; nothing written");
    }
  }
  // What every target is now, and will be: recorded as the set is made, before it stands.
  Project project = opened_.project;
  const auto record_digests = [&](const kit::ChangeSet* set) {
    for (TargetRecord& record : project.targets) {
      const Target* target = target_of(record.path);
      record.translated_sha256 = target->now.sha256;
      for (std::size_t i = 0; set != nullptr && i < set->size(); ++i) {
        if (set->path(i) == target->path) record.translated_sha256 = set->after_digest(i);
      }
    }
  };
  if (changed.empty()) {
    record_digests(nullptr);
    if (project == opened_.project) return kClean;
    if (auto why = write_project_file(opened_, project)) {
      return refuse(opened_.file + ": " + kit::describe(why));
    }
    return kClean;
  }
  const std::string marker = change_set_marker(opened_);
  std::unique_ptr<kit::ChangeSet> set = std::make_unique<kit::ChangeSet>(marker);
  std::vector<const kit::Target*> handles;
  for (auto& [target, change] : changed) {
    // No undo file: the project keeps the originals itself, and nothing stays beside the target.
    set->add(target->file(), target->path, change.plan, change.bytes, "");
    handles.push_back(&target->handle);
  }
  const auto failed = [&](const kit::ChangeSetFailure& failure) {
    return refuse_set(set_failure_text(*set, marker, failure), failure.restored);
  };
  // A target moved away from its path while the run planned is never written.
  const PreparedSet prepared = prepare_in_place(*set, handles);
  if (!prepared.moved.empty() && !prepared.journals_written)
    return refuse(prepared.moved + "; nothing written");
  if (!prepared.moved.empty()) return refuse_set(prepared.moved, prepared.failure.restored);
  if (prepared.failure) return failed(prepared.failure);
  if (progress_)
    kit::console_print("writing %s targets\n", kit::with_thousands(set->size()).c_str());
  if (auto f = set->commit()) return failed(f);
  if (auto f = set->keep_undo()) return failed(f);

  // What every target became, recorded before the set stands: a kill from here on rolls the
  // targets back, and the record of a translation that did not happen is never trusted alone.
  record_digests(set.get());
  if (auto why = write_project_file(opened_, project)) {
    return refuse_set(opened_.file + ": " + kit::describe(why), drop_change_set(set, marker));
  }
  if (auto f = set->finish()) {
    if (!set->stands()) return failed(f);
    kit::console_print(
        "patchkit: project apply: %s: %s; the change stands, the next run completes it\n",
        marker.c_str(), kit::describe(f.why).c_str());
    ++warnings_;
  }
  return kClean;
}

}  // namespace

int translate_project(const OpenedProject& opened, const ProjectApplyOptions& options,
                      std::string_view command,
                      const std::function<std::string(const TargetTranslation&)>& use) {
  return Apply(opened, options, command).translate(use);
}

int run_project_apply(const ProjectApplyOptions& options) {
  OpenedProject opened;
  if (!open_project(options.folder, "project apply", opened)) return kFailed;
  return Apply(opened, options).run();
}

}  // namespace patchkit
