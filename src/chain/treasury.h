#pragma once

// Treasury movements travel as AI_TREASURY transactions signed by the genesis
// founder key, with data {"wallet": name}: every node checks them in the
// block rules and applies them in the executor, so no node's state moves
// outside a block. These are the rules both sides and the chain object's
// treasury administration share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/state.h"
#include "crypto/types.h"
#include "utils/bytes.h"
#include "utils/numeric.h"

namespace tessaron::chain {

// The address of a treasury wallet ("ai_treasury", "community", "team",
// "security"), or nullptr for another name.
const crypto::Address* treasury_wallet_address(std::string_view name);

// Canonical data of a treasury transaction: {"wallet": name}.
utils::Bytes treasury_transaction_data(std::string_view wallet);
// The wallet name a treasury transaction's data carries: a JSON object with a
// text "wallet" member. nullopt otherwise (any wallet name is returned; the
// name is checked by check_treasury_movement).
std::optional<std::string> treasury_wallet_from_data(utils::ByteView data);

// Team vesting: one monthly release per 216,000 blocks (30 days of 12 s),
// at most 48 of them.
utils::BigInt team_vesting_unlocked(std::int64_t height);
// Unlocked minus what left the team wallet (its allocation minus its balance),
// at least 0.
utils::BigInt team_vesting_available(std::int64_t height, const utils::BigInt& team_balance);

// Why moving `amount` out of the wallet at this height is refused, or an empty
// text when it may go ahead. In order: "Unknown wallet: <name>", "Vesting
// limit: only <available> available" (team), "Insufficient balance", "Amount
// must be positive". `queued` is what movements already waiting take from the
// wallet. Reads store no account.
std::string check_treasury_movement(std::string_view wallet, const utils::BigInt& amount,
                                    std::int64_t height, const core::StateManager& state,
                                    const utils::BigInt& queued = 0);

}  // namespace tessaron::chain
