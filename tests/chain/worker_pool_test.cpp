/*
 * Checks a WorkerPool by what its tasks see: they record hits, thread ids or CPU sets in locals
 * captured by reference, and the test reads those after the call returns. That works because run
 * and run_beside come back only when their tasks have ended, which several tests check in passing.
 * Unlucky timings are sought by repeating short loops on one pool. The last test reads real CPU
 * bindings, so it depends on the machine and is skipped where only one CPU is allowed.
 */
#include "chain/worker_pool.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tessaron::chain {
namespace {

using Caller = WorkerPool::Caller;

// Every index once per loop, whatever the count against the workers, and
// every write visible once run returns; many loops in a row on one pool.
TEST(WorkerPoolTest, RunsEveryTaskOnceInBothModes) {
  for (std::size_t workers : {1, 3, 8}) {
    WorkerPool pool(workers);
    EXPECT_EQ(pool.size(), workers);
    for (Caller caller : {Caller::Waits, Caller::Joins}) {
      // With 8 workers the counts up to 7 leave some without a task. At 0 the vector is empty, so
      // a call to the task would write outside it.
      for (std::size_t count : {0, 1, 2, 7, 64, 1000}) {
        for (int round = 0; round < 20; ++round) {
          std::vector<int> hits(count, 0);  // plain ints: the pool's join orders them
          pool.run(
              count, [&](std::size_t i) { ++hits[i]; }, caller);
          for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(hits[i], 1) << workers << " " << count << " " << i;
          }
        }
      }
    }
  }
}

// Thread ids tell who ran the tasks. Without a mode argument the caller's id must not turn up;
// with Joins the ceiling is 2 workers plus the caller, 3 ids. It is only a ceiling because the
// workers may take all 50 tasks before the caller gets one.
TEST(WorkerPoolTest, OnlyAJoiningCallerRunsTasks) {
  WorkerPool pool(2);
  const std::thread::id me = std::this_thread::get_id();
  std::mutex mu;
  std::set<std::thread::id> threads;
  auto record = [&](std::size_t) {
    // Tasks run on several threads at once and std::set has no locking of its own.
    std::lock_guard<std::mutex> lock(mu);
    threads.insert(std::this_thread::get_id());
  };
  for (int round = 0; round < 20; ++round) pool.run(50, record);
  EXPECT_EQ(threads.count(me), 0u);
  threads.clear();
  for (int round = 0; round < 20; ++round) pool.run(50, record, Caller::Joins);
  EXPECT_LE(threads.size(), 3u);
}

// A loop's tasks never run beside another caller's.
TEST(WorkerPoolTest, ConcurrentCallersTakeTurns) {
  WorkerPool pool(3);
  // Tasks of each caller that are running now, indexed by the caller's k.
  std::atomic<int> inside[2] = {0, 0};
  std::atomic<int> overlap{0};
  std::atomic<long> sum{0};
  auto caller = [&](int k, Caller mode) {
    for (int round = 0; round < 50; ++round) {
      pool.run(
          16,
          [&](std::size_t i) {
            // Raise the own count before reading the other's: with sequentially consistent
            // atomics, two tasks that both raise before either reads cannot both see 0.
            ++inside[k];
            if (inside[1 - k].load() != 0) ++overlap;
            sum += static_cast<long>(i);
            --inside[k];
          },
          mode);
    }
  };
  std::thread a(caller, 0, Caller::Waits);
  std::thread b(caller, 1, Caller::Joins);
  a.join();
  b.join();
  EXPECT_EQ(overlap.load(), 0);
  // Indexes 0 to 15 add up to 120, so 2 callers of 50 rounds give 12,000; a lost or repeated task
  // would shift the sum.
  EXPECT_EQ(sum.load(), 2L * 50 * (15 * 16 / 2));
}

TEST(WorkerPoolTest, BackToBackLoopsRunEachTaskOnceInItsOwnLoop) {
  // A loop ends without waiting for workers that have not woken yet; they
  // must never run its task later, in the next loop's place.
  WorkerPool pool(8);
  for (std::size_t loop = 0; loop < 3000; ++loop) {
    const std::size_t count = loop % 7;  // 0 to 6: fewer tasks than workers too
    std::vector<std::atomic<int>> runs(count);
    // The checked access matters when the count shrinks: loop 6 has 6 tasks and loop 7 none, so an
    // index 5 carried over would throw instead of writing outside the vector.
    const std::function<void(std::size_t)> task = [&](std::size_t i) { ++runs.at(i); };
    // Parity and the remainder by 7 share no factor, so any 14 loops in a row take each count
    // through both entry points.
    if (loop % 2 == 0) {
      pool.run(count, task);
    } else {
      pool.run_beside(count, task, [] {});
    }
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << loop << " " << i;
  }
}

TEST(WorkerPoolTest, RunBesideRunsEveryTaskOnceAndBesideOnTheCaller) {
  WorkerPool pool(4);
  // Count 0 has no task to wait for, yet beside must still run once.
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

TEST(WorkerPoolTest, ALoopStartedFromBesideRunsOnItsThread) {
  // The workers are busy with the outer loop: waiting for them would hang.
  WorkerPool pool(2);
  // Both outer tasks spin until this is set, and beside sets it only after its inner loops. The
  // workers are therefore held for as long as those loops run.
  std::atomic<bool> release{false};
  std::vector<int> inner(50, 0);
  std::vector<std::thread::id> inner_on(50);
  std::atomic<int> worker_says_here{0};
  bool beside_says_here = false;
  EXPECT_FALSE(pool.runs_beside_here());
  pool.run_beside(
      2,
      [&](std::size_t) {
        // The answer belongs to the asking thread: a worker must get false even while beside is
        // running on the caller.
        worker_says_here += pool.runs_beside_here();
        while (!release.load()) std::this_thread::yield();
      },
      [&] {
        beside_says_here = pool.runs_beside_here();
        pool.run(inner.size(), [&](std::size_t i) {
          inner[i] = static_cast<int>(i) * 2;
          inner_on[i] = std::this_thread::get_id();
        });
        // Adds to what the first inner loop stored, so it relies on that loop having finished.
        // Here too both the tasks and the nested beside are expected to run.
        pool.run_beside(
            3, [&](std::size_t i) { inner[i] += 1; }, [&] { inner[10] += 100; });
        release = true;
      });
  EXPECT_TRUE(beside_says_here);
  EXPECT_EQ(worker_says_here.load(), 0);
  EXPECT_FALSE(pool.runs_beside_here());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    // Index 2 ends as 4 + 1 = 5, index 10 as 20 + 100 = 120, index 11 stays 22.
    EXPECT_EQ(inner[i], static_cast<int>(i) * 2 + (i < 3 ? 1 : 0) + (i == 10 ? 100 : 0)) << i;
    EXPECT_EQ(inner_on[i], std::this_thread::get_id()) << i;
  }
  // Afterwards loops go to the workers again.
  std::atomic<int> on_caller{0};
  const std::thread::id caller = std::this_thread::get_id();
  // Counts the tasks that ran on this thread; if it were still treated as being inside beside, the
  // count would be 8.
  pool.run(8, [&](std::size_t) { on_caller += std::this_thread::get_id() == caller; });
  EXPECT_EQ(on_caller.load(), 0);
}

TEST(WorkerPoolTest, AThrowFromBesideReachesTheCallerAfterTheTasks) {
  WorkerPool pool(3);
  std::atomic<int> done{0};
  // The yields make it likely that beside throws while tasks are left. The exception must wait for
  // them, since they use locals of the caller that unwinding could destroy.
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
  // The pool must still take a loop after the throw.
  pool.run(10, [&](std::size_t) { ++again; });
  EXPECT_EQ(again.load(), 10);
}

TEST(WorkerPoolTest, SpreadCpusGivesEachWorkerItsOwnPastTheCallersFirst) {
  struct Case {
    std::vector<int> allowed;
    std::size_t workers;
    std::vector<int> cpus;
  };
  // A list comes back only if there is one CPU more than workers: 8 CPUs serve 7 workers, but 8
  // workers get an empty list.
  const std::vector<Case> cases = {
      {{0, 1, 2, 3, 4, 5, 6, 7}, 7, {1, 2, 3, 4, 5, 6, 7}},
      {{0, 1, 2, 3, 4, 5, 6, 7}, 3, {1, 2, 3}},
      {{0, 1, 2, 3, 4, 5, 6, 7}, 8, {}},  // one would share with the caller
      {{2, 5, 9}, 2, {5, 9}},             // a restricted set: its own numbers
      {{0, 1}, 1, {1}},
      {{3}, 1, {}},
      {{}, 1, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spread_cpus(c.allowed, c.workers), c.cpus) << c.allowed.size() << " " << c.workers;
  }
}

// Reads the affinity mask of whichever thread calls it, so inside a task it tells the worker's.
// The set is sorted, which makes its first element the lowest CPU.
std::set<int> cpus_of_this_thread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof set, &set), 0);
  std::set<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.insert(c);
  }
  return cpus;
}

// Each worker of a spread pool is bound to one CPU of the creator's, none to
// the first (the caller's) and no two to the same; a free pool's keep the
// creator's whole set.
TEST(WorkerPoolTest, ASpreadPoolBindsEachWorkerToACpuOfItsOwn) {
  const std::set<int> mine = cpus_of_this_thread();
  if (mine.size() < 2) GTEST_SKIP() << "one CPU: nothing to spread over";
  // One CPU is left for the caller: 2 allowed give 1 worker, 4 or more give 3.
  const std::size_t workers = std::min<std::size_t>(mine.size() - 1, 3);
  for (const auto placement : {WorkerPool::Placement::Spread, WorkerPool::Placement::Free}) {
    WorkerPool pool(workers, placement);
    std::mutex mu;
    std::map<std::thread::id, std::set<int>> seen;
    pool.run(64, [&](std::size_t) {
      std::set<int> cpus = cpus_of_this_thread();
      std::lock_guard lock(mu);
      seen[std::this_thread::get_id()] = std::move(cpus);
      // The lock is still held here, so the 64 sleeps follow one another, at least 12.8 ms in all,
      // while the other workers wake and take tasks.
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // lets every worker in
    });
    ASSERT_FALSE(seen.empty());
    std::set<int> taken;
    for (const auto& [id, cpus] : seen) {
      if (placement == WorkerPool::Placement::Free) {
        EXPECT_EQ(cpus, mine);
        continue;
      }
      ASSERT_EQ(cpus.size(), 1u);
      const int cpu = *cpus.begin();
      EXPECT_TRUE(mine.count(cpu) == 1 && cpu != *mine.begin()) << cpu;
      EXPECT_TRUE(taken.insert(cpu).second) << "two workers on CPU " << cpu;
    }
  }
}

}  // namespace
}  // namespace tessaron::chain
