#pragma once
// The 35 numeric features of a transaction and the bounded history they are computed from.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/account.h"
#include "core/transaction.h"
#include "protocol/ai.h"
#include "utils/byte_keys.h"
#include "utils/bytes.h"
#include "utils/insertion_map.h"
#include "utils/numeric.h"

namespace tessaron::ai {

struct TransactionFeatures {
  double sender_balance_ratio = 0.0;
  std::int64_t sender_nonce = 0;
  double sender_avg_value = 0.0;
  double sender_value_deviation = 0.0;
  double sender_tx_frequency = 0.0;
  double sender_age = 0.0;
  std::int64_t sender_unique_recipients = 0;
  double sender_reputation = 1.0;
  double value_log = 0.0;
  bool value_is_round = false;
  double gas_price_ratio = 0.0;
  double total_cost_ratio = 0.0;
  double value_percentile = 0.0;
  double time_since_last_tx = 0.0;
  double hour_of_day = 0.0;
  bool is_burst = false;
  double mempool_wait_time = 0.0;
  std::int64_t tx_type = 0;
  bool has_data = false;
  std::int64_t data_size = 0;
  bool is_contract_interaction = false;
  std::int64_t mempool_size = 0;
  double recent_block_fullness = 0.0;
  double network_tx_rate = 0.0;
  double gas_price_vs_median = 0.0;
  std::int64_t pending_from_sender = 0;
  double sender_recipient_tx_count = 0.0;
  double sender_cluster_diversity = 0.0;
  double recipient_popularity = 0.0;
  double sender_tx_regularity = 0.0;
  double contract_call_ratio = 0.0;
  double value_entropy = 0.0;
  double incoming_outgoing_ratio = 0.0;
  double value_velocity = 0.0;
  double gas_efficiency = 0.0;

  static constexpr auto kSize = static_cast<std::size_t>(protocol::AI_FEATURE_DIM);
  static constexpr std::size_t kExtendedSize = kSize + 4;

  std::vector<double> to_vector() const;
  std::array<double, kSize> to_array() const;
  static const std::vector<std::string>& feature_names();
  static constexpr std::size_t vector_size() { return kSize; }
  // The 35 values, then four interaction products.
  std::vector<double> to_extended_vector() const;
  static constexpr std::size_t extended_vector_size() { return kExtendedSize; }
};

class FeatureExtractor {
 public:
  static constexpr std::size_t kRecentWindow = 1000;
  static constexpr std::size_t kMaxSequence = 50;
  static constexpr std::size_t kPerSenderHistory = 100;
  static constexpr std::size_t MAX_TRACKED_SENDERS = 10000;
  static constexpr std::size_t kMaxTrackedRecipients = 10000;
  // Bound of one sender's recipient set and pair counts and of one recipient's incoming set;
  // once full, new members are not added (their counts stay as they were).
  static constexpr std::size_t kMaxSetMembers = 1000;

  FeatureExtractor();

  TransactionFeatures extract(const core::Transaction& tx,
                              const core::Account* sender_account = nullptr,
                              std::int64_t mempool_size = 0);
  void update_stats(const core::Transaction& tx);
  void update_network_stats(double tx_rate, double block_fullness);
  std::vector<std::vector<double>> get_recent_sequence(std::size_t max_length = kMaxSequence) const;

  double avg_gas_price() const { return avg_gas_price_; }
  // The upper median (element n // 2 of the ascending prices); 1 before any price is recorded.
  std::int64_t median_gas_price() const { return median_gas_price_; }
  double network_tx_rate() const { return network_tx_rate_; }
  double avg_block_fullness() const { return avg_block_fullness_; }
  std::int64_t counter() const { return counter_; }
  std::size_t recent_count() const { return recent_values_.size(); }
  std::size_t tracked_senders() const { return senders_.size(); }
  std::size_t tracked_recipients() const { return recipients_.size(); }
  bool tracks_sender(const utils::Bytes& sender) const { return senders_.contains(sender); }
  bool tracks_recipient(const utils::Bytes& r) const { return recipients_.contains(r); }

 private:
  struct SenderHistory {
    std::deque<std::int64_t> stamps;
    std::deque<utils::BigInt> values;
    std::unordered_set<utils::Bytes, utils::BytesHash>
        recipients;  // only sizes and membership used
    std::unordered_map<utils::Bytes, std::int64_t, utils::BytesHash> pair_counts;
    utils::BigInt total_sent = 0;
    std::int64_t contract_calls = 0;
    std::int64_t tx_count = 0;
  };
  struct RecipientHistory {
    std::unordered_set<utils::Bytes, utils::BytesHash> senders;
    utils::BigInt total_received = 0;
  };

  // Recent values and gas prices in arrival order and in ascending order; the sorted copies are
  // updated by insert and erase so the median and the percentile need no per-call sort or scan.
  std::deque<utils::BigInt> recent_values_;
  // Sorted recent values: those that fit in 128 bits, and the rare larger ones apart.
  std::vector<__int128> sorted_small_;
  std::vector<utils::BigInt> sorted_big_;
  void sorted_insert(const utils::BigInt& v);
  void sorted_erase(const utils::BigInt& v);
  std::size_t count_at_most(const utils::BigInt& v) const;
  std::deque<std::int64_t> recent_gas_prices_;
  std::vector<std::int64_t> sorted_gas_prices_;
  __int128 gas_price_sum_ = 0;

  double avg_gas_price_ = 1.0;
  std::int64_t median_gas_price_ = 1;
  double network_tx_rate_ = 0.0;
  double avg_block_fullness_ = 0.5;
  std::int64_t counter_ = 0;
  std::deque<std::vector<double>> sequence_;

  utils::InsertionMap<utils::Bytes, SenderHistory, utils::BytesHash> senders_;
  utils::InsertionMap<utils::Bytes, RecipientHistory, utils::BytesHash> recipients_;
};

}  // namespace tessaron::ai
