#pragma once

// The attester share of a block's fees, owed to its neural validator nodes.
// Every transaction of a block owes each NVN the same amount (the share
// divided by their number), so a block keeps one running total instead of n
// account writes per transaction. An NVN's account is brought up to date
// before anything reads it and all of them before the state root; the state
// then equals crediting every NVN after every transaction.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "core/state.h"
#include "utils/bytes.h"
#include "utils/numeric.h"

namespace tessaron::chain {

class NvnCredits {
 public:
  // A new block's NVN list, in registry order (an address listed twice is
  // owed twice, as crediting each entry would give).
  void reset(const std::vector<utils::Bytes>& nvn_addresses);
  void clear() { reset({}); }

  std::size_t count() const { return listed_; }
  bool empty() const { return listed_ == 0; }

  // After a transaction's fee split: each NVN is owed `per_nvn` more. A zero
  // credit still owes the account's existence.
  void add(const utils::BigInt& per_nvn);

  // Writes what the address is owed so far (nothing for other addresses).
  void settle(core::StateManager& state, utils::ByteView address);
  void settle_all(core::StateManager& state);

  // Settlements made after mark() are forgotten by rollback(mark): call it
  // together with the state revert that took their writes back.
  std::size_t mark() const { return journal_.size(); }
  void rollback(std::size_t mark);
  // No open snapshot can take the settlements back any more.
  void seal() { journal_.clear(); }

 private:
  struct Entry {
    std::int64_t multiplicity = 0;
    utils::BigInt settled = 0;  // running total already written
    bool written = false;
  };
  struct Undo {
    Entry* entry;
    utils::BigInt settled;
    bool written;
  };
  void settle_entry(core::StateManager& state, utils::ByteView address, Entry& e);

  std::size_t listed_ = 0;
  std::vector<utils::Bytes> order_;  // distinct addresses, first appearance
  std::map<utils::Bytes, Entry, core::BytesLess> entries_;
  utils::BigInt total_ = 0;  // owed to each NVN since reset
  bool owed_ = false;        // some transaction credited the NVNs
  std::vector<Undo> journal_;
};

}  // namespace tessaron::chain
