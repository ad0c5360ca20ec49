/*
 * Holds the rules for moving coins out of treasury wallets and the JSON form in which a treasury
 * transaction names its wallet. The name read from the data goes to the movement check, which
 * resolves it to an address, reads the account from the state passed in and returns a refusal
 * text, empty meaning accepted. The team wallet passes through a vesting limit computed from block
 * height before the balance test common to all wallets.
 */
#include "chain/treasury.h"

#include <algorithm>
#include <exception>

#include "crypto/address.h"
#include "protocol/chain.h"
#include "protocol/genesis.h"
#include "utils/json.h"

namespace tessaron::chain {

namespace json = utils::json;
using utils::BigInt;

namespace {

// Integer division: with 12-second blocks, 2592000 / 12 gives 216000 blocks to a month.
constexpr std::int64_t kBlocksPerVestingMonth = 2592000 / protocol::BLOCK_TIME;

}  // namespace

const crypto::Address* treasury_wallet_address(std::string_view name) {
  for (const auto& [wallet, address] : crypto::treasury_wallets()) {
    if (wallet == name) return &address;
  }
  return nullptr;
}

utils::Bytes treasury_transaction_data(std::string_view wallet) {
  json::Object o;
  o.set("wallet", std::string(wallet));
  return json::to_json_bytes(json::Value(std::move(o)));
}

// Parse errors are exceptions in the JSON layer; they are caught here so that malformed data
// becomes nullopt, like a missing or non-text member.
std::optional<std::string> treasury_wallet_from_data(utils::ByteView data) {
  try {
    json::Value v = json::from_json_bytes(data);
    const json::Value* w = v.find("wallet");
    if (w == nullptr || !w->is_string()) return std::nullopt;
    return w->as_string();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

BigInt team_vesting_unlocked(std::int64_t height) {
  if (height <= 0) return 0;
  // Only full months count: at 216,000 blocks a month, height 215,999 gives 0 and height 216,000
  // gives 1.
  const std::int64_t months =
      std::min<std::int64_t>(height / kBlocksPerVestingMonth, protocol::TEAM_VESTING_MONTHS);
  return std::min(BigInt(months) * protocol::TEAM_MONTHLY_RELEASE, protocol::TEAM_ALLOCATION);
}

BigInt team_vesting_available(std::int64_t height, const BigInt& team_balance) {
  // Withdrawals are not recorded anywhere here; they are inferred from how far the balance lies
  // below the allocation.
  const BigInt withdrawn = protocol::TEAM_ALLOCATION - team_balance;
  const BigInt available = team_vesting_unlocked(height) - withdrawn;
  return available > 0 ? available : BigInt(0);
}

std::string check_treasury_movement(std::string_view wallet, const BigInt& amount,
                                    std::int64_t height, const core::StateManager& state,
                                    const BigInt& queued) {
  const crypto::Address* address = treasury_wallet_address(wallet);
  if (address == nullptr) return "Unknown wallet: " + std::string(wallet);
  const core::Account* account = state.find_account(*address);
  const BigInt balance = account == nullptr ? BigInt(0) : account->balance;
  if (wallet == "team") {
    // Queued amounts count as already withdrawn: with 100 unlocked, 30 gone and 20 queued,
    // withdrawn comes to 50 and 50 remains available.
    BigInt available = team_vesting_available(height, balance - queued);
    if (amount > available)
      return "Vesting limit: only " + utils::to_string(available) + " available";
  }
  const BigInt spendable = (account == nullptr ? BigInt(0) : account->effective_balance()) - queued;
  if (amount > spendable) return "Insufficient balance";
  if (amount <= 0) return "Amount must be positive";
  return {};
}

}  // namespace tessaron::chain
