#pragma once

// The built-in game's records as the rest of the node reads them: one
// reported run and the receipt of a rewarded run. The game platform owns how
// they are made, checked and rewarded.

#include <cstdint>

#include "crypto/types.h"
#include "utils/bytes.h"
#include "utils/numeric.h"

namespace tessaron::core {

struct GameResult {
  crypto::Address player;
  std::int64_t score = 0;
  std::int64_t level_completed = 0;
  double time_taken = 0.0;  // seconds
  std::int64_t coins_collected = 0;
  std::int64_t enemies_defeated = 0;
  bool no_damage = false;
  double timestamp = 0.0;           // set to the acceptance time
  utils::BigInt reward_earned = 0;  // base units, set at acceptance
  utils::Bytes result_hash;         // empty: the client sent none
};

struct GameProof {
  crypto::Address player;
  GameResult game_result;
  utils::Bytes proof_hash;
  std::int64_t block_height = 0;
  double timestamp = 0.0;
  bool verified = false;
  utils::BigInt reward_amount = 0;  // base units
};

}  // namespace tessaron::core
