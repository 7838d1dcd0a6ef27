// The pool that makes the pictures of an extraction: results in the order handed in, whatever
// order the workers finish in, and every job run even when the pool goes before it is taken.
#include "texinsert/ordered_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace {

TEST(OrderedWork, ResultsComeBackInTheOrderHandedIn) {
  for (const unsigned threads : {0u, 1u, 3u}) {
    SCOPED_TRACE(threads);
    texinsert::OrderedWork<int> work(threads);
    // With workers, the first job finishes only after the last has run.
    std::promise<void> last_ran;
    std::shared_future<void> last = last_ran.get_future().share();
    work.submit([last, threads] {
      if (threads > 1) last.wait();
      return 0;
    });
    for (int k = 1; k < 9; ++k) work.submit([k] { return k; });
    work.submit([&last_ran] {
      last_ran.set_value();
      return 9;
    });
    EXPECT_EQ(work.pending(), 10u);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(work.take(), k);
    EXPECT_EQ(work.pending(), 0u);
  }
}

TEST(OrderedWork, JobsNotTakenStillRunBeforeThePoolIsGone) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    texinsert::OrderedWork<int> work(2);
    for (int k = 0; k < 50; ++k) {
      work.submit([ran] { return ++*ran; });
    }
    work.take();
  }
  EXPECT_EQ(ran->load(), 50);
}

}  // namespace
