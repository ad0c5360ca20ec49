// Per-frame cache of a contract's storage slots over the world state: writes stay
// pending until the frame ends and are then committed or dropped.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/bytes.h"
#include "vm/uint256.h"
#include "vm/world_state.h"

namespace tessaron::vm {

class ContractStorage {
 public:
  static constexpr std::size_t SLOT_SIZE = 32;

  ContractStorage(WorldState& state, utils::Bytes address);

  const utils::Bytes& address() const { return address_; }
  Word load(const Word& key);
  void store(const Word& key, const Word& value);
  bool is_slot_warm(const Word& key) const;
  Word get_original_value(const Word& key);
  std::int64_t calculate_refund() const;
  void commit();
  void revert();
  void clear_cache();
  std::size_t dirty_count() const { return dirty_.size(); }
  std::size_t cache_size() const;
  std::string to_string() const;

  // Re-targets a pooled instance at another contract (cache emptied).
  void reset(WorldState& state, utils::ByteView address);

 private:
  struct Slot {
    Word value;
    Word original;
    bool cached = false;
    bool has_original = false;
    bool dirty = false;
  };
  Word read_world(const Word& key);

  WorldState* state_;
  utils::Bytes address_;
  std::unordered_map<Word, Slot, WordHash> slots_;
  std::vector<Word> dirty_;
};

}  // namespace tessaron::vm
