// Per-frame cache of a contract's storage slots over the world state: writes stay
// pending until the frame ends and are then committed or dropped. Slots live in one
// open-addressed table (no allocation per slot); a pooled cache reuses it.
#pragma once

#include <cstdint>
#include <string>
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
  // Stores and returns the value the slot held before (read through on a miss).
  Word exchange(const Word& key, const Word& value);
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
    Word key;
    Word value;
    Word original;
    bool used = false;
    bool cached = false;
    bool has_original = false;
    bool dirty = false;
  };
  Word read_world(const Word& key);
  // The slot of key, inserted empty when absent.
  Slot& find_or_insert(const Word& key);
  const Slot* find(const Word& key) const;
  Slot& with_original(const Word& key);

  WorldState* state_;
  utils::Bytes address_;
  std::vector<Slot> table_;           // capacity a power of two, at most half full
  std::vector<std::uint32_t> taken_;  // indices in use, to clear and count
  std::vector<Word> dirty_;
};

}  // namespace tessaron::vm
