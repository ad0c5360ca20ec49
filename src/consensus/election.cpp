/*
 * Elects the active set of an epoch and draws one proposer per slot from it, the same ranked
 * stakes and seed giving the same order each time. run_election takes the ranked candidates from
 * the registry, marks them elected there, runs compute_proposer_order and stores the result under
 * its epoch and as the last result. Queries by epoch read these stored results and draw nothing
 * anew. Copies of a result share one fixed validator list; compact_before lets go of that list for
 * old epochs while their seeds, orders and stake totals stay.
 */
#include "consensus/election.h"

#include <array>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "consensus/dict_util.h"
#include "crypto/hash.h"
#include "protocol/chain.h"
#include "protocol/consensus.h"

namespace tessaron::consensus {

namespace json = utils::json;
using utils::BigInt;
using utils::Bytes;
using utils::ByteView;

namespace {

constexpr char kGenesisSeedText[] = "Tessaron GENESIS EPOCH SEED";
constexpr char kProposerTag[] = "PROPOSER";

// Appends the low width bytes of v, highest first: 258 at width 4 becomes 00 00 01 02. Width and
// byte order enter the hashes, so changing either changes the seeds and the proposers drawn from
// them.
void append_be(Bytes& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes sha512_with_be4(ByteView prefix, std::uint32_t v) {
  Bytes buf(prefix.begin(), prefix.end());
  append_be(buf, v, 4);
  return crypto::sha512(buf);
}

// hash_to_int(digest) mod m for a small modulus, without building a big integer.
std::uint64_t hash_mod_small(std::span<const std::uint8_t, crypto::kSha512Size> digest,
                             std::uint64_t m) {
  // Both branches read the first 32 of the 64 digest bytes as one big-endian number and reduce it
  // as they go, so they agree on the remainder and differ only in speed.
  if (m <= 0xffffffffu) {
    // Four bytes at a time: r < 2^32 keeps (r << 32 | word) within 64 bits.
    std::uint64_t r = 0;
    for (std::size_t i = 0; i < 32; i += 4) {
      std::uint64_t word = (std::uint64_t{digest[i]} << 24) | (std::uint64_t{digest[i + 1]} << 16) |
                           (std::uint64_t{digest[i + 2]} << 8) | digest[i + 3];
      r = ((r << 32) | word) % m;
    }
    return r;
  }
  // r stays below m, so r * 256 + 255 stays below 2^72; 64 bits would overflow here.
  unsigned __int128 r = 0;
  for (std::size_t i = 0; i < 32; ++i) r = (r * 256 + digest[i]) % m;
  return static_cast<std::uint64_t>(r);
}

}  // namespace

std::vector<Bytes> ElectionResult::active_addresses() const {
  std::vector<Bytes> out;
  out.reserve(active_set.size());
  for (const auto& v : active_set) out.push_back(v->address);
  return out;
}

std::vector<Bytes> ElectionResult::active_pubkeys() const {
  std::vector<Bytes> out;
  out.reserve(active_set.size());
  for (const auto& v : active_set) out.push_back(v->pubkey);
  return out;
}

std::optional<Bytes> ElectionResult::get_proposer(std::int64_t slot_in_epoch) const {
  auto it = proposer_order.find(slot_in_epoch);
  if (it == proposer_order.end()) return std::nullopt;
  return it->second;
}

ValidatorList::ValidatorList(std::vector<ValidatorPtr> list) {
  auto shared = std::make_shared<Shared>();
  shared->items = std::move(list);
  shared->indexed = true;
  std::uint32_t pos = 0;
  for (const auto& v : shared->items) {
    auto a = crypto::Address::from_bytes(v->address);
    // One address that does not fit the fixed size rules out the index for the whole list, since a
    // partly filled index would report the members after it as absent.
    if (!a) {
      shared->indexed = false;
      shared->index = crypto::AddressIndex();
      break;
    }
    bool inserted = false;
    // pos advances on a duplicate too, so indexed positions keep matching those in items.
    shared->index.find_or_insert(*a, pos++, inserted);
  }
  shared_ = std::move(shared);
}

// A default-made or compacted list has no shared block. The static empty vector gives begin() and
// end() the same container to point into, so loops over such a list simply do nothing.
const std::vector<ValidatorPtr>& ValidatorList::items() const {
  static const std::vector<ValidatorPtr> kNone;
  return shared_ ? shared_->items : kNone;
}

bool ValidatorList::contains(ByteView address) const {
  if (auto a = crypto::Address::from_bytes(address)) return contains(*a);
  for (const auto& v : items()) {
    if (std::ranges::equal(v->address, address)) return true;
  }
  return false;
}

bool ValidatorList::contains(const crypto::Address& address) const {
  if (!shared_) return false;
  if (shared_->indexed) return shared_->index.find(address) != crypto::AddressIndex::kAbsent;
  for (const auto& v : shared_->items) {
    if (address == utils::ByteView(v->address)) return true;
  }
  return false;
}

// Releases only this result's hold on the list; other copies, such as last_result_, keep theirs.
// Afterwards is_active answers false for everyone and active_count is 0, while total_active_stake
// keeps its value.
void ElectionResult::compact() { active_set = ValidatorList(); }

// The sign is tested before the cast, which would otherwise turn -1 into a huge index. Out of
// range answers null.
ValidatorPtr ElectionResult::validator_at_index(std::int64_t index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= active_set.size()) return nullptr;
  return active_set[static_cast<std::size_t>(index)];
}

// A compacted epoch writes an empty active_set beside its unchanged total, so the total cannot be
// recomputed from the written set.
json::Value ElectionResult::to_dict() const {
  json::Array set;
  set.reserve(active_set.size());
  for (const auto& v : active_set) set.push_back(v->to_dict());
  json::Object order;
  for (const auto& [slot, addr] : proposer_order) {
    order.set(std::to_string(slot), json::Value(utils::to_hex(addr)));
  }
  json::Object o;
  o.set("epoch", json::Value(static_cast<long long>(epoch)));
  o.set("epoch_seed", json::Value(utils::to_hex(epoch_seed)));
  o.set("active_set", json::Value(std::move(set)));
  o.set("proposer_order", json::Value(std::move(order)));
  o.set("total_active_stake", json::Value(total_active_stake));
  return json::Value(std::move(o));
}

// Takes the proposer order and the stake total as stored; neither is derived again from the
// restored validators.
ElectionResult ElectionResult::from_dict(const json::Value& obj) {
  ElectionResult r;
  r.epoch = detail::require_member(obj, "epoch").as_int64();
  r.epoch_seed = detail::hex_member(detail::require_member(obj, "epoch_seed"));
  std::vector<ValidatorPtr> active;
  for (const json::Value& item : detail::require_member(obj, "active_set").as_array()) {
    active.push_back(std::make_shared<Validator>(Validator::from_dict(item)));
  }
  r.active_set = ValidatorList(std::move(active));
  for (const auto& [key, value] : detail::require_member(obj, "proposer_order").as_object()) {
    r.proposer_order[detail::parse_int_key(key)] = detail::hex_member(value);
  }
  r.total_active_stake = detail::require_member(obj, "total_active_stake").as_bigint();
  return r;
}

Bytes ValidatorElection::genesis_seed() { return crypto::sha512(utils::as_view(kGenesisSeedText)); }

// The seed is SHA-512 of the hash followed by the epoch as 8 big-endian bytes, so one hash gives
// different seeds for different epochs. A negative epoch is refused because the unsigned cast
// would encode -1 as 2^64 - 1.
Bytes ValidatorElection::derive_epoch_seed(ByteView previous_block_hash, std::int64_t epoch) {
  if (epoch < 0) {
    throw std::invalid_argument("epoch must be between 0 and 2^64 - 1, got " +
                                std::to_string(epoch));
  }
  Bytes buf(previous_block_hash.begin(), previous_block_hash.end());
  append_be(buf, static_cast<std::uint64_t>(epoch), 8);
  return crypto::sha512(buf);
}

// For each slot, derives a slot seed, picks a committee (a seeded shuffle when there are more
// validators than seats, otherwise everyone) and draws one member weighted by stake. The rank
// order of the input matters: the same validators in another order can give other proposers. An
// empty list gives an empty map.
std::map<std::int64_t, Bytes> ValidatorElection::compute_proposer_order(
    const std::vector<ValidatorPtr>& ranked, ByteView epoch_seed) {
  const std::int64_t slots = protocol::SLOTS_PER_EPOCH;
  const std::size_t committee_size = static_cast<std::size_t>(protocol::COMMITTEE_SIZE);
  std::map<std::int64_t, Bytes> order;
  const std::size_t n = ranked.size();
  if (n == 0) return order;

  std::vector<BigInt> stakes;
  stakes.reserve(n);
  BigInt sum = 0;
  for (const auto& v : ranked) {
    stakes.push_back(v->total_stake());
    sum += stakes.back();
  }
  // With no stake at all there is nothing to weigh, so slots go round the ranking: three
  // validators serve slots 0 to 3 as ranks 0, 1, 2, 0.
  if (sum == 0) {
    for (std::int64_t s = 0; s < slots; ++s) {
      order[s] = ranked[static_cast<std::size_t>(s) % n]->address;
    }
    return order;
  }

  std::vector<std::uint32_t> indices(n);
  std::vector<std::uint32_t> committee;
  committee.reserve(committee_size);
  for (std::int64_t s = 0; s < slots; ++s) {
    Bytes slot_seed = sha512_with_be4(epoch_seed, static_cast<std::uint32_t>(s));
    committee.clear();
    if (n > committee_size) {
      // Starts again from rank order for each slot, so a slot's committee depends on its own seed
      // and not on the shuffles before it.
      for (std::size_t i = 0; i < n; ++i) indices[i] = static_cast<std::uint32_t>(i);
      // Hot loop: n - 1 digests per slot, on fixed buffers.
      std::array<std::uint8_t, crypto::kSha512Size + 4> input{};
      std::array<std::uint8_t, crypto::kSha512Size> digest{};
      std::copy(slot_seed.begin(), slot_seed.end(), input.begin());
      crypto::Sha512 hasher;  // one context for all n - 1 digests
      // Fisher-Yates from the back: position i swaps with some j from 0 to i, hence the modulus i
      // + 1. For i = 4, a remainder of 1 swaps positions 4 and 1. The hashed input is the slot
      // seed followed by i as 4 big-endian bytes.
      for (std::size_t i = n - 1; i >= 1; --i) {
        for (int b = 0; b < 4; ++b) {
          input[crypto::kSha512Size + b] = static_cast<std::uint8_t>(i >> (8 * (3 - b)));
        }
        hasher.update(input).final_into(digest);
        std::uint64_t j = hash_mod_small(digest, i + 1);
        if (j != i) std::swap(indices[i], indices[j]);
      }
      committee.assign(indices.begin(), indices.begin() + committee_size);
    } else {
      for (std::size_t i = 0; i < n; ++i) committee.push_back(static_cast<std::uint32_t>(i));
    }

    BigInt committee_stake = 0;
    for (std::uint32_t idx : committee) committee_stake += stakes[idx];
    // Validators without stake can fill a committee even when the total is above zero. The
    // remainder by zero below would fail, so the slot number picks the seat instead.
    if (committee_stake == 0) {
      order[s] = ranked[committee[static_cast<std::size_t>(s) % committee.size()]]->address;
      continue;
    }

    Bytes p_input = slot_seed;
    // Copies the eight letters without the terminating zero. The tag sets this hash input apart
    // from the shuffle's, which extends the same slot seed with a counter.
    p_input.insert(p_input.end(), kProposerTag, kProposerTag + 8);
    BigInt value = crypto::hash_to_int(crypto::sha512(p_input)) % committee_stake;

    // First member whose running bound is strictly above the value; the last
    // member stands in should none qualify.
    std::uint32_t chosen = committee.back();
    BigInt bound = 0;
    for (std::uint32_t idx : committee) {
      bound += stakes[idx];
      // With stakes 50, 30 and 20 the bounds are 50, 80 and 100: value 49 picks the first member,
      // 50 the second and 80 the third. A member without stake leaves the bound where it was and
      // is not picked here.
      if (value < bound) {
        chosen = idx;
        break;
      }
    }
    order[s] = ranked[chosen]->address;
  }
  return order;
}

void ValidatorElection::require_eligible(std::size_t count) {
  if (count < static_cast<std::size_t>(protocol::MIN_VALIDATORS)) {
    throw std::invalid_argument("Not enough eligible validators: " + std::to_string(count) +
                                " < MIN_VALIDATORS (" + std::to_string(protocol::MIN_VALIDATORS) +
                                ")");
  }
}

// Running an epoch again replaces its entry in the history. The returned reference is to
// last_result_, which the next run overwrites, so copy what must outlast it.
const ElectionResult& ValidatorElection::run_election(std::int64_t epoch, ByteView epoch_seed) {
  std::vector<ValidatorPtr> candidates = registry_->ranked_by_stake(true);
  require_eligible(candidates.size());

  // Comes after the eligibility check, so a throw there leaves the registry's statuses untouched.
  registry_->set_elected(candidates);

  ElectionResult result;
  result.epoch = epoch;
  result.epoch_seed.assign(epoch_seed.begin(), epoch_seed.end());
  for (const auto& v : candidates) result.total_active_stake += v->total_stake();
  result.proposer_order = compute_proposer_order(candidates, epoch_seed);
  // Moves the candidates away, so the stake total and the lottery above must have read them first.
  result.active_set = ValidatorList(std::move(candidates));

  history_[epoch] = result;
  last_result_ = std::move(result);
  return *last_result_;
}

const ElectionResult* ValidatorElection::get_result(std::int64_t epoch) const {
  auto it = history_.find(epoch);
  return it == history_.end() ? nullptr : &it->second;
}

std::optional<Bytes> ValidatorElection::get_proposer_for_slot(std::int64_t epoch,
                                                              std::int64_t slot_in_epoch) const {
  const ElectionResult* r = get_result(epoch);
  if (r == nullptr) return std::nullopt;
  return r->get_proposer(slot_in_epoch);
}

// Works on the history only. With the mark at 5 and epoch 8 it compacts 5, 6 and 7 and moves the
// mark to 8, so repeated calls skip what is done. An epoch at or below the mark changes nothing.
void ValidatorElection::compact_before(std::int64_t epoch) {
  for (auto it = history_.lower_bound(compacted_below_); it != history_.end() && it->first < epoch;
       ++it) {
    it->second.compact();
  }
  if (epoch > compacted_below_) compacted_below_ = epoch;
}

// False covers three cases: no election for the epoch, an epoch already compacted, and an address
// that was not elected.
bool ValidatorElection::is_validator_active(ByteView address, std::int64_t epoch) const {
  const ElectionResult* r = get_result(epoch);
  return r != nullptr && r->is_active(address);
}

bool ValidatorElection::is_validator_active(const crypto::Address& address,
                                            std::int64_t epoch) const {
  const ElectionResult* r = get_result(epoch);
  return r != nullptr && r->is_active(address);
}

json::Value ValidatorElection::to_dict() const {
  json::Object hist;
  for (const auto& [epoch, result] : history_) hist.set(std::to_string(epoch), result.to_dict());
  json::Object o;
  o.set("history", json::Value(std::move(hist)));
  return json::Value(std::move(o));
}

ValidatorElection ValidatorElection::from_dict(const json::Value& obj,
                                               ValidatorRegistry& registry) {
  ValidatorElection election(registry);
  if (const json::Value* hist = detail::find_member(obj, "history")) {
    for (const auto& [key, value] : hist->as_object()) {
      election.history_[detail::parse_int_key(key)] = ElectionResult::from_dict(value);
    }
  }
  // The last result is not saved on its own; the highest epoch in the history takes its place. An
  // empty history leaves it absent.
  if (!election.history_.empty()) election.last_result_ = election.history_.rbegin()->second;
  return election;
}

}  // namespace tessaron::consensus
