#pragma once

// The coin, its denominations and the supply, with the formatting of amounts
// for people. Every value is part of the protocol: two nodes agree on blocks
// only when they hold the same values. Integers are std::int64_t, values
// written with a decimal point are doubles, amounts are unbounded integers of
// base units (inline, so static initialisers in any translation unit that
// includes this header see them already built).

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utils/encoding.h"
#include "utils/numeric.h"

namespace tessaron::protocol {

// ---- Coin and amounts ----
// Name of the coin, shown by the command-line tool.
inline constexpr std::string_view COIN_NAME = "Tessaron";
// Ticker of the coin, shown by the command-line tool.
inline constexpr std::string_view COIN_SYMBOL = "TQX";
// Decimal places of one coin.
inline constexpr std::int64_t DECIMALS = 18;

// A named unit of amounts: 10^digits base units.
struct Denomination {
  std::string_view name;  // lower case
  int digits;
};
// Every denomination, in the order the error text lists them; "tess" and
// "tqx" both stand for one coin.
inline constexpr std::array<Denomination, 8> DENOMINATIONS = {{{"unit", 0},
                                                               {"spark", 3},
                                                               {"flux", 6},
                                                               {"core", 9},
                                                               {"node", 12},
                                                               {"layer", 15},
                                                               {"tess", DECIMALS},
                                                               {"tqx", DECIMALS}}};

// Base units in one of the denomination.
inline utils::BigInt denomination_value(const Denomination& d) {
  utils::BigInt r = 1;
  for (int i = 0; i < d.digits; ++i) r *= 10;
  return r;
}

// Base units in one coin; every amount is an integer of base units.
inline const utils::BigInt BASE_UNIT = denomination_value({"tess", DECIMALS});
// Total supply; the upper bound of a transaction value.
inline const utils::BigInt TOTAL_SUPPLY = 1000000000 * BASE_UNIT;
// Denomination "unit" (1).
inline const utils::BigInt UNIT = denomination_value(DENOMINATIONS[0]);
// Denomination "spark" (1,000).
inline const utils::BigInt SPARK = denomination_value(DENOMINATIONS[1]);
// Denomination "flux" (10^6).
inline const utils::BigInt FLUX = denomination_value(DENOMINATIONS[2]);
// Denomination "core" (10^9).
inline const utils::BigInt CORE = denomination_value(DENOMINATIONS[3]);
// Denomination "node" (10^12).
inline const utils::BigInt NODE = denomination_value(DENOMINATIONS[4]);
// Denomination "layer" (10^15).
inline const utils::BigInt LAYER = denomination_value(DENOMINATIONS[5]);
// Denomination "tess", one coin.
inline const utils::BigInt TESS = BASE_UNIT;

// "<coins>[.<fraction without trailing zeros>] TQX".
inline std::string format_tessaron(const utils::BigInt& amount) {
  return utils::format_amount(amount, static_cast<int>(DECIMALS), COIN_SYMBOL);
}

// Amount in the named unit (case-insensitive), labelled in upper case.
// Throws std::invalid_argument for an unknown name.
inline std::string format_denomination(const utils::BigInt& amount,
                                       std::string_view denomination = "tess") {
  std::string lower(denomination);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const Denomination& d : DENOMINATIONS) {
    if (lower == d.name) {
      std::string label = lower;
      for (char& c : label) c = static_cast<char>(c - 'a' + 'A');
      return utils::format_amount(amount, d.digits, label);
    }
  }
  std::string msg = "Unknown denomination '" + std::string(denomination) + "'. Valid options: [";
  for (std::size_t i = 0; i < DENOMINATIONS.size(); ++i) {
    if (i != 0) msg += ", ";
    msg += '\'';
    msg += DENOMINATIONS[i].name;
    msg += '\'';
  }
  msg += ']';
  throw std::invalid_argument(msg);
}

}  // namespace tessaron::protocol
