#pragma once
// The network's memory of threats: a log of reports about addresses, an alert level from the
// reports of the last five minutes, a response to every report, timed address blocks with
// appeals, and the Sybil detector whose flags also block.
//
// Time is the chain's (ChainTime), so every node at one head agrees on levels and blocks however
// it got there. Knows no chain type: callers hand in addresses, scores and heights.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/address_hash.h"
#include "ai/address_states.h"
#include "ai/chain_time.h"
#include "ai/sybil.h"
#include "crypto/types.h"
#include "utils/insertion_map.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::ai {

enum class AlertLevel : int { GREEN = 0, YELLOW = 1, ORANGE = 2, RED = 3, BLACK = 4 };
std::string_view alert_level_name(AlertLevel level);

struct ThreatEvent {
  std::string event_type;  // "anomaly", "sybil_attack" or the reporter's attack type
  double severity = 0.0;   // as reported, not clamped
  std::optional<crypto::Address> source_address;  // absent when the reporter has no sender
  double timestamp = 0.0;
  std::string description;
  std::int64_t block_height = 0;
  bool resolved = false;

  utils::json::Object to_dict() const;
};

enum class ImmuneAction { BLOCK, QUARANTINE, ALERT, MONITOR };
std::string_view immune_action_name(ImmuneAction action);  // "block", "quarantine", ...

struct ImmuneResponse {
  ImmuneAction action_type = ImmuneAction::MONITOR;
  std::optional<crypto::Address> target_address;
  double timestamp = 0.0;
  AlertLevel alert_level = AlertLevel::GREEN;
  std::string details;

  utils::json::Object to_dict() const;
};

struct AppealRequest {
  crypto::Address address;
  utils::BigInt deposit;  // base units, recorded only; no coins move
  double timestamp = 0.0;
  std::string status = "pending";  // "pending", "approved" or "rejected"
  std::int64_t votes_for = 0;
  std::int64_t votes_against = 0;

  utils::json::Object to_dict() const;
};

class NeuralImmuneSystem {
 public:
  static constexpr std::size_t YELLOW_THRESHOLD = 5;
  static constexpr std::size_t ORANGE_THRESHOLD = 10;
  static constexpr std::size_t RED_THRESHOLD = 20;
  static constexpr std::size_t BLACK_THRESHOLD = 50;
  static constexpr double ANALYSIS_WINDOW = 300.0;

  // Bounds, oldest dropped first. A timed block is dropped early only past MAX_BLOCKED, the one
  // closest to its expiry first.
  static constexpr std::size_t MAX_THREATS = 10000;
  static constexpr std::size_t MAX_RESPONSES = 10000;
  static constexpr std::size_t MAX_FINISHED_APPEALS = 10000;
  static constexpr std::size_t MAX_BLOCKED = 200000;
  static constexpr std::size_t MAX_APPEALS = MAX_BLOCKED + MAX_FINISHED_APPEALS;

  // The time source must outlive the immune system.
  explicit NeuralImmuneSystem(const ChainTime& time);
  NeuralImmuneSystem(const NeuralImmuneSystem&) = delete;
  NeuralImmuneSystem& operator=(const NeuralImmuneSystem&) = delete;

  // Logs the event, re-evaluates the alert level and answers it; at RED and BLACK the address
  // is blocked for IMMUNE_BLOCK_DURATION (a repeated report extends the block).
  ImmuneResponse report_threat(ThreatEvent event);
  // An "anomaly" of severity `score`, stamped now.
  ImmuneResponse report_anomaly(const std::optional<crypto::Address>& address, double score,
                                std::string description, std::int64_t block_height = 0);
  // An event of the given type with severity 0.9, stamped now.
  ImmuneResponse report_attack(std::string attack_type,
                               const std::optional<crypto::Address>& address,
                               std::string description, std::int64_t block_height = 0);

  // O(1): a timed block that has not expired, or a Sybil flag. Drops an expired block it meets,
  // so it is not safe to call from two threads at once (no call of this class is).
  bool is_address_blocked(const crypto::Address& address) const;
  // Lifts a timed block; true when there was one (expired but not yet dropped counts).
  bool unblock_address(const crypto::Address& address);

  // Absent when the deposit is below IMMUNE_APPEAL_DEPOSIT or the address has no timed block.
  std::optional<AppealRequest> request_appeal(const crypto::Address& address,
                                              const utils::BigInt& deposit);
  // False without a pending appeal; approval lifts the timed block.
  bool resolve_appeal(const crypto::Address& address, bool approved);
  std::optional<utils::json::Object> get_appeal(const crypto::Address& address) const;
  // Every appeal in order of each address's first appeal.
  std::vector<const AppealRequest*> appeals() const;

  // Drops threats at least max_age seconds old, re-evaluates the level, drops expired blocks.
  void clear_old_threats(double max_age = 3600.0);

  // The last `limit` entries, oldest first; 0 gives the whole log and -n all but the first n.
  utils::json::Array get_recent_threats(std::int64_t limit = 50) const;
  utils::json::Array get_recent_responses(std::int64_t limit = 50) const;
  // Drops expired blocks first.
  utils::json::Object get_status();

  void on_transaction(const crypto::Address& sender, const crypto::Address& recipient,
                      const utils::BigInt& value, std::int64_t gas_price, double timestamp = 0.0) {
    sybil_.on_transaction(sender, recipient, value, gas_price, timestamp);
  }
  std::optional<std::string> on_peer_connection(const std::string& peer_id,
                                                const std::string& ip_address) {
    return sybil_.on_peer_connection(peer_id, ip_address);
  }
  // Runs the detector, reports every account of each cluster of confidence 0.7 or more as a
  // "sybil_attack", and answers one summary map per cluster.
  utils::json::Array run_sybil_analysis();

  AlertLevel alert_level() const { return alert_level_; }
  std::size_t blocked_count() const { return blocked_count_; }
  std::size_t threat_count() const { return threats_.size(); }
  const std::deque<ThreatEvent>& threat_log() const { return threats_; }
  const std::deque<ImmuneResponse>& response_log() const { return responses_; }
  SybilDetector& sybil_detector() { return sybil_; }
  const SybilDetector& sybil_detector() const { return sybil_; }

 private:
  struct AppealEntry {
    AppealRequest request;
    std::uint64_t generation = 0;  // tells a finished-queue entry from a later appeal
  };

  double now() const { return time_.now(); }
  void append_threat(ThreatEvent event);
  void pop_threat();
  void evaluate_level();
  void rebuild_window();
  void count(const ThreatEvent& e, int sign);
  void block(const crypto::Address& address, double expiry);
  void drop_block(AddressStates::Entry& e) const;
  void drop_expired_blocks();
  void on_flag(const crypto::Address& address, bool flagged);
  void finish_appeal(const crypto::Address& address, AppealEntry& entry);
  void erase_appeal(const crypto::Address& address);
  template <class Log>
  static utils::json::Array recent(const Log& log, std::int64_t limit);

  const ChainTime& time_;
  AlertLevel alert_level_ = AlertLevel::GREEN;

  // Threat log with a window over the recent part. While the log's timestamps run in order and
  // "now" does not go back, the recent reports are a suffix [window_begin_, window_end_) of
  // absolute positions, kept up to date in O(1) per report; otherwise every evaluation rescans.
  std::deque<ThreatEvent> threats_;
  std::uint64_t first_position_ = 0;  // absolute position of threats_.front()
  std::uint64_t window_begin_ = 0;
  std::uint64_t window_end_ = 0;
  bool window_valid_ = false;
  double window_now_ = 0.0;
  std::size_t recent_count_ = 0;
  std::size_t recent_severe_ = 0;
  std::size_t inversions_ = 0;  // neighbouring entries out of time order

  std::deque<ImmuneResponse> responses_;
  utils::InsertionMap<std::string, std::int64_t, std::hash<std::string>> threat_counts_;

  mutable AddressStates states_;  // timed blocks and Sybil flags, one lookup for both
  mutable std::set<std::pair<double, crypto::Address>> expiry_index_;
  mutable std::size_t blocked_count_ = 0;  // entries of states_ with a timed block

  utils::InsertionMap<crypto::Address, AppealEntry, KeyedAddressHash> appeals_;
  std::deque<std::pair<crypto::Address, std::uint64_t>> finished_queue_;
  std::size_t finished_count_ = 0;
  std::size_t pending_count_ = 0;
  std::uint64_t appeal_generation_ = 0;

  SybilDetector sybil_;
};

}  // namespace tessaron::ai
