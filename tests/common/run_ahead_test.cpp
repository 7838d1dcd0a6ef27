// kit::run_ahead: batches made on threads of their own and used in order on the calling thread,
// also when not every thread can be started.
#include "common/util/run_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A batch: the number it was made as; none in the empty batch that ends the run.
struct Batch {
  std::vector<std::size_t> numbers;
  bool empty() const { return numbers.empty(); }
};

// Makes batches 0 to `count` - 1 (then an empty one), noting every k it is asked for.
struct Maker {
  std::size_t count;
  std::mutex mutex;
  std::vector<std::size_t> asked;
  std::promise<void> first_made;
  std::atomic<bool> told{false};

  std::error_code operator()(std::size_t k, Batch& batch) {
    {
      const std::lock_guard lock(mutex);
      asked.push_back(k);
    }
    batch.numbers.clear();
    if (k < count) batch.numbers.push_back(k);
    if (!told.exchange(true)) first_made.set_value();
    return {};
  }
};

// Starts the first `working` threads; each later one fails as a system without threads fails,
// once the first batch has been made when there is a maker to wait for (so the started threads
// have got somewhere).
struct FailingStart {
  std::size_t working;
  Maker* maker;
  std::size_t* started;
  template <class Run>
  std::thread operator()(Run&& run) const {
    if (*started == working) {
      if (working > 0 && maker != nullptr) maker->first_made.get_future().wait();
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    ++*started;
    return std::thread(std::forward<Run>(run));
  }
};

// Every batch is made exactly once and used once, in order, whether all the threads start, some
// of them (the calling thread goes on from where they stopped) or none.
TEST(RunAhead, EveryBatchIsMadeOnceAndUsedInOrder) {
  constexpr std::size_t kBatches = 50;
  struct Case {
    std::size_t makers;
    std::size_t working;  // threads that start
  };
  for (const Case c :
       {Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{1, 0}, Case{2, 1}, Case{3, 1}, Case{3, 2}}) {
    SCOPED_TRACE(testing::Message() << c.makers << " makers, " << c.working << " started");
    Maker maker{kBatches, {}, {}, {}, {}};
    std::size_t started = 0;
    std::vector<std::size_t> used;
    const std::error_code why = kit::run_ahead<Batch>(
        std::ref(maker),
        [&](const Batch& batch) {
          used.insert(used.end(), batch.numbers.begin(), batch.numbers.end());
          return std::error_code{};
        },
        c.makers, FailingStart{c.working, &maker, &started});
    EXPECT_FALSE(why) << why.message();
    std::vector<std::size_t> expected(kBatches);
    for (std::size_t k = 0; k < kBatches; ++k) expected[k] = k;
    EXPECT_EQ(used, expected);
    // Made once each; batches past the empty one may have been made by threads running ahead.
    std::vector<std::size_t> asked = maker.asked;
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(std::adjacent_find(asked.begin(), asked.end()), asked.end())
        << testing::PrintToString(asked);
    ASSERT_GE(asked.size(), kBatches + 1);
    for (std::size_t k = 0; k <= kBatches; ++k) EXPECT_EQ(asked[k], k);
  }
}

// A failure of the maker or of the user stops the run with that failure, threads or not.
TEST(RunAhead, AFailureStopsTheRun) {
  const auto broken = std::make_error_code(std::errc::io_error);
  for (const std::size_t makers : {1, 2}) {
    std::vector<std::size_t> used;
    const auto make = [&](std::size_t k, Batch& batch) {
      batch.numbers.assign(1, k);
      return k == 7 ? broken : std::error_code{};
    };
    const auto use = [&](const Batch& batch) {
      used.push_back(batch.numbers.front());
      return std::error_code{};
    };
    EXPECT_EQ(kit::run_ahead<Batch>(make, use, makers), broken);
    EXPECT_EQ(used, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));

    used.clear();
    const auto refuse = [&](const Batch& batch) {
      used.push_back(batch.numbers.front());
      return batch.numbers.front() == 3 ? broken : std::error_code{};
    };
    const auto endless = [](std::size_t k, Batch& batch) {
      batch.numbers.assign(1, k);
      return std::error_code{};
    };
    EXPECT_EQ(kit::run_ahead<Batch>(endless, refuse, makers), broken);
    EXPECT_EQ(used, (std::vector<std::size_t>{0, 1, 2, 3}));
  }
}

// kit::share_out: every k up to the first empty batch is worked once, on however many of the
// threads start, and the failure returned is the one a single thread in order meets first.
TEST(ShareOut, EveryKIsWorkedOnceUpToTheFirstEmptyBatch) {
  constexpr std::size_t kBatches = 200;
  struct Case {
    std::size_t workers;
    std::size_t working;  // threads of its own that start
  };
  for (const Case c : {Case{1, 0}, Case{2, 1}, Case{3, 2}, Case{2, 0}, Case{3, 1}}) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.working << " started");
    Maker maker{kBatches, {}, {}, {}, {}};
    std::size_t started = 0;
    std::mutex mutex;
    std::vector<std::size_t> worked;
    const auto work = [&](std::size_t k, Batch& batch) {
      if (auto e = maker(k, batch)) return e;
      const std::lock_guard lock(mutex);
      worked.insert(worked.end(), batch.numbers.begin(), batch.numbers.end());
      return std::error_code{};
    };
    // The calling thread works too: a failed start need not wait for a thread's first batch.
    EXPECT_FALSE(
        kit::share_out<Batch>(work, c.workers, FailingStart{c.working, nullptr, &started}));
    std::sort(worked.begin(), worked.end());
    std::vector<std::size_t> expected(kBatches);
    for (std::size_t k = 0; k < kBatches; ++k) expected[k] = k;
    EXPECT_EQ(worked, expected);
    std::vector<std::size_t> asked = maker.asked;
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(std::adjacent_find(asked.begin(), asked.end()), asked.end());
    // Past the empty batch, only what another thread had taken already.
    EXPECT_LE(asked.size(), kBatches + c.workers);
  }
}

TEST(ShareOut, TheFailureOfTheLowestKIsReturned) {
  const auto broken = std::make_error_code(std::errc::io_error);
  const auto refused = std::make_error_code(std::errc::permission_denied);
  for (const std::size_t workers : {1, 2, 3}) {
    SCOPED_TRACE(workers);
    // Two failures: the lower one is returned, whichever thread met it and whenever.
    const auto two = [&](std::size_t k, Batch& batch) {
      batch.numbers.assign(1, k);
      if (k == 9) return refused;
      if (k == 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return broken;
      }
      return std::error_code{};
    };
    EXPECT_EQ(kit::share_out<Batch>(two, workers), broken);
    // An empty batch before a failure ends the run as it would in order: no failure.
    const auto empty_first = [&](std::size_t k, Batch& batch) {
      batch.numbers.clear();
      if (k < 4) batch.numbers.assign(1, k);
      if (k == 4) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return k == 5 ? broken : std::error_code{};
    };
    EXPECT_FALSE(kit::share_out<Batch>(empty_first, workers));
    // Work that runs out of memory fails with not_enough_memory.
    const auto hungry = [](std::size_t k, Batch& batch) -> std::error_code {
      batch.numbers.assign(1, k);
      if (k == 3) throw std::bad_alloc();
      return {};
    };
    EXPECT_EQ(kit::share_out<Batch>(hungry, workers),
              std::make_error_code(std::errc::not_enough_memory));
  }
}

}  // namespace
