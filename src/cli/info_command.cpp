// `info`: the protocol's parameters, no database.

#include <ostream>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/parser.h"
#include "protocol/amounts.h"
#include "protocol/chain.h"
#include "protocol/consensus.h"
#include "protocol/network.h"
#include "utils/numeric.h"

namespace tessaron::cli {

namespace {

// Digits grouped by three with commas.
std::string grouped(std::string digits) {
  // Works from the right end towards the front, so an inserted comma never shifts a position still
  // to be visited. "1234567" has 7 digits: i = 4 gives "1234,567", then i = 1 gives "1,234,567".
  // The index is signed because a text shorter than three digits starts below zero, and stopping
  // at i > 0 keeps "123" from becoming ",123". The input must be bare digits, since a minus sign
  // would be counted as one.
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
    digits.insert(static_cast<std::size_t>(i), ",");
  return digits;
}

std::string upper(std::string_view s) {
  std::string out(s);
  // std::toupper is undefined for negative values other than EOF, and a plain char may be
  // negative, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void cmd_info(Context& ctx, const Args&) {
  ctx.out << banner();
  header(ctx.out, "Chain Parameters");
  ctx.out << "\n";
  kv(ctx.out, "Coin Name:", protocol::COIN_NAME);
  kv(ctx.out, "Symbol:", protocol::COIN_SYMBOL);
  kv(ctx.out, "Chain ID:", std::to_string(protocol::CHAIN_ID));
  kv(ctx.out, "Decimals:", std::to_string(protocol::DECIMALS));
  kv(ctx.out, "Total Supply:", protocol::format_tessaron(protocol::TOTAL_SUPPLY));
  kv(ctx.out, "Block Time:", std::to_string(protocol::BLOCK_TIME) + " seconds");
  kv(ctx.out, "Max Validators:", std::to_string(protocol::MAX_VALIDATORS));
  kv(ctx.out, "Initial Block Reward:", protocol::format_tessaron(protocol::INITIAL_BLOCK_REWARD));
  kv(ctx.out, "Halving Interval:", grouped(std::to_string(protocol::HALVING_INTERVAL)) + " blocks");
  kv(ctx.out, "Default P2P Port:", std::to_string(protocol::DEFAULT_P2P_PORT));
  kv(ctx.out, "Default RPC Port:", std::to_string(protocol::DEFAULT_RPC_PORT));
  ctx.out << "\n  --- Denominations ---\n";
  separator(ctx.out, '-', 40);
  for (const protocol::Denomination& d : protocol::DENOMINATIONS) {
    kv(ctx.out, "    1 " + upper(d.name) + ":",
       grouped(utils::to_string(protocol::denomination_value(d))) + " Pixel");
  }
  separator(ctx.out);
}

}  // namespace tessaron::cli
