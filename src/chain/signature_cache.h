#pragma once

// Remembers (transaction hash, public key, signature) triples that verified,
// so admission, block packing and import verify each signature once. The
// triple is kept whole: a hit needs no trust in anything but SHA-512 binding
// the hash to the signed bytes.
//
// Thread-safe (the import's verify pool fills it from several threads).
// Bounded: past the capacity the oldest entries of a shard are dropped. Only
// successes are kept, so an attacker can fill it only with signatures that
// verify, and a miss merely costs one verification again.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "core/block.h"
#include "core/transaction.h"
#include "utils/bytes.h"

namespace tessaron::chain {

class VerifiedSignatureCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 32768;

  explicit VerifiedSignatureCache(std::size_t capacity = kDefaultCapacity);
  VerifiedSignatureCache(const VerifiedSignatureCache&) = delete;
  VerifiedSignatureCache& operator=(const VerifiedSignatureCache&) = delete;

  // The transaction's signature check (system types pass unseen, as
  // Transaction::verify_signature says); a fresh success is remembered.
  bool verify(const core::Transaction& tx);
  // The header's proposer signature, as BlockHeader::verify_signature, under
  // the header hash (the SHA-512 of the signed bytes): a relayed block's
  // header is checked on receipt and again by the import.
  bool verify(const core::BlockHeader& header);
  // Ed25519 of `message` under `public_key`, remembered under `message_hash`
  // (the SHA-512 of the message). For signatures that verify_signature does
  // not look at, such as the founder's on a treasury transaction.
  bool verify(utils::ByteView message_hash, utils::ByteView public_key, utils::ByteView signature,
              utils::ByteView message);

  bool contains(utils::ByteView message_hash, utils::ByteView public_key,
                utils::ByteView signature) const;
  // Wrong lengths are ignored.
  void insert(utils::ByteView message_hash, utils::ByteView public_key, utils::ByteView signature);
  void clear();

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }
  std::uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  std::uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kShards = 16;
  struct Entry {
    std::array<std::uint8_t, 64 + 32 + 64> bytes;
    bool operator==(const Entry&) const = default;
  };
  struct EntryHash {
    std::uint64_t key;
    std::size_t operator()(const Entry& e) const noexcept;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_set<Entry, EntryHash> set;
    std::deque<Entry> order;  // oldest first
    explicit Shard(std::uint64_t key) : set(16, EntryHash{key}) {}
  };

  static bool make_entry(utils::ByteView hash, utils::ByteView key, utils::ByteView sig,
                         Entry& out);
  Shard& shard_of(const Entry& e) const;

  std::size_t capacity_;
  std::size_t per_shard_;
  std::uint64_t key_;
  std::array<std::unique_ptr<Shard>, kShards> shards_;
  mutable std::atomic<std::uint64_t> hits_{0};
  mutable std::atomic<std::uint64_t> misses_{0};
};

}  // namespace tessaron::chain
