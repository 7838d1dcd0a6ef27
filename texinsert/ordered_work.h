// Work handed out to a few threads and taken back in the order it was handed in: the pictures of
// thousands of records are made on every core, while one thread writes them in scan order.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace texinsert {

template <typename Result>
class OrderedWork {
 public:
  // `threads` workers (none: each job runs in `take`, on the caller's thread). Where fewer threads
  // can be had, those that started do the work.
  explicit OrderedWork(unsigned threads) {
    workers_.reserve(threads);
    try {
      for (unsigned i = 0; i < threads; ++i) {
        workers_.emplace_back([this] { work(); });
      }
    } catch (const std::system_error&) {
    }
  }
  // The workers finish the jobs handed in and not taken, then stop; each is joined as it goes.
  // The stop is a flag under the pool's own lock, set for every worker before any is joined.
  // The stop tokens' wake-up it replaces left a run of the Windows build under Wine waiting
  // here for good once, its last record written.
  ~OrderedWork() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_workers_.notify_all();
    workers_.clear();
  }
  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  // The number of threads worth having on this machine, or 1 when it cannot tell.
  static unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

  void submit(std::function<Result()> job) {
    auto slot = std::make_shared<Slot>();
    slot->job = std::move(job);
    {
      const std::lock_guard lock(mutex_);
      slots_.push_back(slot);
      waiting_.push_back(slot);
    }
    wake_workers_.notify_one();
  }

  // Jobs handed in and not taken yet.
  std::size_t pending() const {
    const std::lock_guard lock(mutex_);
    return slots_.size();
  }

  // The result of the oldest job not taken yet; waits for it (runs it, with no workers).
  Result take() {
    std::unique_lock lock(mutex_);
    std::shared_ptr<Slot> slot = slots_.front();
    slots_.pop_front();
    if (workers_.empty()) {
      waiting_.pop_front();
      lock.unlock();
      return slot->job();
    }
    done_.wait(lock, [&] { return slot->done; });
    return std::move(slot->result);
  }

 private:
  struct Slot {
    std::function<Result()> job;
    Result result{};
    bool done = false;
  };

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_workers_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      std::shared_ptr<Slot> slot = waiting_.front();
      waiting_.pop_front();
      lock.unlock();
      Result result = slot->job();
      lock.lock();
      slot->result = std::move(result);
      slot->done = true;
      done_.notify_all();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_workers_;  // woken by a job handed in, or by the stop
  std::condition_variable done_;
  bool stopping_ = false;
  std::deque<std::shared_ptr<Slot>> slots_;    // handed in, not taken, in order
  std::deque<std::shared_ptr<Slot>> waiting_;  // not started yet, in order
  // Last: stopped and joined before anything they use goes.
  std::vector<std::jthread> workers_;
};

}  // namespace texinsert
