#include "chain/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tessaron::chain {
namespace {

TEST(WorkerPool, BackToBackLoopsRunEachTaskOnceInItsOwnLoop) {
  // A loop ends without waiting for workers that have not woken yet; they
  // must never run its task later, in the next loop's place.
  WorkerPool pool(8);
  for (std::size_t loop = 0; loop < 3000; ++loop) {
    const std::size_t count = loop % 7;  // 0 to 6: fewer tasks than workers too
    std::vector<std::atomic<int>> runs(count);
    const std::function<void(std::size_t)> task = [&](std::size_t i) { ++runs.at(i); };
    if (loop % 2 == 0) {
      pool.run(count, task);
    } else {
      pool.run_beside(count, task, [] {});
    }
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << loop << " " << i;
  }
}

TEST(WorkerPool, RunBesideRunsEveryTaskOnceAndBesideOnTheCaller) {
  WorkerPool pool(4);
  for (const std::size_t count : {0u, 1u, 3u, 500u}) {
    std::vector<std::atomic<int>> runs(count);
    std::thread::id beside_on;
    int besides = 0;
    pool.run_beside(
        count, [&](std::size_t i) { ++runs[i]; },
        [&] {
          beside_on = std::this_thread::get_id();
          ++besides;
        });
    EXPECT_EQ(besides, 1) << count;
    EXPECT_EQ(beside_on, std::this_thread::get_id()) << count;
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << count << " " << i;
  }
}

TEST(WorkerPool, ALoopStartedFromBesideRunsOnItsThread) {
  // The workers are busy with the outer loop: waiting for them would hang.
  WorkerPool pool(2);
  std::atomic<bool> release{false};
  std::vector<int> inner(50, 0);
  std::vector<std::thread::id> inner_on(50);
  pool.run_beside(
      2,
      [&](std::size_t) {
        while (!release.load()) std::this_thread::yield();
      },
      [&] {
        pool.run(inner.size(), [&](std::size_t i) {
          inner[i] = static_cast<int>(i) * 2;
          inner_on[i] = std::this_thread::get_id();
        });
        pool.run_beside(
            3, [&](std::size_t i) { inner[i] += 1; }, [&] { inner[10] += 100; });
        release = true;
      });
  for (std::size_t i = 0; i < inner.size(); ++i) {
    EXPECT_EQ(inner[i], static_cast<int>(i) * 2 + (i < 3 ? 1 : 0) + (i == 10 ? 100 : 0)) << i;
    EXPECT_EQ(inner_on[i], std::this_thread::get_id()) << i;
  }
  // Afterwards loops go to the workers again.
  std::atomic<int> on_caller{0};
  const std::thread::id caller = std::this_thread::get_id();
  pool.run(8, [&](std::size_t) { on_caller += std::this_thread::get_id() == caller; });
  EXPECT_EQ(on_caller.load(), 0);
}

TEST(WorkerPool, AThrowFromBesideReachesTheCallerAfterTheTasks) {
  WorkerPool pool(3);
  std::atomic<int> done{0};
  EXPECT_THROW(pool.run_beside(
                   64,
                   [&](std::size_t) {
                     std::this_thread::yield();
                     ++done;
                   },
                   [] { throw std::runtime_error("beside"); }),
               std::runtime_error);
  EXPECT_EQ(done.load(), 64);
  std::atomic<int> again{0};
  pool.run(10, [&](std::size_t) { ++again; });
  EXPECT_EQ(again.load(), 10);
}

}  // namespace
}  // namespace tessaron::chain
