// The walk over the records of a data file's view, which the inserter and the extractors share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "common/engine/engine.h"
#include "common/platform/platform.h"
#include "texinsert/magic_search.h"
#include "texinsert/texture_record.h"

namespace texinsert {

// A record found in a data file and where it was found.
struct FoundRecord {
  std::uint64_t position = 0;
  TextureRecord record{};
};

// The one walk over the records of a view of a data file, in position order, serving the
// inserter and the extractor alike: every position 0 to size - 48 tested with the candidate
// search and the record rules, the bytes read as they are when the walk gets there. A walk that
// changes the bytes (the inserter) says which with `bytes_changed`, and the walk goes on from the
// bytes as they are then.
//
// Given `original`, a second view of the same bytes that nothing changes while the walk goes
// (the file mapped read-only), a second thread finds the records of the file's parts in it, from
// the end backwards, while the walk goes forwards; where they meet, the walk takes the records
// found there wherever no change has reached, and scans the image itself elsewhere.
class RecordWalk {
 public:
  // The walk goes through the file in parts of this size.
  static constexpr std::uint64_t kPartSize = std::uint64_t{4} << 20;
  // Called on the second thread each time it has found the records of a part (the last part
  // first, part 0 last, bytes [part * kPartSize, (part + 1) * kPartSize)): a reader that maps a
  // large file lets the part's pages go, and a test learns that the thread got somewhere.
  using PartFound = std::function<void(std::size_t part)>;

  RecordWalk(const std::uint8_t* view, std::uint64_t size, const std::uint8_t* original = nullptr,
             PartFound part_found = {});
  ~RecordWalk();
  RecordWalk(const RecordWalk&) = delete;
  RecordWalk& operator=(const RecordWalk&) = delete;

  // Called with the first position of each part as the walk enters it, so that a caller sees
  // the walk get on over a stretch with no record: for a progress line, or to let go of the
  // pages behind.
  void on_part_entered(std::function<void(std::uint64_t position)> entered) {
    entered_ = std::move(entered);
  }

  // The next record; false when none is left.
  bool next(FoundRecord& found);
  // The bytes of `changed` may differ from what they were.
  void bytes_changed(kit::ByteRange changed);
  // Whether a second thread finds records ahead (an original was given, the file has more than
  // one part, and the thread could be started).
  bool reads_ahead() const { return ahead_ != nullptr; }

 private:
  class AheadScan;
  std::uint64_t part_end(std::size_t part) const;
  void enter(std::size_t part);
  void start_segment();

  const std::uint8_t* view_;
  std::uint64_t end_;
  std::unique_ptr<AheadScan> ahead_;
  std::function<void(std::uint64_t position)> entered_;
  std::multimap<std::uint64_t, std::uint64_t> stretches_;  // changed stretches ahead: start, end
  std::uint64_t next_ = 0;                                 // the first position not walked yet
  std::size_t part_ = SIZE_MAX;                            // the part being walked
  const std::vector<std::uint64_t>* found_ = nullptr;      // its records found ahead, if any
  std::size_t found_at_ = 0;
  // The stretch of the part walked now, up to segment_end_: scanned in the image with search_,
  // or taken from found_ where no change reaches.
  std::uint64_t segment_end_ = 0;
  bool scan_ = true;
  MagicSearch search_{};
};

}  // namespace texinsert
