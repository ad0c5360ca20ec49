/*
 * Rates contract deployments and calls by fixed rules and, later, by an optional graph network,
 * and returns the higher of the two. A deployment has its init code cut into opcodes and searched
 * for risky sequences; a call is judged by how often its target was used, its gas and value, and
 * whether the target has called the sender before. The call graph grows while calls are analysed,
 * but interaction counts, contracts and account data come only from the record, register and
 * update methods, so a target counts as unseen until record_interaction has named it.
 */
#include "ai/contract.h"

#include <algorithm>
#include <exception>

#include "protocol/ai.h"
#include "utils/logging.h"

namespace tessaron::ai {

namespace {

utils::Logger& logger() { return utils::get_logger("ai.contract"); }

bool is_external_call(std::uint8_t op) {
  return op == BytecodeAnalyzer::OP_CALL || op == BytecodeAnalyzer::OP_CALLCODE ||
         op == BytecodeAnalyzer::OP_DELEGATECALL || op == BytecodeAnalyzer::OP_STATICCALL;
}
bool is_push(std::uint8_t op) {
  return op >= BytecodeAnalyzer::OP_PUSH1 && op <= BytecodeAnalyzer::OP_PUSH32;
}
bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

std::vector<std::uint8_t> BytecodeAnalyzer::opcodes(utils::ByteView code) {
  std::vector<std::uint8_t> ops;
  ops.reserve(code.size());
  for (std::size_t i = 0; i < code.size();) {
    std::uint8_t op = code[i];
    ops.push_back(op);
    i += 1;
    // PUSH1 carries 1 data byte and PUSH32 carries 32. Skipping them keeps data from being read as
    // instructions: 60 FF 55 yields 60 and 55, not a self-destruct. A push cut off by the end of
    // the code moves i past the size and ends the loop.
    if (is_push(op)) i += static_cast<std::size_t>(op - OP_PUSH1 + 1);
  }
  return ops;
}

// Text shorter than two characters or not valid hex gives score 0 with no risks, the same answer
// as code in which no pattern is found.
BytecodeAnalyzer::Result BytecodeAnalyzer::analyze(std::string_view code_hex) const {
  if (code_hex.size() < 2) return {};
  utils::Bytes code;
  if (!utils::try_from_hex(code_hex, code)) return {};
  return analyze_code(code);
}

// Runs five independent searches over one opcode list. Four of them raise the score to their own
// level with max, so overlapping findings do not pile up; only the count of calls adds to it.
BytecodeAnalyzer::Result BytecodeAnalyzer::analyze_code(utils::ByteView code) const {
  Result r;
  std::vector<std::uint8_t> ops = opcodes(code);
  if (ops.empty()) return r;
  double score = 0.0;

  bool flag = false;
  for (std::uint8_t op : ops) {
    if (is_external_call(op)) {
      flag = true;
    } else if (op == OP_JUMPDEST) {
      // A jump target may be reached without passing the call, so the search starts afresh here.
      // CALL, SSTORE is reported; CALL, JUMPDEST, SSTORE is left to the last search, which scores
      // it 0.35.
      flag = false;
    } else if (op == OP_SSTORE && flag) {
      r.risks.emplace_back("reentrancy_risk");
      score = std::max(score, 0.4);
      break;
    }
  }

  bool has_callvalue = std::find(ops.begin(), ops.end(), OP_CALLVALUE) != ops.end();
  bool has_selfdestruct = std::find(ops.begin(), ops.end(), OP_SELFDESTRUCT) != ops.end();
  if (has_callvalue && has_selfdestruct) {
    r.risks.emplace_back("selfdestruct_drain");
    score = std::max(score, 0.35);
  }

  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i] != OP_DELEGATECALL) continue;
    bool pushed = false;
    // Looks back over five opcodes, or fewer near the start, where the test on i stops the
    // unsigned subtraction from wrapping. With no push in that window the delegate target was not
    // a nearby constant. At index 0 the window is empty and the pattern counts as found.
    for (std::size_t k = i >= 5 ? i - 5 : 0; k < i; ++k) pushed = pushed || is_push(ops[k]);
    if (!pushed) {
      r.risks.emplace_back("proxy_pattern");
      score = std::max(score, 0.25);
      break;
    }
  }

  std::size_t calls = std::count_if(ops.begin(), ops.end(), is_external_call);
  if (calls >= 5) {
    r.risks.emplace_back("gas_bomb");
    // Added on top of the highest finding so far, so this must stay after the searches above: a
    // reentrancy score of 0.4 becomes 0.55. The search below can only lift the sum to 0.35, not
    // add to it.
    score = score + 0.15;
  }

  flag = false;
  for (std::uint8_t op : ops) {
    if (op == OP_CALL || op == OP_CALLCODE) {
      flag = true;
    } else if (op == OP_STOP || op == OP_RETURN || op == OP_REVERT) {
      // Unlike the first search, this one runs on across jump targets and stops at an opcode that
      // ends execution. It also starts only at CALL and CALLCODE, not at delegate or static calls.
      flag = false;
    } else if (op == OP_SSTORE && flag) {
      r.risks.emplace_back("storage_after_call");
      score = std::max(score, 0.35);
      break;
    }
  }

  r.score = std::min(score, 1.0);
  return r;
}

ContractAnalyzer::ContractAnalyzer(const utils::Clock& clock, const LearnedNetworks& networks)
    : clock_(clock) {
  gat_ = build_optional<LearnedGraphNet>([&] { return networks.make_graph_attention(); });
}

// Empty code gives a blank report, and oversized code is rated on its size alone, without a scan.
// Otherwise the score is that of the whole scan while the type names the first match in the order
// below: reentrancy with five calls reports REENTRANCY at 0.55.
ContractRiskReport ContractAnalyzer::deployment_report(const core::Transaction& tx) const {
  ContractRiskReport rep;
  const utils::Bytes& code = tx.data();
  if (code.empty()) return rep;
  if (code.size() > static_cast<std::size_t>(protocol::SCRA_MAX_BYTECODE_SIZE)) {
    rep.risk_type = RiskType::LARGE_DEPLOY;
    rep.risk_score = 0.4;
    rep.description = "Unusually large contract deployment";
    return rep;
  }
  BytecodeAnalyzer::Result a = bytecode_.analyze_code(code);
  if (a.score > 0 && !a.risks.empty()) {
    rep.risk_score = a.score;
    if (contains(a.risks, "reentrancy_risk") || contains(a.risks, "storage_after_call")) {
      rep.risk_type = RiskType::REENTRANCY;
    } else if (contains(a.risks, "selfdestruct_drain")) {
      rep.risk_type = RiskType::SELF_DESTRUCT;
    } else if (contains(a.risks, "proxy_pattern")) {
      rep.risk_type = RiskType::UNAUTHORIZED_CALL;
    } else if (contains(a.risks, "gas_bomb")) {
      rep.risk_type = RiskType::HIGH_GAS_CALL;
    }
    std::string joined;
    utils::json::Array names;
    for (const auto& n : a.risks) {
      if (!joined.empty()) joined += ", ";
      joined += n;
      names.emplace_back(n);
    }
    rep.description = "Bytecode analysis: " + joined;
    rep.details.set("risks", utils::json::Value(std::move(names)));
  }
  // Reached with score 0 only when the scan found no pattern, as each one adds a positive amount.
  // These searches read raw bytes, push data included. If both bytes occur, the score stays 0.3
  // and the type and text are those of delegatecall.
  if (a.score == 0) {
    if (std::find(code.begin(), code.end(), 0xFF) != code.end()) {
      rep.risk_score = std::max(rep.risk_score, 0.3);
      rep.risk_type = RiskType::SELF_DESTRUCT;
      rep.description = "Contract contains self-destruct capability";
    }
    if (std::find(code.begin(), code.end(), 0xF4) != code.end()) {
      rep.risk_score = std::max(rep.risk_score, 0.25);
      rep.risk_type = RiskType::UNAUTHORIZED_CALL;
      rep.description = "Contract uses delegatecall";
    }
  }
  return rep;
}

ContractRiskReport ContractAnalyzer::call_report(const core::Transaction& tx) const {
  ContractRiskReport rep;
  const std::int64_t* count = interaction_count_.find(tx.recipient());
  if (!count) {
    rep.risk_type = RiskType::UNKNOWN_CONTRACT;
    rep.risk_score = 0.2;
    rep.description = "Interaction with previously unseen contract";
  } else if (*count > 100) {
    rep.risk_score = 0.05;
  } else if (*count > 10) {
    rep.risk_score = 0.1;
  }
  // Later checks never lower the score, but this one replaces the type. An unseen target with
  // 6000000 gas goes from 0.2 to 0.3 and is reported as HIGH_GAS_CALL. A transferred value raises
  // the score to at least 0.15 and leaves the type alone.
  if (tx.gas_limit() > 5000000) {
    rep.risk_score = std::max(rep.risk_score, 0.3);
    rep.risk_type = RiskType::HIGH_GAS_CALL;
    rep.description = "Unusually high gas limit for contract call";
  }
  if (tx.value() > 0) rep.risk_score = std::max(rep.risk_score, 0.15);
  return rep;
}

// Records the edge from sender to target, then looks for the opposite edge. If A called B earlier,
// B calling A scores 0.5. As the edge is stored first, an account calling itself matches at once.
ContractRiskReport ContractAnalyzer::call_pattern_report(const core::Transaction& tx) {
  ContractRiskReport rep;
  const utils::Bytes sender = tx.sender_address().to_bytes();
  const utils::Bytes& target = tx.recipient();
  auto& targets = call_graph_[sender];
  targets.push_back(target);
  if (targets.size() > kMaxTargetsPerSender) targets.erase(targets.begin());
  // The entry removed may be the one targets refers to, so targets must not be used from here on.
  if (call_graph_.size() > MAX_TRACKED) call_graph_.pop_front();
  if (known_contracts_.size() > MAX_TRACKED) known_contracts_.pop_front();
  if (const auto* back = call_graph_.find(target)) {
    if (std::find(back->begin(), back->end(), sender) != back->end()) {
      rep.risk_type = RiskType::RECURSIVE_CALL;
      rep.risk_score = 0.5;
      rep.description = "Recursive call pattern detected (potential reentrancy)";
    }
  }
  return rep;
}

double ContractAnalyzer::analyze_transaction(const core::Transaction& tx) {
  core::TxType t = tx.tx_type();
  if (t != core::TxType::CONTRACT_CREATE && t != core::TxType::CONTRACT_CALL) return 0.0;
  double rule = 0.0;
  if (t == core::TxType::CONTRACT_CREATE) {
    rule = deployment_report(tx).risk_score;
  } else {
    double call = call_report(tx).risk_score;
    // This call also changes the call graph, so analysing the same transaction twice stores its
    // edge twice.
    rule = std::max(call, call_pattern_report(tx).risk_score);
  }
  double neural = 0.0;
  if (use_neural_ && gat_) {
    try {
      ContractGraphView view{call_graph_, interaction_count_, known_contracts_,
                             account_data_.empty() ? nullptr : &account_data_};
      neural = gat_->score(tx, view);
      consecutive_failures_ = 0;
    } catch (const std::exception& e) {
      logger().debug(utils::strprintf("GAT scoring error (neural fallback): %s", e.what()));
      // A failed network counts as 0, which leaves the rule score as the result.
      neural = 0.0;
      ++neural_errors_;
      if (++consecutive_failures_ > 10) use_neural_ = false;
    }
  }
  ++analysed_count_;
  // Checked after scoring, so the 500th analysed transaction is still judged by rules alone and
  // the network first answers for the next one. Other transaction types returned earlier and do
  // not count.
  if (analysed_count_ >= neural_threshold_ && gat_) use_neural_ = true;
  return std::max(rule, neural);
}

void ContractAnalyzer::register_contract(const utils::Bytes& address, const utils::Bytes& code_hash,
                                         double risk_level) {
  // Keyed by code hash, so contracts with the same code share one entry here, while
  // deployed_contracts_ holds one for each address.
  known_contracts_.set(code_hash, risk_level);
  deployed_contracts_.set(address, Deployed{code_hash, risk_level});
  deployed_contracts_.trim_to(MAX_TRACKED);
}

void ContractAnalyzer::record_interaction(const utils::Bytes& contract_address,
                                          const utils::BigInt& value) {
  interaction_count_[contract_address] += 1;
  interaction_count_.trim_to(MAX_TRACKED);
  // Adds to an existing account record only; an address without one gets its count but no record.
  if (AccountRecord* a = account_data_.find(contract_address)) a->total_value_sent += value;
}

void ContractAnalyzer::update_account_data(const utils::Bytes& address, std::int64_t nonce,
                                           const utils::BigInt& balance, std::int64_t code_size,
                                           double first_seen,
                                           const utils::BigInt& total_value_sent) {
  // A known account takes the new nonce and balance, but its size is replaced only by a positive
  // one and its total only by a larger one: 50 followed by 30 stays 50. first_seen is fixed when
  // the record is created.
  if (AccountRecord* a = account_data_.find(address)) {
    a->nonce = nonce;
    a->balance = balance;
    if (code_size > 0) a->code_size = code_size;
    if (total_value_sent > a->total_value_sent) a->total_value_sent = total_value_sent;
  } else {
    AccountRecord r;
    r.nonce = nonce;
    r.balance = balance;
    r.code_size = code_size;
    r.first_seen = first_seen == 0.0 ? clock_.wall() : first_seen;
    r.total_value_sent = total_value_sent;
    account_data_.set(address, std::move(r));
  }
  account_data_.trim_to(MAX_TRACKED);
}

utils::json::Value ContractAnalyzer::get_stats() const {
  long long interactions = 0;
  // Sums the contracts still tracked, so the figure can fall when trimming drops an entry.
  for (const auto& [k, v] : interaction_count_) interactions += v;
  utils::json::Object o;
  o.set("known_contracts", static_cast<unsigned long long>(known_contracts_.size()));
  o.set("deployed_contracts", static_cast<unsigned long long>(deployed_contracts_.size()));
  o.set("tracked_interactions", interactions);
  o.set("neural_active", use_neural_);
  o.set("neural_errors", static_cast<long long>(neural_errors_));
  o.set("tracked_accounts", static_cast<unsigned long long>(account_data_.size()));
  return utils::json::Value(std::move(o));
}

}  // namespace tessaron::ai
