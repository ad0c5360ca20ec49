/*
 * Remembers which validators attested to a block and with what stake, and splits a reward among
 * them in proportion to it. Recording fills a table keyed by block hash and a list of the same
 * hashes in first-record order. The table cannot be walked, so the statistics and the saved form
 * go through the list and look each hash up; both must therefore hold the same blocks. Paying out
 * leaves the block in place, and clearing it is a separate call.
 */
#include "consensus/attestation_rewards.h"

#include <algorithm>

#include "consensus/dict_util.h"

namespace tessaron::consensus {

namespace json = utils::json;
using utils::BigInt;
using utils::Bytes;
using utils::ByteView;

// Returns false for a validator already recorded for this block; the stake given first is kept.
bool AttestationTracker::record_attestation(ByteView block_hash, ByteView validator,
                                            const BigInt& stake) {
  auto [entry, fresh] = blocks_.try_emplace(block_hash);
  // A hash is appended only when its table entry is new, so it is listed once.
  if (fresh) block_order_.emplace_back(block_hash.begin(), block_hash.end());
  // A repeated validator stops here, before pairs and the counter change, so nobody holds two
  // shares. The first insert into a new block succeeds, so a held block has at least one pair.
  if (!entry.recorded.insert(validator)) return false;
  entry.pairs.push_back({Bytes(validator.begin(), validator.end()), stake});
  total_recorded_ += 1;
  return true;
}

std::vector<rewards::Attestation> AttestationTracker::get_attestations(ByteView block_hash) const {
  const BlockEntry* entry = blocks_.find(block_hash);
  return entry == nullptr ? std::vector<rewards::Attestation>{} : entry->pairs;
}

BigInt AttestationTracker::get_total_attesting_stake(ByteView block_hash) const {
  BigInt sum = 0;
  const BlockEntry* entry = blocks_.find(block_hash);
  if (entry == nullptr) return sum;
  for (const auto& p : entry->pairs) sum += p.stake;
  return sum;
}

std::size_t AttestationTracker::get_attester_count(ByteView block_hash) const {
  const BlockEntry* entry = blocks_.find(block_hash);
  return entry == nullptr ? 0 : entry->pairs.size();
}

AttestationTracker::Payout AttestationTracker::distribute_attestation_rewards(
    ByteView block_hash, const BigInt& total_reward) {
  Payout out;
  const BlockEntry* entry = blocks_.find(block_hash);
  if (entry == nullptr) return out;
  const auto& pairs = entry->pairs;
  BigInt total_stake = 0;
  for (const auto& p : pairs) total_stake += p.stake;
  // Prevents a division by zero when the stakes add up to nothing. No one is paid then and the
  // counters below stay as they are.
  if (total_stake == 0) return out;

  BigInt given = 0;
  out.reserve(pairs.size());
  // Leaves out the last pair, which takes the rest. A reward of 100 over three equal stakes gives
  // 33, 33 and then 100 - 66 = 34.
  for (std::size_t i = 0; i + 1 < pairs.size(); ++i) {
    // Double arithmetic on purpose: every node truncates the same nearest double.
    BigInt share = utils::truncate_to_bigint(
        utils::quotient_to_double(total_reward * pairs[i].stake, total_stake));
    given += share;
    out.emplace_back(pairs[i].validator, std::move(share));
  }
  out.emplace_back(pairs.back().validator, total_reward - given);

  total_distributed_ += total_reward;
  blocks_processed_ += 1;
  return out;
}

void AttestationTracker::clear_block(ByteView block_hash) {
  // Leaving early for an unknown hash also guards the next statement: the search there has to
  // succeed, as erasing the end iterator is undefined.
  if (!blocks_.erase(block_hash)) return;
  block_order_.erase(std::find_if(block_order_.begin(), block_order_.end(), [&](const Bytes& h) {
    return std::ranges::equal(h, block_hash);
  }));
}

json::Value AttestationTracker::get_stats() const {
  std::size_t held = 0;
  // Dereferenced without a test because a listed hash has a table entry. This counts what is held
  // now, while total_recorded also covers cleared blocks.
  for (const Bytes& hash : block_order_) held += blocks_.find(hash)->pairs.size();
  json::Object o;
  o.set("tracked_blocks", json::Value(static_cast<unsigned long long>(blocks_.size())));
  o.set("total_attestations", json::Value(static_cast<unsigned long long>(held)));
  o.set("total_recorded", json::Value(static_cast<long long>(total_recorded_)));
  o.set("total_distributed", json::Value(total_distributed_));
  o.set("blocks_processed", json::Value(static_cast<long long>(blocks_processed_)));
  return json::Value(std::move(o));
}

json::Value AttestationTracker::to_dict() const {
  json::Object atts;
  // Following the list writes blocks in first-record order, which from_dict restores by replaying
  // them.
  for (const Bytes& hash : block_order_) {
    json::Array list;
    for (const auto& p : blocks_.find(hash)->pairs) {
      json::Object pair;
      pair.set("validator", json::Value(utils::to_hex(p.validator)));
      pair.set("stake", json::Value(p.stake));
      list.push_back(json::Value(std::move(pair)));
    }
    atts.set(utils::to_hex(hash), json::Value(std::move(list)));
  }
  json::Object stats;
  stats.set("total_recorded", json::Value(static_cast<long long>(total_recorded_)));
  stats.set("total_distributed", json::Value(total_distributed_));
  stats.set("blocks_processed", json::Value(static_cast<long long>(blocks_processed_)));
  json::Object o;
  o.set("attestations", json::Value(std::move(atts)));
  o.set("stats", json::Value(std::move(stats)));
  return json::Value(std::move(o));
}

AttestationTracker AttestationTracker::from_dict(const json::Value& obj) {
  AttestationTracker t;
  if (auto* m = detail::find_member(obj, "attestations")) {
    for (const auto& [hash_hex, list] : m->as_object()) {
      Bytes hash = detail::bytes_from_hex_text(hash_hex);
      for (const json::Value& pair : list.as_array()) {
        // Going through the normal path rebuilds the duplicate sets and the order list, and drops
        // repeated validators.
        t.record_attestation(hash, detail::hex_member(detail::require_member(pair, "validator")),
                             detail::require_member(pair, "stake").as_bigint());
      }
    }
  }
  // The replay above has raised total_recorded_, so the counters restart at zero before the saved
  // values replace them; a missing value leaves 0.
  t.total_recorded_ = 0;
  t.total_distributed_ = 0;
  t.blocks_processed_ = 0;
  if (auto* stats = detail::find_member(obj, "stats")) {
    if (auto* m = detail::find_member(*stats, "total_recorded")) t.total_recorded_ = m->as_int64();
    if (auto* m = detail::find_member(*stats, "total_distributed")) {
      t.total_distributed_ = m->as_bigint();
    }
    if (auto* m = detail::find_member(*stats, "blocks_processed")) {
      t.blocks_processed_ = m->as_int64();
    }
  }
  return t;
}

}  // namespace tessaron::consensus
