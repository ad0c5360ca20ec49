/*
 * Tracks for each slot how much stake has attested to its block and marks the block final once the
 * share reaches FINALITY_THRESHOLD. register_block opens the record with the proposer's own stake,
 * add_attestation adds verified votes, and both end in check_finality, which sets the flag and
 * notes the hash in the history. new_epoch drops the records and keeps the finalized hashes, so
 * is_finalized looks in the records first and then in the history. Attestations count only after
 * register_block has opened their slot and before new_epoch clears it.
 */
#include "consensus/finality.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

#include "consensus/dict_util.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "protocol/consensus.h"

namespace tessaron::consensus {

namespace json = utils::json;
using utils::BigInt;
using utils::Bytes;
using utils::ByteView;

namespace {

// round(x, 4) with halves to even on the exact binary value.
double round4(double x) {
  // Infinities and NaN go back unchanged, as they have no decimal digits to round.
  if (!std::isfinite(x)) return x;
  // The largest double has 309 digits before the point; with sign, point and four decimals it
  // fits, so the result of to_chars needs no error check.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::fixed, 4);
  double out = 0.0;
  std::from_chars(buf, res.ptr, out);
  return out;
}

}  // namespace

namespace finality {

json::Value Attestation::to_dict() const {
  json::Object o;
  o.set("slot", json::Value(static_cast<long long>(slot)));
  o.set("block_hash", json::Value(utils::to_hex(block_hash)));
  o.set("validator_address", json::Value(utils::to_hex(validator_address)));
  o.set("signature", json::Value(utils::to_hex(signature)));
  o.set("timestamp", json::Value(timestamp));
  return json::Value(std::move(o));
}

Attestation Attestation::from_dict(const json::Value& obj) {
  Attestation a;
  a.slot = detail::require_member(obj, "slot").as_int64();
  a.block_hash = detail::hex_member(detail::require_member(obj, "block_hash"));
  a.validator_address = detail::hex_member(detail::require_member(obj, "validator_address"));
  a.signature = detail::hex_member(detail::require_member(obj, "signature"));
  if (auto* m = detail::find_member(obj, "timestamp")) a.timestamp = m->as_number();
  return a;
}

}  // namespace finality

// No active stake counts as a ratio of 0, which avoids a division by zero.
double BlockFinality::attestation_ratio() const {
  if (total_active_stake == 0) return 0.0;
  return utils::quotient_to_double(attested_stake, total_active_stake);
}

bool BlockFinality::has_attested(ByteView address) const { return attester_set_.contains(address); }

// The set insert decides: a repeated address returns false before its stake is added, so each
// attester counts once. The list, the set and the stake sum change together here.
bool BlockFinality::add_attester(ByteView address, const BigInt& stake) {
  if (!attester_set_.insert(address)) return false;
  attestations.emplace_back(address.begin(), address.end());
  attested_stake += stake;
  return true;
}

// The lookup set and the cached message are left out; from_dict rebuilds the first from the list,
// and add_attestation makes the second again when it needs it.
json::Value BlockFinality::to_dict() const {
  json::Array atts;
  atts.reserve(attestations.size());
  for (const auto& a : attestations) atts.push_back(json::Value(utils::to_hex(a)));
  json::Object o;
  o.set("slot", json::Value(static_cast<long long>(slot)));
  o.set("block_hash", json::Value(utils::to_hex(block_hash)));
  o.set("proposer", json::Value(utils::to_hex(proposer)));
  o.set("attestations", json::Value(std::move(atts)));
  o.set("attested_stake", json::Value(attested_stake));
  o.set("total_active_stake", json::Value(total_active_stake));
  o.set("finalized", json::Value(finalized));
  o.set("finalized_at", json::Value(finalized_at));
  return json::Value(std::move(o));
}

BlockFinality BlockFinality::from_dict(const json::Value& obj) {
  BlockFinality b;
  b.slot = detail::require_member(obj, "slot").as_int64();
  b.block_hash = detail::hex_member(detail::require_member(obj, "block_hash"));
  b.proposer = detail::hex_member(detail::require_member(obj, "proposer"));
  if (auto* m = detail::find_member(obj, "attestations")) {
    for (const json::Value& a : m->as_array()) {
      Bytes addr = detail::hex_member(a);
      // Repeated addresses are dropped to keep list and set alike. The attested stake below is
      // taken as stored, not summed again from the list.
      if (b.attester_set_.insert(addr)) b.attestations.push_back(std::move(addr));
    }
  }
  if (auto* m = detail::find_member(obj, "attested_stake")) b.attested_stake = m->as_bigint();
  if (auto* m = detail::find_member(obj, "total_active_stake")) {
    b.total_active_stake = m->as_bigint();
  }
  if (auto* m = detail::find_member(obj, "finalized")) b.finalized = m->as_bool();
  if (auto* m = detail::find_member(obj, "finalized_at")) b.finalized_at = m->as_number();
  return b;
}

// Keeps pointers to both arguments, so the registry and the clock must outlive the tracker.
FinalityTracker::FinalityTracker(ValidatorRegistry& registry, const utils::Clock& clock)
    : registry_(&registry), clock_(&clock) {}

namespace {

// SHA-512 of BE8(slot) || block_hash for a slot of at least 0; a block hash
// of the usual size is laid out on the stack (this runs per attestation).
void attestation_message_into(std::int64_t slot, ByteView block_hash,
                              std::span<std::uint8_t, crypto::kSha512Size> out) {
  // Room for the 8 slot bytes and a hash of up to 64 bytes. A longer hash goes to the heap buffer,
  // which is declared out here because buf still points into it when the digest is taken.
  std::uint8_t fixed[8 + crypto::kSha512Size];
  Bytes grown;
  std::uint8_t* buf = fixed;
  if (block_hash.size() > crypto::kSha512Size) {
    grown.resize(8 + block_hash.size());
    buf = grown.data();
  }
  for (int i = 0; i < 8; ++i) {
    // Highest byte first: slot 258 becomes six zero bytes, then 01 02.
    buf[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(slot) >> (8 * (7 - i)));
  }
  std::copy(block_hash.begin(), block_hash.end(), buf + 8);
  crypto::sha512_into(ByteView(buf, 8 + block_hash.size()), out);
}

}  // namespace

// Throws on a negative slot, where verify_attestation_signature answers false for the same input.
Bytes FinalityTracker::compute_attestation_message(std::int64_t slot, ByteView block_hash) {
  if (slot < 0) {
    throw std::invalid_argument("slot must be between 0 and 2^64 - 1, got " + std::to_string(slot));
  }
  Bytes out(crypto::kSha512Size);
  attestation_message_into(slot, block_hash,
                           std::span<std::uint8_t, crypto::kSha512Size>(out.data(), out.size()));
  return out;
}

// Checks a signature without needing a registered block. The signature covers the 64-byte digest
// of slot and hash, not the raw fields. add_attestation makes the same check with the digest
// cached in its record.
bool FinalityTracker::verify_attestation_signature(std::int64_t slot, ByteView block_hash,
                                                   ByteView validator_pubkey, ByteView signature) {
  if (slot < 0) return false;
  std::uint8_t message[crypto::kSha512Size];
  attestation_message_into(slot, block_hash, message);
  return crypto::KeyPair::verify(validator_pubkey, signature, message);
}

namespace {

// False only when the exact ratio is surely below the threshold. The two
// stakes as doubles divide to within a few units in the last place of the
// exact quotient, so a result clearly below spares the exact big-integer
// division that runs per attestation; anything near, infinite or NaN takes
// the exact path.
bool may_reach_threshold(const BlockFinality& r) {
  // With no active stake this is NaN or infinite. Neither compares as below the threshold, so the
  // exact path runs and attestation_ratio answers 0.
  const double approx =
      r.attested_stake.convert_to<double>() / r.total_active_stake.convert_to<double>();
  // The margin of 2^-40 is far wider than the rounding error of doubles, so a ratio exactly at the
  // threshold is not turned away here.
  return !(approx < protocol::FINALITY_THRESHOLD * (1.0 - 0x1p-40));
}

}  // namespace

// Returns whether the record is final. A record already final is left alone, so finalized_at keeps
// the time of the first crossing.
bool FinalityTracker::check_finality(BlockFinality& record, double now) {
  if (record.finalized) return true;
  if (may_reach_threshold(record) && record.attestation_ratio() >= protocol::FINALITY_THRESHOLD) {
    record.finalized = true;
    record.finalized_at = now;
    // Slots can become final out of order. If slot 7 follows slot 9, the last finalized slot stays
    // 9 while the history still gains 7.
    if (record.slot > last_finalized_slot_) {
      last_finalized_slot_ = record.slot;
      last_finalized_hash_ = record.block_hash;
    }
    history_[record.slot] = record.block_hash;
    return true;
  }
  return false;
}

// Replaces whatever record the slot had, along with its attestations.
const BlockFinality& FinalityTracker::register_block(std::int64_t slot, ByteView block_hash,
                                                     ByteView proposer, std::optional<double> now) {
  BlockFinality record;
  record.slot = slot;
  record.block_hash.assign(block_hash.begin(), block_hash.end());
  record.proposer.assign(proposer.begin(), proposer.end());
  // Fixed at registration: the shares of this block are measured against this total even if the
  // registry's active stake changes later.
  record.total_active_stake = registry_->active_stake();
  // An active proposer counts as the first attester without a signature: with 40 of 100 staked the
  // record starts at a ratio of 0.4. An unknown or inactive proposer adds nothing.
  const Validator* p = registry_->find(proposer);
  // The bytes it was found by equal its address and are at hand.
  if (p && p->is_active()) record.add_attester(proposer, p->total_stake());
  // The proposer's stake alone may reach the threshold, in which case the block is final before
  // any attestation arrives.
  check_finality(record, now ? *now : clock_->wall());
  BlockFinality& stored = blocks_[slot];
  stored = std::move(record);
  return stored;
}

// True means the vote was counted, whether or not it made the block final. The lookups and
// comparisons come first because the signature check is the costly step.
bool FinalityTracker::add_attestation(std::int64_t slot, ByteView block_hash,
                                      ByteView validator_address, ByteView signature,
                                      std::optional<double> now) {
  auto it = blocks_.find(slot);
  if (it == blocks_.end()) return false;
  BlockFinality& record = it->second;
  // The four-iterator form also compares lengths, so a shortened hash does not match.
  if (!std::equal(record.block_hash.begin(), record.block_hash.end(), block_hash.begin(),
                  block_hash.end())) {
    return false;
  }
  // Once the block is final, further votes are turned away and do not appear in its attester list.
  if (record.finalized) return false;
  if (record.has_attested(validator_address)) return false;
  const Validator* v = registry_->find(validator_address);
  if (!v || !v->is_active()) return false;
  if (v->pubkey.empty() || signature.empty()) return false;
  if (slot < 0) return false;  // no message can be encoded
  // By this point slot and hash equal the record's own, so one digest serves the votes that follow
  // for this block.
  if (!record.message_) {
    record.message_.emplace();
    attestation_message_into(slot, block_hash, *record.message_);
  }
  if (!crypto::KeyPair::verify(v->pubkey, signature, *record.message_)) return false;
  // The return value can be ignored, since has_attested has already ruled out a repeat. The stake
  // is the validator's current one.
  record.add_attester(validator_address, v->total_stake());
  check_finality(record, now ? *now : clock_->wall());
  return true;
}

bool FinalityTracker::is_finalized(std::int64_t slot, std::optional<ByteView> block_hash) const {
  // Reads block_hash without a test, so it may be called only when a hash was given.
  auto same = [&](const Bytes& stored) {
    return std::equal(stored.begin(), stored.end(), block_hash->begin(), block_hash->end());
  };
  auto it = blocks_.find(slot);
  // A record in blocks_ decides alone; the history answers only for slots without one. Without a
  // hash the question is just whether the slot has a finalized block.
  if (it != blocks_.end()) {
    if (!it->second.finalized) return false;
    return block_hash ? same(it->second.block_hash) : true;
  }
  auto h = history_.find(slot);
  if (h == history_.end()) return false;
  return block_hash ? same(h->second) : true;
}

// The pointer leads into blocks_: new_epoch ends its life, and registering the slot again
// overwrites what it points to.
const BlockFinality* FinalityTracker::get_finality_info(std::int64_t slot) const {
  auto it = blocks_.find(slot);
  return it == blocks_.end() ? nullptr : &it->second;
}

// Covers slots that still have a record; after new_epoch even a finalized slot gives an absent
// value.
std::optional<json::Value> FinalityTracker::attestation_progress(std::int64_t slot) const {
  const BlockFinality* r = get_finality_info(slot);
  if (r == nullptr) return std::nullopt;
  json::Object o;
  o.set("slot", json::Value(static_cast<long long>(r->slot)));
  o.set("block_hash", json::Value(utils::to_hex(r->block_hash)));
  o.set("attestation_count", json::Value(static_cast<unsigned long long>(r->attestation_count())));
  o.set("attested_stake", json::Value(r->attested_stake));
  o.set("total_active_stake", json::Value(r->total_active_stake));
  // Rounded for reading only: a ratio of 0.66666 shows as 0.6667. The finalized flag comes from
  // the unrounded ratio, so the two can seem to disagree close to the threshold.
  o.set("attestation_ratio", json::Value(round4(r->attestation_ratio())));
  o.set("finality_threshold", json::Value(protocol::FINALITY_THRESHOLD));
  o.set("finalized", json::Value(r->finalized));
  o.set("finalized_at", json::Value(r->finalized_at));
  return json::Value(std::move(o));
}

// A head count rounded up: 7 active validators at a threshold of 0.6 would give 4.2 and so 5. It
// is an estimate, as check_finality goes by stake and not by number.
std::int64_t FinalityTracker::required_attestations() const {
  double needed = static_cast<double>(registry_->active_count()) * protocol::FINALITY_THRESHOLD;
  return static_cast<std::int64_t>(std::ceil(needed));
}

// Goes by who is active now, not when the block was registered. An empty answer can mean that
// everyone attested or that the slot has no record.
std::vector<Bytes> FinalityTracker::get_non_attesting_validators(std::int64_t slot) const {
  std::vector<Bytes> out;
  const BlockFinality* r = get_finality_info(slot);
  if (r == nullptr) return out;
  for (const auto& v : registry_->all_validators()) {
    if (v->is_active() && !r->has_attested(v->address)) out.push_back(v->address);
  }
  return out;
}

void FinalityTracker::new_epoch() {
  for (const auto& [slot, record] : blocks_) {
    // check_finality normally has the hash in the history already. This catches records restored
    // as finalized without a history entry, and leaves existing entries as they are.
    if (record.finalized && history_.count(slot) == 0) history_[slot] = record.block_hash;
  }
  // Unfinalized blocks are forgotten here, so a late attestation for one finds no record and is
  // refused.
  blocks_.clear();
}

json::Value FinalityTracker::to_dict() const {
  json::Object blocks;
  for (const auto& [slot, record] : blocks_) blocks.set(std::to_string(slot), record.to_dict());
  json::Object hist;
  for (const auto& [slot, hash] : history_) {
    hist.set(std::to_string(slot), json::Value(utils::to_hex(hash)));
  }
  json::Object o;
  o.set("blocks", json::Value(std::move(blocks)));
  o.set("last_finalized_slot", json::Value(static_cast<long long>(last_finalized_slot_)));
  o.set("last_finalized_hash", json::Value(utils::to_hex(last_finalized_hash_)));
  o.set("finalized_history", json::Value(std::move(hist)));
  return json::Value(std::move(o));
}

// Each member is optional and keeps its default when absent. The last finalized slot and hash are
// taken as stored, not worked out from the blocks or the history.
FinalityTracker FinalityTracker::from_dict(const json::Value& obj, ValidatorRegistry& registry,
                                           const utils::Clock& clock) {
  FinalityTracker t(registry, clock);
  if (auto* m = detail::find_member(obj, "blocks")) {
    for (const auto& [key, value] : m->as_object()) {
      t.blocks_[detail::parse_int_key(key)] = BlockFinality::from_dict(value);
    }
  }
  if (auto* m = detail::find_member(obj, "last_finalized_slot")) {
    t.last_finalized_slot_ = m->as_int64();
  }
  if (auto* m = detail::find_member(obj, "last_finalized_hash")) {
    t.last_finalized_hash_ = detail::hex_member(*m);
  }
  if (auto* m = detail::find_member(obj, "finalized_history")) {
    for (const auto& [key, value] : m->as_object()) {
      t.history_[detail::parse_int_key(key)] = detail::hex_member(value);
    }
  }
  return t;
}

}  // namespace tessaron::consensus
