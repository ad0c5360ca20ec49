/*
 * Remembers signatures that have passed verification, so that the same hash, key and signature
 * need not be verified twice. Each verify overload looks the triple up, runs the real check on a
 * miss and inserts it only on success, so failures are checked again each time. Entries are spread
 * over shards, each with its own mutex, a set for lookup and a queue for eviction order. The set
 * and queue of a shard must change together under its lock.
 */
#include "chain/signature_cache.h"

#include <bit>
#include <cstring>
#include <random>

#include "crypto/keys.h"

namespace tessaron::chain {

namespace {

constexpr std::size_t kHashSize = 64;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSigSize = 64;

// memcpy allows an unaligned address; the result depends on the machine's byte order, so it suits
// in-memory hashing only.
std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

std::size_t VerifiedSignatureCache::EntryHash::operator()(const Entry& e) const noexcept {
  // Keyed per process: the layout of the table is nothing an outsider can aim at.
  std::uint64_t h = key ^ load64(e.bytes.data());
  h = (h ^ std::rotl(load64(e.bytes.data() + kHashSize + kKeySize), 31)) * 0x9E3779B97F4A7C15ULL;
  h ^= load64(e.bytes.data() + kHashSize);
  h *= 0xBF58476D1CE4E5B9ULL;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

// The per-shard limit rounds up, so the total may slightly exceed the capacity: 100 entries over
// 16 shards would give 7 each, or 112.
VerifiedSignatureCache::VerifiedSignatureCache(std::size_t capacity)
    : capacity_(capacity), per_shard_((capacity + kShards - 1) / kShards) {
  std::random_device rd;
  key_ = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  for (auto& s : shards_) s = std::make_unique<Shard>(key_);
}

bool VerifiedSignatureCache::make_entry(utils::ByteView hash, utils::ByteView key,
                                        utils::ByteView sig, Entry& out) {
  // Exact sizes keep the three parts at fixed offsets, so different triples cannot run together
  // into the same bytes.
  if (hash.size() != kHashSize || key.size() != kKeySize || sig.size() != kSigSize) return false;
  std::memcpy(out.bytes.data(), hash.data(), kHashSize);
  std::memcpy(out.bytes.data() + kHashSize, key.data(), kKeySize);
  std::memcpy(out.bytes.data() + kHashSize + kKeySize, sig.data(), kSigSize);
  return true;
}

VerifiedSignatureCache::Shard& VerifiedSignatureCache::shard_of(const Entry& e) const {
  // The shift binds before the mask, and the mask reaches every shard only if kShards is a power
  // of two. A hash of 896 shifted by 7 gives 7, which is shard 7 of 16.
  return *shards_[EntryHash{key_}(e) >> 7 & (kShards - 1)];
}

bool VerifiedSignatureCache::contains(utils::ByteView hash, utils::ByteView key,
                                      utils::ByteView sig) const {
  Entry e;
  if (!make_entry(hash, key, sig, e)) return false;
  Shard& s = shard_of(e);
  std::lock_guard lock(s.mu);
  return s.set.count(e) != 0;
}

void VerifiedSignatureCache::insert(utils::ByteView hash, utils::ByteView key,
                                    utils::ByteView sig) {
  if (per_shard_ == 0) return;
  Entry e;
  if (!make_entry(hash, key, sig, e)) return;
  Shard& s = shard_of(e);
  std::lock_guard lock(s.mu);
  // A repeat stops here, so the queue holds no duplicates and an entry's age is not renewed;
  // eviction is first in, first out.
  if (!s.set.insert(e).second) return;
  s.order.push_back(e);
  while (s.order.size() > per_shard_) {
    s.set.erase(s.order.front());
    s.order.pop_front();
  }
}

// The message is not part of the lookup, so the caller must pass a hash that is bound to it; a hit
// never looks at the message. The lock is released between lookup and insert, so two threads may
// both verify one triple, and the second insert changes nothing.
bool VerifiedSignatureCache::verify(utils::ByteView hash, utils::ByteView key, utils::ByteView sig,
                                    utils::ByteView message) {
  if (contains(hash, key, sig)) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  if (!crypto::KeyPair::verify(key, sig, message)) return false;
  insert(hash, key, sig);
  return true;
}

bool VerifiedSignatureCache::verify(const core::Transaction& tx) {
  // System types bypass the cache and its counters.
  if (core::is_system_tx_type(tx.tx_type())) return tx.verify_signature();
  if (tx.sender().size() != kKeySize || tx.signature().size() != kSigSize) return false;
  const utils::Bytes& hash = tx.tx_hash();
  if (contains(hash, tx.sender(), tx.signature())) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  if (!tx.verify_signature()) return false;
  insert(hash, tx.sender(), tx.signature());
  return true;
}

bool VerifiedSignatureCache::verify(const core::BlockHeader& header) {
  const utils::Bytes& key = header.validator_pubkey();
  const utils::Bytes& sig = header.validator_signature();
  // Unexpected sizes cannot form an entry, so the header's own check decides, uncached.
  if (key.size() != kKeySize || sig.size() != kSigSize) return header.verify_signature();
  const utils::Bytes& hash = header.hash();
  if (contains(hash, key, sig)) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  if (!header.verify_signature()) return false;
  insert(hash, key, sig);
  return true;
}

// The hit and miss counters keep their values.
void VerifiedSignatureCache::clear() {
  for (auto& s : shards_) {
    std::lock_guard lock(s->mu);
    s->set.clear();
    s->order.clear();
  }
}

// Shards are locked one at a time, so under concurrent inserts the sum is not a snapshot of a
// single moment.
std::size_t VerifiedSignatureCache::size() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::lock_guard lock(s->mu);
    n += s->set.size();
  }
  return n;
}

}  // namespace tessaron::chain
