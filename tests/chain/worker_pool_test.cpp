#include "chain/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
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

TEST(WorkerPoolTest, OnlyAJoiningCallerRunsTasks) {
  WorkerPool pool(2);
  const std::thread::id me = std::this_thread::get_id();
  std::mutex mu;
  std::set<std::thread::id> threads;
  auto record = [&](std::size_t) {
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
  std::atomic<int> inside[2] = {0, 0};
  std::atomic<int> overlap{0};
  std::atomic<long> sum{0};
  auto caller = [&](int k, Caller mode) {
    for (int round = 0; round < 50; ++round) {
      pool.run(
          16,
          [&](std::size_t i) {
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
  EXPECT_EQ(sum.load(), 2L * 50 * (15 * 16 / 2));
}

}  // namespace
}  // namespace tessaron::chain
