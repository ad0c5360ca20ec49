#pragma once

// Fee credits of a block, written to the state once per block instead of
// once per transaction. Within a block the same few accounts take a share of
// every fee: the producer, the treasury, the community pool, the burn account
// and each neural validator node (all NVNs the same amount). Their credits
// are owed here; an owed account is brought up to date before anything reads
// it, and all of them before the state root, so the state then equals
// crediting after every transaction.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/state.h"
#include "crypto/types.h"
#include "utils/bytes.h"
#include "utils/numeric.h"

namespace tessaron::chain {

class BlockCredits {
 public:
  // A new block with its NVN list in registry order (an address listed twice
  // is owed twice, as crediting each entry would give).
  void reset(const std::vector<crypto::Address>& nvn_addresses);
  void clear() { reset({}); }

  std::size_t nvn_count() const { return nvns_listed_; }

  // Once a transaction stands: each NVN is owed `per_nvn` more; `address` is
  // owed `amount` more. A zero credit still owes the account's existence.
  void add_per_nvn(const utils::BigInt& per_nvn);
  void add(const crypto::Address& address, const utils::BigInt& amount);

  // Writes what the address is owed so far (nothing for other addresses,
  // including byte strings that are no address).
  void settle(core::StateManager& state, const crypto::Address& address) {
    if (entries_.empty()) return;
    settle_slow(state, address);
  }
  void settle(core::StateManager& state, utils::ByteView address) {
    if (entries_.empty()) return;
    if (auto a = crypto::Address::from_bytes(address)) settle_slow(state, *a);
  }
  void settle_all(core::StateManager& state);

  // Settlements made after mark() are forgotten by rollback(mark): call it
  // together with the state revert that took their writes back.
  std::size_t mark() const { return journal_.size(); }
  void rollback(std::size_t mark);
  // No open snapshot can take the settlements back any more.
  void seal() { journal_.clear(); }

 private:
  struct Entry {
    std::int64_t nvn_multiplicity = 0;
    utils::BigInt owed = 0;     // direct credits since reset
    utils::BigInt settled = 0;  // of owed + multiplicity x NVN total, already written
    bool credited = false;      // some credit, possibly 0, is owed
    bool written = false;
  };
  struct Undo {
    Entry* entry;
    utils::BigInt settled;
    bool written;
  };
  void settle_slow(core::StateManager& state, const crypto::Address& address);
  void settle_entry(core::StateManager& state, const crypto::Address& address, Entry& e);
  utils::BigInt due(const Entry& e) const;

  std::size_t nvns_listed_ = 0;
  // First appearance; the table's elements stay put while it grows.
  std::vector<std::pair<const crypto::Address*, Entry*>> order_;
  std::unordered_map<crypto::Address, Entry> entries_;
  utils::BigInt nvn_total_ = 0;  // owed to each NVN since reset
  bool nvns_credited_ = false;
  std::vector<Undo> journal_;
};

}  // namespace tessaron::chain
