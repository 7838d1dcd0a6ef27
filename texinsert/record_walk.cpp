#include "texinsert/record_walk.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

namespace texinsert {

namespace {

constexpr std::uint64_t kPart = RecordWalk::kPartSize;

}  // namespace

// Finds the records of the parts of `original`, the last part first, on a thread of its own,
// until it comes to a part the walk has taken for itself.
class RecordWalk::AheadScan {
 public:
  AheadScan(const std::uint8_t* original, std::uint64_t end, PartFound part_found)
      : original_(original),
        end_(end),
        part_found_(std::move(part_found)),
        states_(static_cast<std::size_t>((end + kPart - 1) / kPart), State::open),
        found_(states_.size()),
        thread_([this](const std::stop_token& stop) { run(stop); }) {}
  AheadScan(const AheadScan&) = delete;
  AheadScan& operator=(const AheadScan&) = delete;

  // The records of `part` found in the original, once they are; null when the walk is to scan
  // the part itself (this thread had not begun it, or could not finish it).
  const std::vector<std::uint64_t>* take(std::size_t part) {
    std::unique_lock lock(mutex_);
    if (states_[part] == State::open) {
      states_[part] = State::walk;
      return nullptr;
    }
    done_.wait(lock, [&] { return states_[part] != State::busy; });
    return states_[part] == State::done ? &found_[part] : nullptr;
  }

 private:
  enum class State { open, busy, done, walk };

  // Stops at the next part once the walk is done with this object (its thread is asked to stop
  // and joined as the object goes).
  void run(const std::stop_token& stop) {
    for (std::size_t part = states_.size(); part-- > 0;) {
      {
        const std::lock_guard lock(mutex_);
        if (stop.stop_requested() || states_[part] != State::open) return;  // the walk has the rest
        states_[part] = State::busy;
      }
      State state = State::done;
      try {
        const std::uint64_t from = part * kPart;
        MagicSearch search = magic_search_from(original_, from, std::min(end_, from + kPart));
        for (std::uint64_t p; (p = next_texture_record(search)) < search.end;) {
          found_[part].push_back(p);
        }
      } catch (const std::bad_alloc&) {
        state = State::walk;
      }
      {
        const std::lock_guard lock(mutex_);
        states_[part] = state;
      }
      done_.notify_all();
      if (state != State::done) return;
      if (part_found_) part_found_(part);
    }
  }

  const std::uint8_t* original_;
  std::uint64_t end_;
  PartFound part_found_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<State> states_;
  std::vector<std::vector<std::uint64_t>> found_;
  // Last: started once everything it uses is there, and stopped and joined before any of it goes.
  std::jthread thread_;
};

RecordWalk::RecordWalk(const std::uint8_t* view, std::uint64_t size, const std::uint8_t* original,
                       PartFound part_found)
    : view_(view), end_(scan_end(size)) {
  // A single part leaves the second thread nothing to do.
  if (original == nullptr || end_ <= kPart) return;
  try {
    ahead_ = std::make_unique<AheadScan>(original, end_, std::move(part_found));
  } catch (const std::system_error&) {
    // Without a second thread the walk scans every part itself.
  }
}

RecordWalk::~RecordWalk() = default;

std::uint64_t RecordWalk::part_end(std::size_t part) const {
  return std::min(end_, (static_cast<std::uint64_t>(part) + 1) * kPart);
}

void RecordWalk::enter(std::size_t part) {
  if (entered_) entered_(next_);
  part_ = part;
  found_ = ahead_ ? ahead_->take(part) : nullptr;
  found_at_ = 0;
  segment_end_ = next_;
}

void RecordWalk::start_segment() {
  const std::uint64_t end = part_end(part_);
  scan_ = true;
  segment_end_ = end;
  if (found_ == nullptr) {
    search_ = magic_search_from(view_, next_, end);
    return;
  }
  // The stretches ahead in order of their starts, merged from the next position on while they
  // touch; those wholly behind it are let go on the way.
  std::uint64_t changed_end = next_;  // the end of the stretches that cover the next position
  auto it = stretches_.begin();
  while (it != stretches_.end() && it->first <= changed_end) {
    if (it->second <= next_) {
      it = stretches_.erase(it);
      continue;
    }
    changed_end = std::max(changed_end, it->second);
    ++it;
  }
  const std::uint64_t next_changed = it == stretches_.end() ? end : it->first;
  if (changed_end > next_) {
    segment_end_ = std::min(end, changed_end);
    search_ = magic_search_from(view_, next_, segment_end_);
  } else {
    scan_ = false;
    segment_end_ = std::min(end, next_changed);
  }
}

bool RecordWalk::next(FoundRecord& found) {
  while (next_ < end_) {
    const auto part = static_cast<std::size_t>(next_ / kPart);
    if (part != part_) enter(part);
    if (next_ >= segment_end_) start_segment();
    std::uint64_t p = segment_end_;
    if (scan_) {
      p = next_texture_record(search_);
    } else {
      while (found_at_ < found_->size() && (*found_)[found_at_] < next_) ++found_at_;
      if (found_at_ < found_->size()) p = std::min(p, (*found_)[found_at_]);
    }
    if (p < segment_end_) {
      next_ = p + 1;
      found.position = p;
      found.record = kit::record_at<TextureRecord>(view_, p);
      return true;
    }
    next_ = segment_end_;
  }
  return false;
}

void RecordWalk::bytes_changed(kit::ByteRange changed) {
  // A change that ends before the next position reaches no position still to walk.
  if (changed.size == 0 || changed.end() <= next_) return;
  // A record at p reads p to p + kScanTail - 1: the positions from kScanTail - 1 before a change
  // to its end read changed bytes. The walk scans the image itself over such a stretch, and
  // takes the records found ahead elsewhere (when there is a second thread to find them).
  const std::uint64_t from =
      changed.position < kScanTail - 1 ? 0 : changed.position - (kScanTail - 1);
  if (ahead_) stretches_.emplace(from, changed.end());
  // The stretch being walked is walked afresh from the next position.
  segment_end_ = next_;
}

}  // namespace texinsert
