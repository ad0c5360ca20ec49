#pragma once
// Sybil detection: groups of accounts that one actor controls, found from the transfers it is
// shown (funding trees, new accounts active in one minute, funded accounts that share gas prices)
// and from peer connections per IP. Every table has a bound, oldest dropped first.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ai/address_hash.h"
#include "ai/chain_time.h"
#include "crypto/types.h"
#include "utils/insertion_map.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::ai {

// Entries kept per list of one account or funder, newest kept.
inline constexpr std::size_t SYBIL_MAX_LIST = 1000;

// Distinct addresses in insertion order, at most `cap`; a full list drops its oldest entry.
class BoundedAddressList {
 public:
  explicit BoundedAddressList(std::size_t cap = SYBIL_MAX_LIST) : cap_(cap) {}
  // True when the address was not held yet (and is now).
  bool add(const crypto::Address& a);
  bool contains(const crypto::Address& a) const;
  std::size_t size() const { return items_.size(); }
  const std::vector<crypto::Address>& items() const { return items_; }
  // Set when the last add pushed out the oldest entry.
  bool dropped_last() const { return dropped_last_; }

 private:
  std::size_t cap_;
  std::vector<crypto::Address> items_;
  bool dropped_last_ = false;
};

struct AccountBehavior {
  crypto::Address address;
  double first_seen = 0.0;
  std::int64_t tx_count = 0;  // every transfer sent, also those past the lists' bound
  // Lists keep their newest SYBIL_MAX_LIST entries; vectors, since most accounts hold few.
  std::vector<double> tx_timestamps;
  BoundedAddressList recipients;
  std::vector<std::int64_t> gas_prices;
  std::vector<utils::BigInt> values;
  std::optional<crypto::Address> funding_source;  // the first account that sent it value
  BoundedAddressList funded_accounts;
};

struct SybilCluster {
  std::int64_t cluster_id = 0;
  std::vector<crypto::Address> accounts;  // ascending byte order, distinct
  double confidence = 0.0;
  std::string detection_reason;
  double detected_at = 0.0;
  std::optional<crypto::Address> funding_source;
};

class SybilDetector {
 public:
  static constexpr std::size_t CLUSTER_MIN_SIZE = 3;
  static constexpr double TIME_CORRELATION_WINDOW = 60.0;
  static constexpr double SIMILARITY_THRESHOLD = 0.8;
  static constexpr std::size_t MAX_ACCOUNTS_TRACKED = 10000;
  static constexpr std::size_t MAX_PEERS_PER_IP = 3;
  static constexpr std::size_t IP_BAN_THRESHOLD = 5;

  // Bounds, oldest dropped first.
  static constexpr std::size_t MAX_RECORDS = 20000;  // after pruning
  static constexpr std::size_t MAX_FUNDERS = 20000;
  static constexpr std::size_t MAX_CLUSTERS = 1000;
  static constexpr std::size_t MAX_IPS = 10000;  // counted IPs, and banned IPs
  static constexpr std::size_t MAX_FLAGGED = 100000;

  // Told of every flag set (true) and every flag dropped by the bound (false).
  using FlagListener = std::function<void(const crypto::Address&, bool flagged)>;

  // The time source must outlive the detector.
  explicit SybilDetector(const ChainTime& time);

  // A timestamp of 0 stands for now.
  void on_transaction(const crypto::Address& sender, const crypto::Address& recipient,
                      const utils::BigInt& value, std::int64_t gas_price, double timestamp = 0.0);
  // The verdict text, or nothing to report.
  std::optional<std::string> on_peer_connection(const std::string& peer_id,
                                                const std::string& ip_address);
  // The merged clusters of this analysis, in order; all their accounts are flagged.
  std::vector<SybilCluster> analyze();

  bool is_flagged(const crypto::Address& a) const { return flagged_.contains(a); }
  bool is_ip_banned(const std::string& ip) const { return banned_ips_.contains(ip); }
  utils::json::Array get_clusters(double min_confidence = 0.5) const;
  utils::json::Object get_stats() const;

  void set_flag_listener(FlagListener listener) { flag_listener_ = std::move(listener); }

  const AccountBehavior* record(const crypto::Address& a) const {
    const Tracked* t = records_.find(a);
    return t == nullptr ? nullptr : &t->behavior;
  }
  std::size_t tracked_accounts() const { return records_.size(); }
  const std::deque<SybilCluster>& cluster_history() const { return history_; }

 private:
  using AddressList = std::vector<crypto::Address>;
  struct Tracked {
    AccountBehavior behavior;
    std::uint64_t seq = 0;  // record order
    bool quiet = false;     // held in quiet_
  };

  SybilCluster make_cluster(AddressList accounts, double confidence, std::string reason,
                            std::optional<crypto::Address> funding_source);
  void find_funding_trees(std::vector<SybilCluster>& out);
  void find_temporal_patterns(std::vector<SybilCluster>& out);
  void find_gas_similarity(std::vector<SybilCluster>& out);
  std::vector<SybilCluster> merge(std::vector<SybilCluster> candidates);
  void flag(const crypto::Address& a);
  void prune();
  void erase_record(const crypto::Address& a);
  void add_funding_edge(const crypto::Address& funder, const crypto::Address& funded);

  const ChainTime& time_;
  utils::InsertionMap<crypto::Address, Tracked, KeyedAddressHash> records_;
  std::uint64_t record_seq_ = 0;
  // Records that have sent fewer than ten transfers, by first sight: pruning's candidates are a
  // prefix, so a transfer that finds nothing to prune costs no scan.
  std::set<std::tuple<double, std::uint64_t, crypto::Address>> quiet_;
  utils::InsertionMap<crypto::Address, BoundedAddressList, KeyedAddressHash> funding_graph_;
  std::size_t funding_edges_ = 0;
  std::deque<SybilCluster> history_;
  std::int64_t cluster_counter_ = 0;
  utils::InsertionMap<std::string, std::vector<std::string>, std::hash<std::string>>
      ip_connections_;
  utils::InsertionMap<std::string, char, std::hash<std::string>> banned_ips_;
  utils::InsertionMap<crypto::Address, char, KeyedAddressHash> flagged_;
  FlagListener flag_listener_;
};

}  // namespace tessaron::ai
