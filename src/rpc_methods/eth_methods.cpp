// The Ethereum-style methods: chain id, heights, balances, code, blocks,
// transactions and receipts by key, raw transaction submission, and the
// read-only contract calls eth_call and eth_estimateGas.

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "chain/blockchain.h"
#include "chain/gas_oracle.h"
#include "crypto/address_hash.h"
#include "crypto/types.h"
#include "protocol/chain.h"
#include "rpc_methods/call_state.h"
#include "rpc_methods/families.h"
#include "rpc_methods/fees.h"
#include "rpc_methods/methods.h"
#include "storage/chain_db.h"
#include "storage/database.h"
#include "storage/state_db.h"
#include "utils/bytes.h"
#include "utils/logging.h"
#include "utils/utf8.h"
#include "vm/context.h"
#include "vm/vm.h"

namespace tessaron::rpc_methods {

namespace json = utils::json;
using utils::BigInt;
using utils::Bytes;

namespace {

utils::Logger& log() { return utils::get_logger("tessaron.rpc.methods"); }

constexpr std::int64_t kDefaultCallGas = 2000000;
constexpr std::int64_t kCreateGasPerByte = 200;
constexpr std::int64_t kGasPriceBlocks = 6;  // the head and the five before it

const BigInt& word_ceiling() {
  static const BigInt c = BigInt(1) << 256;
  return c;
}

// The call object of eth_call and eth_estimateGas.
struct CallObject {
  Bytes to;
  Bytes data;
  Bytes from = Bytes(20, 0);
  BigInt value = 0;
  std::int64_t gas = kDefaultCallGas;
};

// A text is hexadecimal ("0x" optional), a number is taken as it is.
BigInt call_number(const json::Value& v) {
  if (v.is_string()) return read_hex_integer(v.as_string());
  if (v.is_int()) return v.as_bigint();
  if (v.is_double()) return utils::truncate_to_bigint(v.as_double());
  throw std::invalid_argument("call number of kind " + std::string(json::kind_name(v.kind())));
}

// Anything but an object is an empty call. Value and gas outside a machine
// word throw; gas is clamped to the block gas limit, so no call runs longer
// than a full block does.
CallObject read_call(const Params& p) {
  CallObject c;
  const json::Value* v = p.get(0);
  if (v == nullptr || !v->is_object()) return c;
  if (const json::Value* to = v->find("to")) c.to = read_hex_bytes(*to);
  if (const json::Value* data = v->find("data")) c.data = read_hex_bytes(*data);
  if (const json::Value* from = v->find("from")) c.from = read_hex_bytes(*from);
  if (const json::Value* value = v->find("value")) c.value = call_number(*value);
  BigInt gas = kDefaultCallGas;
  if (const json::Value* g = v->find("gas")) gas = call_number(*g);
  if (c.value < 0 || c.value >= word_ceiling() || gas < 0 || gas >= word_ceiling())
    throw std::invalid_argument("call value or gas outside 0..2^256-1");
  c.gas = static_cast<std::int64_t>(std::min<BigInt>(gas, protocol::BLOCK_GAS_LIMIT));
  return c;
}

// One frame over the committed state: the head's height, the wall clock's
// whole seconds, the block gas limit, a zero coinbase and gas price 0.
vm::ExecutionResult simulate(chain::Blockchain& chain, const utils::Clock& clock,
                             const CallObject& c) {
  ReadSnapshot snapshot(chain.db());
  CallState state(chain.state_db());
  vm::TessaronVM machine(state);
  vm::MessageContext msg;
  msg.sender = c.from;
  msg.value = c.value;
  msg.data = c.data;
  msg.gas = c.gas;
  vm::BlockContext block;
  block.height = std::max<std::int64_t>(0, chain.db().get_chain_height());
  block.timestamp = static_cast<std::int64_t>(std::floor(clock.wall()));
  block.gas_limit = protocol::BLOCK_GAS_LIMIT;
  vm::TransactionContext tx;
  tx.origin = c.from;
  tx.gas_price = 0;
  Bytes code = state.get_code(c.to);
  vm::ExecutionContext frame(std::move(msg), std::move(block), std::move(tx), c.to, std::move(code),
                             0);
  return machine.simulate(frame);
}

// A decimal "0x"-less or "0x" hex height; absent when beyond any height.
std::optional<std::int64_t> block_height_of(const json::Value& v, chain::Blockchain& chain) {
  if (!v.is_string()) throw std::invalid_argument("block number must be text");
  if (v.as_string() == "latest") {
    const std::int64_t h = chain.height();
    if (h < 0) return std::nullopt;
    return h;
  }
  const BigInt h = read_hex_integer(v.as_string());
  if (h > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return static_cast<std::int64_t>(h);
}

json::Value or_null(const auto& record) {
  if (!record) return nullptr;
  return record->to_dict();
}

core::Transaction decode_transaction(const json::Value& raw, const utils::Clock& clock) {
  try {
    if (raw.is_object()) return core::Transaction::from_dict(raw, clock);
    if (!raw.is_string()) throw std::runtime_error("Invalid transaction format");
    const std::string_view text = utils::hex_digits(raw.as_string(), utils::HexPrefix::kOptional);
    Bytes decoded;
    if (utils::parse_hex(text, decoded) && utils::is_valid_utf8(decoded)) {
      std::optional<json::Value> doc;
      try {
        doc = json::from_json(utils::to_string(decoded));
      } catch (const std::exception&) {
        // Not JSON after all: the text itself is read below.
      }
      if (doc) return core::Transaction::from_dict(*doc, clock);
    }
    return core::Transaction::from_json(text, clock);
  } catch (const std::invalid_argument&) {
    throw;
  } catch (const std::runtime_error& e) {
    if (std::string_view(e.what()) == "Invalid transaction format") throw;
    throw std::runtime_error(std::string("Failed to process transaction: ") + e.what());
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Failed to process transaction: ") + e.what());
  }
}

json::Value send_raw_transaction(RPCMethods& t, const Params& p) {
  if (!p.has(0)) throw std::runtime_error("Missing transaction data parameter");
  core::Transaction tx = decode_transaction(p.at(0), t.clock());
  if (!tx.verify_signature()) throw std::runtime_error("Invalid transaction signature");
  chain::Blockchain& chain = t.chain();
  const chain::ValidationResult valid =
      chain.tx_validator().validate(tx, chain.state(), chain.height());
  if (!valid) throw std::runtime_error("Transaction validation failed: " + valid.error);
  const PoolPort& pool = t.sources().pool;
  if (!pool.add) throw std::runtime_error("Mempool not available");
  if (!pool.add(tx)) throw std::runtime_error("Transaction rejected by mempool");
  if (t.sources().announce) t.sources().announce(tx);
  return hex_data(tx.tx_hash());
}

const std::string& transfer_gas() {
  static const std::string q = quantity(protocol::TX_BASE_GAS);
  return q;
}

RPCMethods::Plan answer(json::Value v) {
  RPCMethods::Plan plan;
  plan.answer = std::move(v);
  return plan;
}

RPCMethods::Plan plan_estimate_gas(RPCMethods& t, const Params& p) {
  try {
    if (!p.has(0)) return answer(transfer_gas());
    CallObject c = read_call(p);
    if (!c.to.empty() && c.data.empty()) return answer(transfer_gas());
    if (!c.to.empty()) {
      RPCMethods::Plan plan;
      plan.work = [&t, c = std::move(c)]() -> json::Value {
        try {
          const vm::ExecutionResult r = simulate(t.chain(), t.clock(), c);
          // The whole part of 1.2 x gas used, as a double; an unsuccessful
          // run estimates from its gas used too.
          const auto estimate = static_cast<std::int64_t>(1.2 * static_cast<double>(r.gas_used));
          return quantity(std::max(protocol::TX_BASE_GAS, estimate));
        } catch (const std::exception& e) {
          log().warning("eth_estimateGas VM simulation failed: " + utils::log_text(e.what()));
          return transfer_gas();
        }
      };
      plan.when_full = []() -> json::Value {
        log().warning("eth_estimateGas VM simulation failed: too many calls waiting");
        return transfer_gas();
      };
      return plan;
    }
    if (!c.data.empty()) {
      return answer(quantity(protocol::CREATE_GAS +
                             kCreateGasPerByte * static_cast<std::int64_t>(c.data.size())));
    }
    return answer(transfer_gas());
  } catch (const std::exception& e) {
    log().warning("eth_estimateGas fallback: " + utils::log_text(e.what()));
    return answer(transfer_gas());
  }
}

RPCMethods::Plan plan_call(RPCMethods& t, const Params& p) {
  try {
    if (!p.has(0)) return answer("0x");
    CallObject c = read_call(p);
    if (c.to.empty() || c.data.empty()) return answer("0x");
    RPCMethods::Plan plan;
    plan.work = [&t, c = std::move(c)]() -> json::Value {
      try {
        return hex_data(simulate(t.chain(), t.clock(), c).return_data);
      } catch (const std::exception& e) {
        log().warning("eth_call fallback: " + utils::log_text(e.what()));
        return "0x";
      }
    };
    plan.when_full = []() -> json::Value {
      log().warning("eth_call fallback: too many calls waiting");
      return "0x";
    };
    return plan;
  } catch (const std::exception& e) {
    log().warning("eth_call fallback: " + utils::log_text(e.what()));
    return answer("0x");
  }
}

json::Value gas_price(RPCMethods& t) {
  try {
    chain::Blockchain& chain = t.chain();
    chain::GasOracle oracle(t.clock());
    const std::int64_t head = chain.height();
    feed_oracle(chain, oracle, head - (kGasPriceBlocks - 1), head,
                "eth_gasPrice oracle update failed");
    const chain::FeeSuggestion s = oracle.get_fee_suggestion();
    return quantity(std::max<std::int64_t>(1, s.base_fee + s.priority_fee_medium));
  } catch (const std::exception& e) {
    log().warning("eth_gasPrice fallback: " + utils::log_text(e.what()));
    return "0x1";
  }
}

// Committed balances read at the current head. The state changes only with
// a new head, so a wallet or explorer polling addresses within a block reads
// each address once (Blockchain::committed_balance: the world state, or the
// thread's kept snapshot of the last commit while a block is under way).
// Emptied at every new head and when full. Hashed, not ordered: a tree of
// 65,536 entries costs two cold descents to every address asked for the
// first time; clients choose the addresses, so the hash is keyed.
class BalanceCache {
 public:
  static constexpr std::size_t kMaxEntries = 65536;

  BigInt get(chain::Blockchain& chain, const Bytes& address) {
    // Keys of the address size compare as two words and a half inline; a
    // text of another length (readers accept any) is read, not kept.
    const std::optional<crypto::Address> key = crypto::Address::from_bytes(address);
    if (!key) return chain.committed_balance(address);
    const std::shared_ptr<const core::Block> head = chain.head();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (head != head_) {
        entries_.clear();
        head_ = head;
      }
      if (auto it = entries_.find(*key); it != entries_.end()) return it->second;
    }
    BigInt balance = chain.committed_balance(address);
    std::lock_guard<std::mutex> lock(mu_);
    // A read that a new head overtook is answered but not kept.
    if (head_ == head && chain.head() == head) {
      if (entries_.size() >= kMaxEntries) entries_.clear();
      entries_.emplace(*key, balance);
    }
    return balance;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const core::Block> head_;
  std::unordered_map<crypto::Address, BigInt, crypto::KeyedAddressHash> entries_;
};

}  // namespace

void add_eth_methods(RPCMethods& t) {
  t.add("eth_chainId", [](const Params&) -> json::Value {
    static const std::string id = quantity(protocol::CHAIN_ID);
    return id;
  });
  t.add("net_version", [](const Params&) -> json::Value {
    static const std::string id = std::to_string(protocol::CHAIN_ID);
    return id;
  });
  t.add("eth_blockNumber",
        [&t](const Params&) -> json::Value { return quantity(t.chain().height()); });
  t.add("eth_getBalance",
        [&t, balances = std::make_shared<BalanceCache>()](const Params& p) -> json::Value {
          if (!p.has(0)) return "0x0";
          return quantity(balances->get(t.chain(), p.bytes(0)));
        });
  t.add("eth_getTransactionCount",
        [&t](const Params& p) -> json::Value { return quantity(t.chain().get_nonce(p.bytes(0))); });
  t.add("eth_getCode", [&t](const Params& p) -> json::Value {
    storage::StateDB& store = t.chain().state_db();
    const std::optional<core::Account> a = store.get_account(p.bytes(0));
    if (!a || a->code_hash.empty()) return "0x";
    return hex_data(store.get_contract_code(a->code_hash).value_or(Bytes{}));
  });
  t.add("eth_getBlockByNumber", [&t](const Params& p) -> json::Value {
    if (!p.has(0)) return nullptr;
    const std::optional<std::int64_t> h = block_height_of(p.at(0), t.chain());
    if (!h) return nullptr;
    return or_null(t.chain().get_block(*h));
  });
  t.add("eth_getBlockByHash", [&t](const Params& p) -> json::Value {
    if (!p.has(0)) return nullptr;
    return or_null(t.chain().get_block_by_hash(p.bytes(0)));
  });
  t.add("eth_getTransactionByHash", [&t](const Params& p) -> json::Value {
    if (!p.has(0)) return nullptr;
    return or_null(t.chain().get_transaction(p.bytes(0)));
  });
  t.add("eth_getTransactionReceipt", [&t](const Params& p) -> json::Value {
    if (!p.has(0)) return nullptr;
    return or_null(t.chain().get_receipt(p.bytes(0)));
  });
  t.add("eth_sendRawTransaction",
        [&t](const Params& p) -> json::Value { return send_raw_transaction(t, p); });
  t.add_offloaded("eth_estimateGas", [&t](const Params& p) { return plan_estimate_gas(t, p); });
  t.add("eth_gasPrice", [&t](const Params&) -> json::Value { return gas_price(t); });
  t.add_offloaded("eth_call", [&t](const Params& p) { return plan_call(t, p); });
}

}  // namespace tessaron::rpc_methods
