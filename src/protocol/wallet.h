#pragma once

// Wallet files, HD wallet paths and multi-signature wallets. Every value is part of the protocol:
// two nodes agree on blocks only when they hold the same values.

#include <cstdint>

#include "protocol/chain.h"

namespace tessaron::protocol {

// ---- Wallets ----
// Wallet format version.
inline constexpr std::int64_t WALLET_VERSION = 2;
// Purpose level of HD wallet paths.
inline constexpr std::int64_t HD_WALLET_PURPOSE = 44;
// Coin type level of HD wallet paths.
inline constexpr std::int64_t HD_WALLET_COIN_TYPE = CHAIN_ID;
// HD wallet accounts 0 to 99.
inline constexpr std::int64_t HD_WALLET_MAX_ACCOUNTS = 100;
// HD wallet address indexes 0 to 999.
inline constexpr std::int64_t HD_WALLET_MAX_ADDRESSES = 1000;
// Most signers of a multi-signature wallet.
inline constexpr std::int64_t MAX_MULTISIG_SIGNERS = 20;
// Lowest threshold of a multi-signature wallet.
inline constexpr std::int64_t MIN_MULTISIG_THRESHOLD = 1;

}  // namespace tessaron::protocol
