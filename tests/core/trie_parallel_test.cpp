// A root hashed through a task runner is the serial root: same hashes, same
// work counted, same error, and a failed root leaves the trie consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/trie.h"
#include "utils/bytes.h"

namespace tessaron::core {
namespace {

using utils::Bytes;
using Task = std::function<void(std::size_t)>;

// Four threads taking tasks in turn.
void run_on_threads(std::size_t count, const Task& task) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) task(i);
    });
  }
  for (std::thread& t : threads) t.join();
}

// Counts what it was given: the parallel path must really be taken.
struct ReverseRunner {
  std::size_t calls = 0;
  std::size_t tasks = 0;
  void operator()(std::size_t count, const Task& task) {
    ++calls;
    tasks += count;
    for (std::size_t i = count; i-- > 0;) task(i);
  }
};

// Values by key; read from several threads at once. Throws for the keys in
// `failing` (their hex as the message).
class Values : public TrieValueSource {
 public:
  void append_value(utils::ByteView key, const void*, Bytes& out) const override {
    const Bytes k(key.begin(), key.end());
    if (failing.count(k) != 0) throw std::runtime_error(utils::to_hex(k));
    const Bytes& v = values.at(k);
    out.insert(out.end(), v.begin(), v.end());
  }
  std::map<Bytes, Bytes> values;
  std::set<Bytes> failing;
};

void expect_same_work(const TrieHashWork& a, const TrieHashWork& b, const std::string& where) {
  EXPECT_EQ(a.nodes, b.nodes) << where;
  EXPECT_EQ(a.bytes, b.bytes) << where;
  EXPECT_EQ(a.blocks, b.blocks) << where;
}

// Uniform keys, keys under one long shared run (one heavy subtree), and
// short keys over a small alphabet (prefixes of each other: branch values).
Bytes random_key(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: {
      Bytes k(20, 0);
      k[0] = 0x5a;
      for (int b = 17; b < 20; ++b) k[b] = static_cast<std::uint8_t>(rng() % 5);
      return k;
    }
    case 1: {
      Bytes k(rng() % 4);
      for (auto& b : k) b = static_cast<std::uint8_t>(rng() % 3 * 0x11);
      return k;
    }
    default: {
      Bytes k(20);
      for (auto& b : k) b = static_cast<std::uint8_t>(rng());
      return k;
    }
  }
}

// Tries filled alike (touched ones read through the source, the others
// holding put values), each hashed serially, on threads or in reverse on
// the caller's thread, after rounds of few to thousands of changes.
TEST(TrieParallel, RootsAndWorkEqualTheSerialOnes) {
  std::mt19937_64 rng(41);
  const TrieTaskRunner threads = run_on_threads;
  ReverseRunner reverse_counts;
  const TrieTaskRunner reverse = [&](std::size_t n, const Task& t) { reverse_counts(n, t); };
  const TrieTaskRunner* runners[] = {nullptr, &threads, &reverse};
  Values source;
  std::vector<Bytes> used;  // keys held now or before
  MerklePatriciaTrie touched[3];
  MerklePatriciaTrie kept[3];
  for (int round = 0; round < 24; ++round) {
    const std::size_t changes = round % 3 == 0 ? rng() % 40 : 200 + rng() % 3000;
    for (std::size_t c = 0; c < changes; ++c) {
      const Bytes k = rng() % 3 == 0 && !used.empty() ? used[rng() % used.size()] : random_key(rng);
      used.push_back(k);
      if (rng() % 6 == 0) {
        source.values.erase(k);
        for (int r = 0; r < 3; ++r) {
          touched[r].remove(k);
          kept[r].remove(k);
        }
        continue;
      }
      const Bytes v(1 + rng() % 200, static_cast<std::uint8_t>(rng()));
      source.values[k] = v;
      for (int r = 0; r < 3; ++r) {
        touched[r].touch(k);
        kept[r].put(k, v);
      }
    }
    const std::string where = "round " + std::to_string(round);
    const Bytes root = touched[0].root_hash(&source);
    ASSERT_EQ(kept[0].root_hash(), root) << where;
    for (int r = 1; r < 3; ++r) {
      ASSERT_EQ(touched[r].root_hash(&source, runners[r]), root) << where << " runner " << r;
      ASSERT_EQ(kept[r].root_hash(nullptr, runners[r]), root) << where << " runner " << r;
      expect_same_work(touched[r].hash_work(), touched[0].hash_work(), where);
      expect_same_work(kept[r].hash_work(), kept[0].hash_work(), where);
    }
  }
  // The large rounds were cut into many tasks.
  EXPECT_GE(reverse_counts.calls, 10u);
  EXPECT_GE(reverse_counts.tasks, 20 * reverse_counts.calls);
}

// A root whose tasks fail throws the serial root's error (that of the first
// failing leaf), and the trie's next root is a fresh trie's, each node hashed
// once over both roots.
TEST(TrieParallel, AFailedTaskLeavesTheTrieConsistent) {
  struct Case {
    const char* name;
    bool with_source;  // else no source at all: every task fails
    bool on_threads;
  };
  const Case cases[] = {
      {"two failing keys, threads", true, true},
      {"two failing keys, reverse", true, false},
      {"no source, threads", false, true},
      {"no source, reverse", false, false},
  };
  for (const Case& c : cases) {
    std::mt19937_64 rng(5);
    Values source;
    MerklePatriciaTrie t;
    for (int i = 0; i < 3000; ++i) source.values[random_key(rng)] = Bytes(40, 1);
    // twin goes through the same changes with serial roots that never fail.
    MerklePatriciaTrie twin;
    for (const auto& [k, v] : source.values) {
      t.touch(k);
      twin.touch(k);
    }
    (void)t.root_hash(&source);
    (void)twin.root_hash(&source);
    // A change over the whole trie, two of its values failing.
    for (auto& [k, v] : source.values) {
      if (rng() % 2 == 0) continue;
      v.push_back(2);
      t.touch(k);
      twin.touch(k);
    }
    // Leaves far apart (no key extends a 20-byte one).
    std::vector<Bytes> leaves;
    for (const auto& [k, v] : source.values) {
      if (k.size() == 20 && k[0] != 0x5a) leaves.push_back(k);
    }
    source.failing.insert(leaves[leaves.size() / 5]);
    source.failing.insert(leaves[leaves.size() * 4 / 5]);
    const Values* values = c.with_source ? &source : nullptr;
    ReverseRunner reverse_counts;
    const TrieTaskRunner runner =
        c.on_threads
            ? TrieTaskRunner(run_on_threads)
            : TrieTaskRunner([&](std::size_t n, const Task& task) { reverse_counts(n, task); });
    std::string parallel_error;
    try {
      (void)t.root_hash(values, &runner);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::exception& e) {
      parallel_error = e.what();
    }
    if (!c.on_threads) {
      EXPECT_GE(reverse_counts.tasks, 2u) << c.name;
    }
    MerklePatriciaTrie serial;
    for (const auto& [k, v] : source.values) serial.touch(k);
    std::string serial_error;
    try {
      (void)serial.root_hash(values);
    } catch (const std::exception& e) {
      serial_error = e.what();
    }
    EXPECT_EQ(parallel_error, serial_error) << c.name;
    EXPECT_EQ(parallel_error, c.with_source ? utils::to_hex(*source.failing.begin())
                                            : "Trie value held by a source")
        << c.name;

    source.failing.clear();
    MerklePatriciaTrie fresh;
    for (const auto& [k, v] : source.values) fresh.touch(k);
    ASSERT_EQ(t.root_hash(&source), fresh.root_hash(&source)) << c.name;
    ASSERT_EQ(twin.root_hash(&source), fresh.root_hash(&source)) << c.name;
    // Every node hashed once: what the failed root finished is not redone.
    expect_same_work(t.hash_work(), twin.hash_work(), c.name);
  }
}

// Most keys under one long shared run, as filler accounts numbered in
// their last bytes: that subtree is cut into pieces hashed in a second round
// of tasks, and an error in it still comes where the serial hash meets it.
TEST(TrieParallel, AHeavySubtreeIsCutAndItsErrorsKeepTheSerialOrder) {
  std::mt19937_64 rng(9);
  Values source;
  Bytes first_light, last_light, heavy;
  for (std::uint32_t i = 0; i < 2000; ++i) {
    Bytes k(20, 0);
    k[0] = 0x5a;
    for (int b = 0; b < 4; ++b) k[16 + b] = static_cast<std::uint8_t>(i >> (8 * (3 - b)));
    source.values[k] = Bytes(30, 3);
    if (i == 1234) heavy = k;
  }
  for (int i = 0; i < 1000; ++i) {
    Bytes k(20);
    for (auto& b : k) b = static_cast<std::uint8_t>(rng());
    source.values[k] = Bytes(30, 4);
  }
  for (const auto& [k, v] : source.values) {
    if (k[0] < 0x50 && first_light.empty()) first_light = k;
    if (k[0] > 0x60) last_light = k;
  }

  struct Case {
    const char* name;
    std::vector<Bytes> failing;
    const Bytes* first;  // the serial root's error
  };
  const Case cases[] = {
      {"none", {}, nullptr},
      {"heavy before light", {heavy, last_light}, &heavy},
      {"light before heavy", {heavy, first_light}, &first_light},
  };
  for (const Case& c : cases) {
    for (bool on_threads : {true, false}) {
      const std::string where = std::string(c.name) + (on_threads ? ", threads" : ", reverse");
      source.failing = std::set<Bytes>(c.failing.begin(), c.failing.end());
      MerklePatriciaTrie t, twin;
      for (const auto& [k, v] : source.values) {
        t.touch(k);
        twin.touch(k);
      }
      ReverseRunner reverse_counts;
      const TrieTaskRunner runner =
          on_threads
              ? TrieTaskRunner(run_on_threads)
              : TrieTaskRunner([&](std::size_t n, const Task& task) { reverse_counts(n, task); });
      std::string error, serial_error;
      try {
        (void)t.root_hash(&source, &runner);
      } catch (const std::exception& e) {
        error = e.what();
      }
      try {
        (void)twin.root_hash(&source);
      } catch (const std::exception& e) {
        serial_error = e.what();
      }
      EXPECT_EQ(error, serial_error) << where;
      EXPECT_EQ(error, c.first ? utils::to_hex(*c.first) : "") << where;
      if (!on_threads) {
        // The light subtrees first, then the heavy one's pieces, in rounds.
        EXPECT_GE(reverse_counts.calls, 2u) << where;
        EXPECT_GE(reverse_counts.tasks, 40u) << where;
      }
      source.failing.clear();
      ASSERT_EQ(t.root_hash(&source, &runner), twin.root_hash(&source)) << where;
      expect_same_work(t.hash_work(), twin.hash_work(), where);
    }
  }
}

// Subtrees hashed on other threads while the writer goes on, each once the
// writer is past it: the root is the serial one, every node hashed once,
// and the notes joined from the threads let a hash log take it all back.
TEST(TrieParallel, SubtreesHashedBesideTheWriterGiveTheSerialRoot) {
  std::mt19937_64 rng(13);
  Values source;
  for (int i = 0; i < 4000; ++i) {
    Bytes k(20);
    for (auto& b : k) b = static_cast<std::uint8_t>(rng());
    source.values[k] = Bytes(30, 1);
  }
  // The keys by their subtree two nibbles down, the writer's order.
  std::vector<std::vector<Bytes>> under(256);
  for (const auto& [k, v] : source.values) under[k[0]].push_back(k);
  MerklePatriciaTrie t;
  MerklePatriciaTrie serial;
  for (const auto& [k, v] : source.values) {
    t.touch(k);
    serial.touch(k);
  }
  const Bytes before = t.root_hash(&source);
  (void)serial.root_hash(&source);
  const std::map<Bytes, Bytes> kept = source.values;
  const std::size_t mark = t.keep_hash_log();

  std::atomic<int> done{0};  // subtrees the writer is past
  std::atomic<int> next{0};
  std::vector<MerklePatriciaTrie::Beside> besides;
  for (int h = 0; h < 3; ++h) besides.push_back(t.beside());
  std::vector<std::thread> helpers;
  for (int h = 0; h < 3; ++h) {
    helpers.emplace_back([&, h] {
      for (int s = next++; s < 256; s = next++) {
        while (done.load(std::memory_order_acquire) <= s) std::this_thread::yield();
        if (!under[s].empty()) t.hash_below_beside(under[s].front(), 2, &source, besides[h]);
      }
    });
  }
  for (int s = 0; s < 256; ++s) {
    for (std::size_t j = 0; j < under[s].size(); j += 3) {
      const Bytes& k = under[s][j];
      source.values[k].push_back(static_cast<std::uint8_t>(s));
      t.touch(k);
      serial.touch(k);
    }
    done.store(s + 1, std::memory_order_release);
  }
  for (std::thread& h : helpers) h.join();
  for (MerklePatriciaTrie::Beside& b : besides) t.join(std::move(b));
  ASSERT_EQ(t.root_hash(&source), serial.root_hash(&source));
  expect_same_work(t.hash_work(), serial.hash_work(), "beside");

  source.values = kept;
  ASSERT_TRUE(t.restore_hashes(mark));
  const std::uint64_t hashed = t.hash_work().nodes;
  EXPECT_EQ(t.root_hash(&source), before);
  EXPECT_EQ(t.hash_work().nodes, hashed);
}

}  // namespace
}  // namespace tessaron::core
