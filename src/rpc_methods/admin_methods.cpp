// Treasury, administration and node-rank methods, the consensus figures, and
// the hand-over of the admin key to the network's founder.

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "chain/blockchain.h"
#include "consensus/node_ranks.h"
#include "consensus/validator.h"
#include "crypto/address.h"
#include "crypto/keys.h"
#include "protocol/consensus.h"
#include "rpc_methods/admin_challenges.h"
#include "rpc_methods/families.h"
#include "rpc_methods/methods.h"
#include "utils/encoding.h"
#include "utils/logging.h"

namespace tessaron::rpc_methods {

namespace json = utils::json;
using utils::Bytes;

namespace {

utils::Logger& admin_log() { return utils::get_logger("tessaron.rpc.methods"); }

// A refusal is an ordinary result with success set to false, not an exception. Callers of these
// methods therefore have to look at the success field.
json::Value refusal(std::string error) {
  return json::Object{{"success", false}, {"error", std::move(error)}};
}

// A limit or count; above kMaxListing reads as kMaxListing, so no call
// builds or reads without bound.
std::int64_t listing_limit(const Params& p, std::size_t i, std::int64_t fallback) {
  return std::min(p.int64(i, fallback), kMaxListing);
}

// Null when the chain has no ranking manager. Each method below picks its own answer for that:
// null, an empty list or an exception.
consensus::NodeRankingManager* node_ranking(RPCMethods& t) {
  return t.chain().component<consensus::NodeRankingManager>();
}

// Throws when from_bytes refuses the length. The rank method has no catch around this, so a
// malformed address leaves it as an exception.
crypto::Address address_param(const Params& p, std::size_t i) {
  const Bytes b = p.bytes(i);
  std::optional<crypto::Address> a = crypto::Address::from_bytes(b);
  if (!a) throw std::invalid_argument("address must be 20 bytes");
  return *a;
}

// Reads the three parameters in order and returns the chain's own reply unchanged. Too few
// parameters or an unreadable amount give a refusal, while an exception from reading the wallet
// name or the recipient leaves the method.
json::Value admin_transfer(RPCMethods& t, const Params& p) {
  if (p.size() < 3) return refusal("Requires [wallet_name, to_address, amount]");
  const std::string& wallet = p.text(0);
  const Bytes recipient = p.bytes(1);
  utils::BigInt amount;
  try {
    amount = read_integer(p.at(2));
  } catch (const std::exception&) {
    return refusal("Invalid amount");
  }
  return t.chain().admin_transfer(wallet, recipient, amount);
}

// Any failure is logged as a warning and answered with an empty list, so an empty reply can mean
// either no validators or no consensus engine. Only the log tells the two apart.
json::Value admin_validators(RPCMethods& t) {
  try {
    chain::ConsensusEngine* engine = t.chain().consensus();
    // Either the engine or its registry may be absent. Both cases end as a null registry, so one
    // test covers them and the throw goes to the catch below.
    consensus::ValidatorRegistry* registry = engine ? engine->registry() : nullptr;
    if (registry == nullptr) throw std::runtime_error("Consensus engine not available");
    json::Array out;
    for (const auto& v : registry->all_validators()) {
      out.push_back(json::Object{{"address", "0x" + utils::to_hex(v->address)},
                                 {"stake", v->stake},
                                 {"rank", "unknown"},
                                 {"blocks_produced", 0},
                                 {"uptime", v->uptime()},
                                 {"is_active", v->is_active()}});
    }
    return out;
  } catch (const std::exception& e) {
    admin_log().warning("admin_get_validators failed: " + utils::log_text(e.what()));
    return json::Array{};
  }
}

// The shares, the minimum stake and the producer count are protocol constants; only
// active_validators is read from the running node. The registry is still required first, so
// without it the caller gets an error map and none of the constants.
json::Value consensus_info(RPCMethods& t) {
  try {
    chain::ConsensusEngine* engine = t.chain().consensus();
    consensus::ValidatorRegistry* registry = engine ? engine->registry() : nullptr;
    if (registry == nullptr) throw std::runtime_error("Consensus engine not available");
    return json::Object{
        {"consensus", "DPoS + Attestation (v2)"},
        {"block_producers_per_epoch", protocol::BLOCK_PRODUCER_COUNT},
        {"min_stake", protocol::MIN_STAKE},
        {"selection", "weighted-random (stake-proportional)"},
        {"block_reward_split", json::Object{{"producer", protocol::PRODUCER_REWARD_SHARE},
                                            {"attesters", protocol::ATTESTATION_REWARD_SHARE},
                                            {"nodes", protocol::NODE_OPERATOR_REWARD_SHARE}}},
        {"fee_split", json::Object{{"producer", protocol::FEE_PRODUCER_SHARE},
                                   {"attesters", protocol::FEE_ATTESTER_SHARE},
                                   {"nodes", protocol::FEE_NODE_SHARE},
                                   {"treasury", protocol::FEE_TREASURY_SHARE},
                                   {"burn", protocol::FEE_BURN_SHARE}}},
        {"active_validators", static_cast<std::int64_t>(registry->active_count())}};
  } catch (const std::exception& e) {
    admin_log().error("get_consensus_info failed: " + utils::log_text(e.what()));
    return json::Object{{"error", e.what()}};
  }
}

// Two things can be absent: the engine, or the tracker inside an engine that exists, which shows
// as an empty optional. Each has its own message, and both are logged and returned as an error
// map.
json::Value attestation_stats(RPCMethods& t) {
  try {
    const chain::ConsensusEngine* engine = t.chain().consensus();
    if (engine == nullptr) throw std::runtime_error("Consensus engine not available");
    std::optional<json::Value> stats = engine->attestation_stats();
    if (!stats) throw std::runtime_error("Attestation tracker not available");
    return std::move(*stats);
  } catch (const std::exception& e) {
    admin_log().error("get_attestation_stats failed: " + utils::log_text(e.what()));
    return json::Object{{"error", e.what()}};
  }
}

// The signature is the credential: the founder's key over a fresh challenge.
json::Value request_admin_access(RPCMethods& t, const Params& p) {
  // The tests run from the shape of the input to the signature, then to the identity of the
  // caller. The challenge is recorded last, so a request refused on the way uses up no challenge.
  if (p.size() < 3) return refusal("Requires [public_key_hex, challenge_hex, signature_hex]");
  Bytes key, challenge, signature;
  // Pairs each parameter position with the buffer it fills. The first parameter that is not a text
  // or not hexadecimal ends the call, and the later ones are not looked at.
  for (auto [i, out] :
       {std::pair<std::size_t, Bytes*>{0, &key}, {1, &challenge}, {2, &signature}}) {
    const json::Value& v = p.at(i);
    if (!v.is_string() || !utils::parse_hex(v.as_string(), *out)) {
      return refusal("Invalid hex encoding");
    }
  }
  // Lengths count decoded bytes, not digits: the key takes 64 hex digits, the signature 128 and
  // the challenge at least 32. They are settled before verify sees the data.
  if (key.size() != 32) return refusal("Public key must be 32 bytes");
  if (signature.size() != 64) return refusal("Signature must be 64 bytes");
  if (challenge.size() < 16) return refusal("Challenge must be at least 16 bytes");
  if (!crypto::KeyPair::verify(key, signature, challenge)) return refusal("Invalid signature");
  const crypto::Address caller = crypto::address_from_pubkey(key);
  const auto& config = t.chain().config();
  // Both sides are addresses derived by the same function, so equal keys compare equal. A node
  // without a configuration or without a founder key refuses everyone here, with the same text as
  // for a wrong key.
  if (!config || !config->network.founder_pubkey ||
      crypto::address_from_pubkey(*config->network.founder_pubkey) != caller) {
    return refusal("Not the genesis founder");
  }
  // Tested before accept, because a node without access control has no key to return. Throwing
  // here leaves the challenge unrecorded, so the same request can still succeed later.
  if (t.sources().access == nullptr) throw std::runtime_error("Access control not available");
  // This must precede the reply and follow every other test. A repeated request still has a valid
  // signature, and only this record stops it. When the record cannot be written, accept throws and
  // no key is returned.
  if (!t.admin_challenges().accept(challenge)) return refusal("Challenge already used");
  return json::Object{{"success", true},
                      {"admin_key", t.sources().access->admin_key()},
                      {"founder_address", "0x" + caller.to_hex()}};
}

}  // namespace

// Each handler that needs the chain captures the table by reference and asks for the chain and its
// components when called. Nothing is looked up during registration, so a component may be absent
// at that moment.
void add_admin_methods(RPCMethods& t) {
  t.add("tessaron_getTreasuryBalances",
        [&t](const Params&) { return t.chain().get_treasury_balances(); });
  t.add("tessaron_getTeamVestingStatus",
        [&t](const Params&) { return t.chain().get_team_vesting_status(); });
  t.add("tessaron_getTreasuryTransactions", [&t](const Params& p) {
    return t.chain().get_treasury_transactions(listing_limit(p, 0, 50));
  });
  t.add("tessaron_adminTransfer", [&t](const Params& p) { return admin_transfer(t, p); });
  // The table reaches no peer table.
  t.add("tessaron_adminGetPeers", [](const Params&) -> json::Value { return json::Array{}; });
  // Both paths refuse. The parameter is tested first, so a call without a peer id is told what it
  // lacks before it learns that no node can be reached.
  t.add("tessaron_adminBanPeer", [](const Params& p) -> json::Value {
    if (!p.has(0)) return refusal("Requires [peer_id]");
    return refusal("Node not available");
  });
  t.add("tessaron_adminGetValidators", [&t](const Params&) { return admin_validators(t); });
  t.add("tessaron_requestAdminAccess",
        [&t](const Params& p) { return request_admin_access(t, p); });
  // The limit is read only so that a malformed one leaves a warning in the log. The reply is an
  // empty list in either case.
  t.add("tessaron_getPeerScores", [](const Params& p) -> json::Value {
    try {
      (void)p.int64(0, 50);
    } catch (const std::exception& e) {
      admin_log().warning("get_peer_scores failed: " + utils::log_text(e.what()));
    }
    return json::Array{};
  });

  t.add("tessaron_getConsensusInfo", [&t](const Params&) { return consensus_info(t); });
  t.add("tessaron_getAttestationStats", [&t](const Params&) { return attestation_stats(t); });
  // Null stands alike for a missing parameter, a missing ranking manager and an unknown node. A
  // malformed address throws instead.
  t.add("tessaron_getNodeRank", [&t](const Params& p) -> json::Value {
    if (!p.has(0)) return nullptr;
    const crypto::Address a = address_param(p, 0);
    consensus::NodeRankingManager* ranks = node_ranking(t);
    const consensus::NodeProfile* n = ranks ? ranks->get_node(a) : nullptr;
    if (n == nullptr) return nullptr;
    return n->to_dict(t.chain().chain_time().now());
  });
  t.add("tessaron_getNodeLeaderboard", [&t](const Params& p) -> json::Value {
    const std::int64_t limit = listing_limit(p, 0, 50);
    consensus::NodeRankingManager* ranks = node_ranking(t);
    // Without a manager the board is simply empty. A malformed limit still throws, because it is
    // read first.
    if (ranks == nullptr) return json::Array{};
    return ranks->get_leaderboard(limit, t.chain().chain_time().now());
  });
  t.add("tessaron_getNodeStats", [&t](const Params&) -> json::Value {
    consensus::NodeRankingManager* ranks = node_ranking(t);
    // Unlike the rank and leaderboard methods, this one has no empty form to return, so a missing
    // manager is an exception.
    if (ranks == nullptr) throw std::runtime_error("Node ranking not available");
    return ranks->get_stats();
  });
  // The chain object carries no multi-signature manager.
  t.add("tessaron_getMultisigWallet", [](const Params&) -> json::Value { return nullptr; });
  t.add("tessaron_getMultisigStats", [](const Params&) -> json::Value {
    return json::Object{{"wallets", 0}, {"note", "Multisig manager not initialized"}};
  });
}

}  // namespace tessaron::rpc_methods
