// Making work on threads of its own ahead of the thread that uses it, or sharing it out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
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

namespace detail {

// What run_ahead's threads share: batch k goes in place k % turns, one place per maker and one
// for the batch being used. It lives on the calling thread's stack until every maker has been
// joined, and is neither copied nor moved.
template <class Batch, class Make>
class Ahead {
 public:
  Ahead(Make& make, std::size_t makers)
      : make_(make),
        makers_(makers),
        turns_(makers + 1),
        batches_(turns_),
        ready_(turns_, 0),
        due_(turns_),
        made_(turns_) {
    for (std::size_t t = 0; t < turns_; ++t) due_[t] = t;
    threads_.reserve(makers);
  }
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  template <class Start>
  void start_makers(Start& start) {
    for (std::size_t m = 0; m < makers_; ++m) threads_.push_back(start([this, m] { maker(m); }));
  }

  // Makes batches first, first + makers, ... until one is the last or the makers are stopped.
  void maker(std::size_t first) {
    for (std::size_t k = first;; k += makers_) {
      const std::size_t turn = k % turns_;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return (ready_[turn] == 0 && due_[turn] == k) || stop_; });
        if (stop_) return;
      }
      const std::error_code why = guarded_make(k, batches_[turn]);
      const bool last = why || batches_[turn].empty();
      {
        const std::lock_guard lock(mutex_);
        made_[turn] = why;
        ready_[turn] = 1;
      }
      changed_.notify_all();
      if (last) return;
    }
  }

  // Uses every batch in order as its maker has it ready; stops the makers at the last one.
  template <class Use>
  [[nodiscard]] std::error_code use_in_order(Use& use) {
    std::error_code failed;
    for (std::size_t k = 0;; ++k) {
      const std::size_t turn = k % turns_;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_[turn] != 0; });
      }
      failed = made_[turn];
      const bool done = failed || batches_[turn].empty();
      if (!done) failed = use(batches_[turn]);
      {
        const std::lock_guard lock(mutex_);
        ready_[turn] = 0;
        due_[turn] += turns_;
        stop_ = done || failed;
      }
      changed_.notify_all();
      if (done || failed) return failed;
    }
  }

  // Once the makers are stopped: making and using take turns on the calling thread, from where
  // the makers stopped (the batches they made wait in their places, ready).
  template <class Use>
  [[nodiscard]] std::error_code make_and_use_in_turn(Use& use) {
    for (std::size_t k = 0;; ++k) {
      const std::size_t turn = k % turns_;
      std::error_code why = made_[turn];
      if (ready_[turn] == 0 || due_[turn] != k) why = guarded_make(k, batches_[turn]);
      ready_[turn] = 0;
      due_[turn] = k + turns_;
      if (why) return why;
      if (batches_[turn].empty()) return {};
      if (auto e = use(batches_[turn])) return e;
    }
  }

  void stop_makers() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    join();
  }

  void join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  [[nodiscard]] std::error_code guarded_make(std::size_t k, Batch& batch) {
    try {
      return make_(k, batch);
    } catch (const std::bad_alloc&) {
      return std::make_error_code(std::errc::not_enough_memory);
    }
  }

  Make& make_;
  const std::size_t makers_;
  const std::size_t turns_;
  std::vector<Batch> batches_;
  std::vector<char> ready_;
  std::vector<std::size_t> due_;  // the batch each place takes next
  std::vector<std::error_code> made_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace detail

template <class Batch, class Make, class Use, class Start = StartThread>
[[nodiscard]] std::error_code run_ahead(Make&& make, Use&& use, std::size_t makers = 1,
                                        Start start = {}) {
  detail::Ahead<Batch, std::remove_reference_t<Make>> ahead(make, makers);
  try {
    ahead.start_makers(start);
  } catch (const std::system_error&) {
    ahead.stop_makers();
    return ahead.make_and_use_in_turn(use);
  }
  std::error_code failed;
  try {
    failed = ahead.use_in_order(use);
  } catch (...) {
    ahead.stop_makers();
    throw;
  }
  ahead.join();
  return failed;
}

// Runs `run()` on the calling thread and on up to `threads` - 1 threads of its own (fewer where
// they cannot be started), and returns once every one is done. An exception from the calling
// thread's run calls `stop()`, after which every run must end soon, joins the others and goes on
// to the caller.
template <class Run, class Stop, class Start = StartThread>
void run_on_threads(std::size_t threads, Run& run, Stop stop, Start start = {}) {
  std::vector<std::thread> started;
  started.reserve(threads);
  const auto join = [&] {
    for (std::thread& t : started) t.join();
  };
  try {
    for (std::size_t t = 1; t < threads; ++t) started.push_back(start(run));
  } catch (const std::system_error&) {
    // Fewer threads: those there are do it all.
  }
  try {
    run();
  } catch (...) {
    stop();
    join();
    throw;
  }
  join();
}

// Starts `work` on a thread of its own, joined when the returned thread goes (an exception that
// leaves the caller included). Where no thread can be had, `work` is not run: for work that may be
// left undone (a hint), or that lies in what `work` holds going away, which it then does here.
template <class Work>
std::jthread start_if_possible(Work&& work) {
  try {
    return std::jthread(std::forward<Work>(work));
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return {};
}

// Runs `work(k, batch)` for k = 0, 1, 2, ... on `workers` threads at once (the calling thread and
// workers - 1 of their own), each taking the next k as soon as it is done with one, until a
// batch it makes is empty (`batch.empty()`) or one fails; a k past one that failed or came out
// empty is begun only by a thread that took it before then. Returns what a single thread going in
// order would have met first: the failure of the lowest k that failed or came out empty, or none
// when that one came out empty. Each thread has a batch of its own, reused for every k it takes.
// Where threads cannot be had, those that started and the calling thread share the work between
// them. Work that runs out of memory fails with not_enough_memory; any other exception from work
// on the calling thread stops the others and goes on to the caller.
template <class Batch, class Work, class Start = StartThread>
[[nodiscard]] std::error_code share_out(Work&& work, std::size_t workers, Start start = {}) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> end{SIZE_MAX};  // the lowest k that failed or came out empty
  std::mutex mutex;
  std::error_code failed;  // that of `end`
  const auto take_turns = [&] {
    Batch batch;
    for (std::size_t k; (k = next.fetch_add(1)) < end.load();) {
      std::error_code why;
      try {
        why = work(k, batch);
      } catch (const std::bad_alloc&) {
        why = std::make_error_code(std::errc::not_enough_memory);
      }
      if (!why && !batch.empty()) continue;
      const std::lock_guard lock(mutex);
      if (k < end.load()) {
        end.store(k);
        failed = why;
      }
      return;
    }
  };
  run_on_threads(
      workers, take_turns, [&] { end.store(0); }, start);
  return failed;
}

}  // namespace kit
