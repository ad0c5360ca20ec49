// The chain object's treasury administration: every movement is a
// founder-signed AI_TREASURY transaction queued for the next blocks.

#include <algorithm>

#include "chain/blockchain.h"
#include "chain/treasury.h"
#include "crypto/address.h"
#include "protocol/amounts.h"
#include "protocol/chain.h"
#include "protocol/genesis.h"
#include "utils/bytes.h"
#include "utils/logging.h"

namespace tessaron::chain {

namespace json = utils::json;
using utils::BigInt;
using utils::Bytes;
using utils::ByteView;

namespace {

// The log is cut from its front past this size, so the oldest transfers drop out first.
constexpr std::size_t kMaxTreasuryLog = 10000;
// Also bounds how far a queued nonce can run ahead of the founder's nonce in state.
constexpr std::size_t kMaxQueuedTreasury = 1000;

// Refusals share the "success" key with accepted movements, so a caller tests that one key before
// reading "error" or "tx_hash".
json::Value refusal(std::string error) {
  json::Object o;
  o.set("success", false);
  o.set("error", std::move(error));
  return json::Value(std::move(o));
}

std::string hex0x(ByteView b) { return "0x" + utils::to_hex(b); }

}  // namespace

json::Value Blockchain::get_team_vesting_status() const {
  const std::int64_t h = std::max<std::int64_t>(height(), 0);
  // Integer division drops a started month: a product of 2591999 gives 0 and 2592000 gives 1. The
  // cap stops the count once vesting is complete.
  const std::int64_t months =
      std::min<std::int64_t>(h * protocol::BLOCK_TIME / 2592000, protocol::TEAM_VESTING_MONTHS);
  const BigInt balance = state_.get_balance(*treasury_wallet_address("team"));
  const BigInt unlocked = team_vesting_unlocked(h);
  json::Object o;
  o.set("total_allocation", BigInt(protocol::TEAM_ALLOCATION));
  o.set("vesting_months", static_cast<long long>(protocol::TEAM_VESTING_MONTHS));
  o.set("monthly_release", BigInt(protocol::TEAM_MONTHLY_RELEASE));
  o.set("months_elapsed", static_cast<long long>(months));
  o.set("total_unlocked", unlocked);
  // Withdrawals are derived from the balance, not from a record: an allocation of 100 with 70 left
  // reports 30.
  o.set("total_withdrawn", BigInt(protocol::TEAM_ALLOCATION - balance));
  o.set("available", team_vesting_available(h, balance));
  o.set("current_balance", balance);
  return json::Value(std::move(o));
}

json::Value Blockchain::get_treasury_balances() const {
  json::Object o;
  for (const auto& [name, address] : crypto::treasury_wallets()) {
    json::Object w;
    w.set("address", hex0x(address.view()));
    w.set("balance", state_.get_balance(address.view()));
    o.set(name, json::Value(std::move(w)));
  }
  return json::Value(std::move(o));
}

// Sums what the waiting movements will take from one wallet. State does not show these amounts
// until a block includes them, so the check in queue_treasury_movement needs them separately.
BigInt Blockchain::queued_from(std::string_view wallet) const {
  BigInt total = 0;
  for (const core::Transaction& tx : pending_treasury_) {
    std::optional<std::string> w = treasury_wallet_from_data(tx.data());
    if (w && *w == wallet) total += tx.value();
  }
  return total;
}

// Each refusal returns before anything is signed or queued, so a refused call leaves the chain
// object unchanged. Success means only that the movement is waiting, not that a block holds it.
json::Value Blockchain::queue_treasury_movement(std::string_view wallet, ByteView recipient,
                                                const BigInt& amount) {
  const std::int64_t h = std::max<std::int64_t>(height(), 0);
  // Passing the queued total keeps several movements from each being checked against the same
  // unspent balance.
  if (std::string e = check_treasury_movement(wallet, amount, h, state_, queued_from(wallet));
      !e.empty()) {
    return refusal(std::move(e));
  }
  if (!founder_) return refusal("Treasury key not available");
  if (recipient.size() != 20) return refusal("Recipient must be a 20-byte address");
  if (pending_treasury_.size() >= kMaxQueuedTreasury) {
    return refusal("Too many treasury movements waiting for a block");
  }
  // Waiting movements take consecutive nonces: with 7 in state and 3 queued, this one gets 10. The
  // sum is right only while the queue holds just uncommitted founder transactions, which
  // on_treasury_committed maintains.
  const std::int64_t nonce = state_.get_nonce(founder_->address().view()) +
                             static_cast<std::int64_t>(pending_treasury_.size());
  core::Transaction tx(core::TxType::AI_TREASURY, nonce, founder_->public_key_bytes(),
                       Bytes(recipient.begin(), recipient.end()), amount, 0, 0,
                       treasury_transaction_data(wallet), {}, core::Timestamp{}, protocol::CHAIN_ID,
                       0.0, 0, core::TxStatus::PENDING, *clock_);
  tx.sign(*founder_);
  json::Object o;
  o.set("success", true);
  o.set("from_wallet", std::string(wallet));
  o.set("from_address", hex0x(*treasury_wallet_address(wallet)));
  o.set("to_address", hex0x(recipient));
  o.set("amount", amount);
  // The height at queueing time; the block that includes the movement comes later.
  o.set("block_height", static_cast<long long>(height()));
  o.set("tx_hash", hex0x(tx.tx_hash()));
  // The move empties tx, so the reply has to read its hash before this step.
  pending_treasury_.push_back(std::move(tx));
  return json::Value(std::move(o));
}

// Shares the checks, signing and queue of a governance spend, but lets the caller pick the wallet.
json::Value Blockchain::admin_transfer(std::string_view wallet, ByteView recipient,
                                       const BigInt& amount) {
  return queue_treasury_movement(wallet, recipient, amount);
}

// Absent when no spend source is installed, when the source yields nothing for this proposal at
// the current height, or when the queue refuses the movement. Only the last case is logged.
std::optional<json::Value> Blockchain::execute_treasury_spend(std::int64_t proposal_id) {
  const TreasurySpendFn& spends = components_.at(Slot::ModelGovernance).treasury_spends();
  if (!spends) return std::nullopt;
  std::optional<TreasurySpend> spend = spends(proposal_id, height());
  if (!spend) return std::nullopt;
  json::Value queued = queue_treasury_movement("ai_treasury", spend->recipient, spend->amount);
  if (!queued.as_object().at("success").as_bool()) {
    utils::get_logger("tessaron.chain")
        .warning("Treasury spend " + std::to_string(proposal_id) +
                 " not queued: " + queued.as_object().at("error").as_string());
    return std::nullopt;
  }
  json::Object o;
  o.set("proposal_id", static_cast<long long>(spend->proposal_id));
  // Written without the 0x prefix, unlike "tx_hash", which is copied from the queue's reply.
  o.set("recipient", utils::to_hex(spend->recipient));
  o.set("amount", spend->amount);
  o.set("title", spend->title);
  o.set("executed_at_block", static_cast<long long>(height()));
  o.set("tx_hash", queued.as_object().at("tx_hash"));
  return json::Value(std::move(o));
}

json::Value Blockchain::get_treasury_transactions(std::int64_t limit) const {
  json::Array out;
  // Must precede the cast to size_t, where -1 would turn into a huge count and return the whole
  // log.
  if (limit <= 0) return json::Value(std::move(out));
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(limit), treasury_log_.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Reads backwards for newest first: with 5 entries, i = 0 takes index 4.
    out.push_back(treasury_log_[treasury_log_.size() - 1 - i].to_dict());
  }
  return json::Value(std::move(out));
}

// Logs every treasury movement in the block, including ones this node never queued, then clears
// the queue. The nonce step at the end relies on state_ already reflecting the block.
void Blockchain::on_treasury_committed(const core::Block& block) {
  for (const core::Transaction& tx : block.transactions) {
    if (tx.tx_type() != core::TxType::AI_TREASURY) continue;
    TreasuryTransfer t;
    t.timestamp = block.header.timestamp().seconds();
    t.from_wallet = treasury_wallet_from_data(tx.data()).value_or("");
    // An unknown wallet name gives null here, and the entry is still logged with from_address left
    // at its default.
    if (const crypto::Address* a = treasury_wallet_address(t.from_wallet)) {
      t.from_address = a->to_bytes();
    }
    t.to_address = tx.recipient();
    t.amount = tx.value();
    t.block_height = block.header.height();
    t.tx_hash = tx.tx_hash();
    treasury_log_.push_back(std::move(t));
    // One entry is added per pass, so removing one is enough to restore the limit.
    if (treasury_log_.size() > kMaxTreasuryLog) treasury_log_.erase(treasury_log_.begin());
    std::erase_if(pending_treasury_,
                  [&](const core::Transaction& q) { return q.tx_hash() == tx.tx_hash(); });
  }
  // Without the founder key there is no address whose nonce could be looked up, and
  // queue_treasury_movement refuses to queue anything.
  if (!founder_) return;
  // A movement whose nonce the founder has passed can never be included.
  const std::int64_t next = state_.get_nonce(founder_->address().view());
  // With a next nonce of 5, a queued 4 is dropped and a queued 5 stays.
  std::erase_if(pending_treasury_, [&](const core::Transaction& q) { return q.nonce() < next; });
}

}  // namespace tessaron::chain
