// Making work on threads of its own ahead of the thread that uses it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kit {

// Makes batch k = 0, 1, 2, ... with `make(k, batch)` on `makers` threads of their own, ahead of
// `use(batch)`, which takes them in order on the calling thread, until a made batch is empty
// (`batch.empty()`) or either fails; returns the first failure. With several makers, `make` runs
// on all of them at once, for different batches; with one, it is called for k in order. Each
// batch object is reused for later batches, so a maker finds in it what it left there before.
// Without threads to be had (a thread that cannot be started), making and using take turns on the
// calling thread, from where the threads that did start stopped: every batch is made once, in the
// place it would have had, so a maker with a state of its own goes on as it would have. A maker
// that runs out of memory fails with not_enough_memory; an exception thrown by `use` stops the
// makers and goes on to the caller. `start` starts a thread (`std::thread` by default; a test
// passes one that fails).
struct StartThread {
  template <class Run>
  std::thread operator()(Run&& run) const {
    return std::thread(std::forward<Run>(run));
  }
};

template <class Batch, class Make, class Use, class Start = StartThread>
std::error_code run_ahead(Make&& make, Use&& use, std::size_t makers = 1, Start start = {}) {
  const auto guarded_make = [&make](std::size_t k, Batch& batch) -> std::error_code {
    try {
      return make(k, batch);
    } catch (const std::bad_alloc&) {
      return std::make_error_code(std::errc::not_enough_memory);
    }
  };
  // One batch per maker and one being used; batch k goes in place k % turns.
  const std::size_t turns = makers + 1;
  std::vector<Batch> batches(turns);
  std::vector<char> ready(turns, 0);
  std::vector<std::size_t> due(turns);  // the batch each place takes next
  for (std::size_t t = 0; t < turns; ++t) due[t] = t;
  std::vector<std::error_code> made(turns);
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  const auto maker = [&](std::size_t first) {
    for (std::size_t k = first;; k += makers) {
      const std::size_t turn = k % turns;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return (ready[turn] == 0 && due[turn] == k) || stop; });
        if (stop) return;
      }
      const std::error_code why = guarded_make(k, batches[turn]);
      const bool last = why || batches[turn].empty();
      {
        const std::lock_guard lock(mutex);
        made[turn] = why;
        ready[turn] = 1;
      }
      changed.notify_all();
      if (last) return;
    }
  };
  std::vector<std::thread> threads;
  const auto stop_makers = [&] {
    {
      const std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
    for (std::thread& t : threads) t.join();
  };
  threads.reserve(makers);
  try {
    for (std::size_t m = 0; m < makers; ++m) threads.push_back(start([&maker, m] { maker(m); }));
  } catch (const std::system_error&) {
    stop_makers();
    // The threads are gone; the batches they made wait in their places, ready.
    for (std::size_t k = 0;; ++k) {
      const std::size_t turn = k % turns;
      std::error_code why = made[turn];
      if (ready[turn] == 0 || due[turn] != k) why = guarded_make(k, batches[turn]);
      ready[turn] = 0;
      due[turn] = k + turns;
      if (why) return why;
      if (batches[turn].empty()) return {};
      if (auto e = use(batches[turn])) return e;
    }
  }
  std::error_code failed;
  try {
    for (std::size_t k = 0;; ++k) {
      const std::size_t turn = k % turns;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ready[turn] != 0; });
      }
      failed = made[turn];
      const bool done = failed || batches[turn].empty();
      if (!done) failed = use(batches[turn]);
      {
        const std::lock_guard lock(mutex);
        ready[turn] = 0;
        due[turn] += turns;
        stop = done || failed;
      }
      changed.notify_all();
      if (done || failed) break;
    }
  } catch (...) {
    stop_makers();
    throw;
  }
  for (std::thread& t : threads) t.join();
  return failed;
}

}  // namespace kit
