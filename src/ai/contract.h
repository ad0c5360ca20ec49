/*
 * Declares the two stages of the contract check: a stateless scanner that names patterns in code,
 * and an analyser that turns those names and its own record of past calls into one score per
 * transaction. The analyser's maps are its memory between calls. Callers score through
 * analyze_transaction and supply contracts, interactions and account data separately, since
 * scoring fills in nothing but the call graph.
 */
#pragma once
// Contract risk model: instruction-pattern scan of init code and judgement of contract calls.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/learned.h"
#include "core/transaction.h"
#include "utils/byte_keys.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/insertion_map.h"
#include "utils/json.h"

namespace tessaron::ai {

// A report carries a single type even when several patterns match; the analyser picks it by
// precedence or lets a later check replace it.
enum class RiskType : int {
  NONE = 0,
  REENTRANCY = 1,
  OVERFLOW = 2,
  UNAUTHORIZED_CALL = 3,
  SELF_DESTRUCT = 4,
  UNKNOWN_CONTRACT = 5,
  HIGH_GAS_CALL = 6,
  RECURSIVE_CALL = 7,
  LARGE_DEPLOY = 8,
};

// The default value means no finding: NONE, score 0 and no text. A score can also be set without a
// type, as for a plain call that transfers value.
struct ContractRiskReport {
  RiskType risk_type = RiskType::NONE;
  double risk_score = 0.0;
  std::string description;
  utils::json::Object details;
};

class BytecodeAnalyzer {
 public:
  static constexpr std::uint8_t OP_STOP = 0x00, OP_CALLVALUE = 0x34, OP_SLOAD = 0x54,
                                OP_SSTORE = 0x55, OP_JUMP = 0x56, OP_JUMPI = 0x57,
                                OP_JUMPDEST = 0x5B, OP_PUSH1 = 0x60, OP_PUSH32 = 0x7F,
                                OP_CREATE = 0xF0, OP_CALL = 0xF1, OP_CALLCODE = 0xF2,
                                OP_RETURN = 0xF3, OP_DELEGATECALL = 0xF4, OP_CREATE2 = 0xF5,
                                OP_STATICCALL = 0xF6, OP_REVERT = 0xFD, OP_INVALID = 0xFE,
                                OP_SELFDESTRUCT = 0xFF;

  // risks lists each pattern name at most once, in the order of the searches. These names are
  // matched as text by ContractAnalyzer::deployment_report, so a renamed pattern must change there
  // too.
  struct Result {
    double score = 0.0;
    std::vector<std::string> risks;
  };
  // Code as hex text; text that is not hex has no opcodes.
  Result analyze(std::string_view code_hex) const;
  // Takes raw bytes and keeps nothing between calls; empty code gives an empty Result.
  Result analyze_code(utils::ByteView code) const;
  // Opcodes with push data skipped.
  static std::vector<std::uint8_t> opcodes(utils::ByteView code);
};

class ContractAnalyzer {
 public:
  static constexpr std::size_t MAX_TRACKED = 10000;
  // Bound of one sender's target list (newest kept).
  static constexpr std::size_t kMaxTargetsPerSender = 1000;

  // The clock is held by reference and must outlive the analyser. It is read only to date an
  // account that arrives without a first_seen time.
  explicit ContractAnalyzer(const utils::Clock& clock = utils::system_clock(),
                            const LearnedNetworks& networks = default_networks());

  // Returns 0 for anything but a contract creation or call. Not a pure query: it extends the call
  // graph and moves the count that switches the network on.
  double analyze_transaction(const core::Transaction& tx);
  void register_contract(const utils::Bytes& address, const utils::Bytes& code_hash,
                         double risk_level = 0.0);
  void record_interaction(const utils::Bytes& contract_address, const utils::BigInt& value = 0);
  // A first_seen of 0 means unknown and is replaced by the current wall time.
  void update_account_data(const utils::Bytes& address, std::int64_t nonce = 0,
                           const utils::BigInt& balance = 0, std::int64_t code_size = 0,
                           double first_seen = 0.0, const utils::BigInt& total_value_sent = 0);
  utils::json::Value get_stats() const;

  ContractRiskReport deployment_report(const core::Transaction& tx) const;
  ContractRiskReport call_report(const core::Transaction& tx) const;
  // Not const, unlike the two reports above, because it stores the call before judging it.
  ContractRiskReport call_pattern_report(const core::Transaction& tx);

  struct Deployed {
    utils::Bytes code_hash;
    double risk_level = 0.0;
  };
  // These accessors return references to the live maps, so what a caller sees through them changes
  // with later calls.
  const utils::InsertionMap<utils::Bytes, std::vector<utils::Bytes>, utils::BytesHash>& call_graph()
      const {
    return call_graph_;
  }
  const utils::InsertionMap<utils::Bytes, double, utils::BytesHash>& known_contracts() const {
    return known_contracts_;
  }
  const utils::InsertionMap<utils::Bytes, AccountRecord, utils::BytesHash>& account_data() const {
    return account_data_;
  }
  bool neural_active() const { return use_neural_; }
  std::int64_t analysed_count() const { return analysed_count_; }

 private:
  const utils::Clock& clock_;
  BytecodeAnalyzer bytecode_;
  utils::InsertionMap<utils::Bytes, double, utils::BytesHash> known_contracts_;
  utils::InsertionMap<utils::Bytes, Deployed, utils::BytesHash> deployed_contracts_;
  utils::InsertionMap<utils::Bytes, std::vector<utils::Bytes>, utils::BytesHash> call_graph_;
  // Has an entry only for contracts named to record_interaction; a missing entry, not a zero, is
  // what marks a contract as unseen.
  utils::InsertionMap<utils::Bytes, std::int64_t, utils::BytesHash> interaction_count_;
  utils::InsertionMap<utils::Bytes, AccountRecord, utils::BytesHash> account_data_;
  std::unique_ptr<LearnedGraphNet> gat_;
  bool use_neural_ = false;
  std::int64_t neural_threshold_ = 500;
  std::int64_t analysed_count_ = 0;
  std::int64_t neural_errors_ = 0;
  // Set back to 0 by a successful network score, whereas neural_errors_ keeps the running total.
  std::int64_t consecutive_failures_ = 0;
};

}  // namespace tessaron::ai
