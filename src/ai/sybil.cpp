/*
 * Records who sent what to whom, then searches those records for groups of accounts that behave
 * alike. Each transfer updates the per-account records and the funding graph; an analysis runs
 * three finders over them, merges overlapping candidates, stores the result in the history and
 * flags the accounts. Peer connections take a separate path that counts per IP and shares no state
 * with the transfer tables. Records can be pruned while the funding graph still names their
 * accounts, so a lookup by a graph address may find nothing.
 */
#include "ai/sybil.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "ai/decimal.h"

namespace tessaron::ai {

namespace {

constexpr double kRecentSeconds = 3600.0;     // temporal patterns look back one hour
constexpr double kPruneAgeSeconds = 86400.0;  // pruning takes records older than a day
constexpr std::int64_t kPruneMaxTx = 10;      // ... that have sent fewer transfers than this
constexpr std::int64_t kFundingMaxTx = 5;     // quiet funded accounts
constexpr std::int64_t kTemporalMaxTx = 3;    // new accounts

// Puts lists into the strictly ascending form that shared_count and the set_union in merge depend
// on.
void sort_unique(std::vector<crypto::Address>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

template <class T>
void push_bounded(std::vector<T>& v, T x) {
  // Erasing the front shifts the whole vector, a cost limited by the list bound.
  v.push_back(std::move(x));
  if (v.size() > SYBIL_MAX_LIST) v.erase(v.begin());
}

// Number of addresses two sorted lists share.
std::size_t shared_count(const std::vector<crypto::Address>& a,
                         const std::vector<crypto::Address>& b) {
  // One pass over both lists, advancing the side with the smaller address; unsorted input would
  // miss matches. Lists 1,3,5 and 3,4,5 give 2.
  std::size_t n = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++n;
      ++i;
      ++j;
    }
  }
  return n;
}

}  // namespace

bool BoundedAddressList::add(const crypto::Address& a) {
  // Cleared before the early return, so the flag describes this call even when the address was
  // already held. A repeated address keeps its old position and is not renewed as the newest.
  dropped_last_ = false;
  if (contains(a)) return false;
  items_.push_back(a);
  if (items_.size() > cap_) {
    items_.erase(items_.begin());
    dropped_last_ = true;
  }
  return true;
}

bool BoundedAddressList::contains(const crypto::Address& a) const {
  return std::find(items_.begin(), items_.end(), a) != items_.end();
}

SybilDetector::SybilDetector(const ChainTime& time) : time_(time) {}

void SybilDetector::add_funding_edge(const crypto::Address& funder, const crypto::Address& funded) {
  // Must be read before the operator[] below, which creates the entry.
  const bool new_funder = !funding_graph_.contains(funder);
  BoundedAddressList& list = funding_graph_[funder];
  // A full list gains one entry and loses one, so the edge total stays the same in that case.
  if (list.add(funded) && !list.dropped_last()) ++funding_edges_;
  if (new_funder && funding_graph_.size() > MAX_FUNDERS) {
    // The oldest funder's edges leave the total while its list still exists. The funder just added
    // sits at the back, so it is not the one removed.
    funding_edges_ -= funding_graph_.front().second.size();
    funding_graph_.pop_front();
  }
}

void SybilDetector::on_transaction(const crypto::Address& sender, const crypto::Address& recipient,
                                   const utils::BigInt& value, std::int64_t gas_price,
                                   double timestamp) {
  const double t = timestamp == 0.0 ? time_.now() : timestamp;
  // Finds or creates the record of an address. A new one gets the next sequence number and enters
  // quiet_ under first_seen, seq and address; those three must stay unchanged while it is there,
  // since the later erase rebuilds the same key.
  auto track = [&](const crypto::Address& a) -> Tracked& {
    const bool known = records_.contains(a);
    Tracked& r = records_[a];
    if (!known) {
      r.behavior.address = a;
      r.behavior.first_seen = t;
      r.seq = ++record_seq_;
      // A NaN inside a set key would also break the ordering that the set relies on.
      r.quiet = !std::isnan(t);  // a NaN first sight is never old enough to prune
      if (r.quiet) quiet_.emplace(t, r.seq, a);
    }
    return r;
  };
  {
    Tracked& tracked = track(sender);
    AccountBehavior& s = tracked.behavior;
    ++s.tx_count;
    // The tenth sent transfer ends an account's candidacy for pruning. Receiving does not raise
    // tx_count, so an account that just receives stays quiet.
    if (tracked.quiet && s.tx_count >= kPruneMaxTx) {
      quiet_.erase({s.first_seen, tracked.seq, sender});
      tracked.quiet = false;
    }
    push_bounded(s.tx_timestamps, t);
    s.recipients.add(recipient);
    push_bounded(s.gas_prices, gas_price);
    push_bounded(s.values, value);
  }
  // The recipient gets a record even for a zero-value transfer, but funding links need a positive
  // value. The records are looked up again below instead of keeping references across this
  // possible insertion.
  track(recipient);
  if (value > 0) {
    add_funding_edge(sender, recipient);
    records_.find(sender)->behavior.funded_accounts.add(recipient);
    AccountBehavior& r = records_.find(recipient)->behavior;
    // The first funder stays; later senders do not replace it.
    if (!r.funding_source) r.funding_source = sender;
  }
  // Comes last, because pruning may erase the very records used above.
  if (records_.size() > MAX_ACCOUNTS_TRACKED) prune();
}

void SybilDetector::erase_record(const crypto::Address& a) {
  const Tracked* r = records_.find(a);
  if (r == nullptr) return;
  // The quiet_ key is built from the record, so it has to go before the record does.
  if (r->quiet) quiet_.erase({r->behavior.first_seen, r->seq, a});
  records_.erase(a);
}

void SybilDetector::prune() {
  // Candidates: first seen more than a day ago and fewer than ten transfers sent, in record
  // order; the first half of them go.
  const double now = time_.now();
  // Copied out first, since erase_record changes quiet_ and would disturb a walk over it.
  std::vector<std::pair<std::uint64_t, crypto::Address>> candidates;
  for (const auto& [first_seen, seq, address] : quiet_) {
    // quiet_ is ordered by first sight, so the first entry that is too young ends the search.
    if (!(now - first_seen > kPruneAgeSeconds)) break;
    candidates.emplace_back(seq, address);
  }
  std::sort(candidates.begin(), candidates.end());
  // Integer division: five candidates lose two, and a single candidate loses none. The table may
  // therefore stay above the pruning trigger, up to MAX_RECORDS, where the loop below takes over
  // with a copy of the key it erases.
  for (std::size_t i = 0; i < candidates.size() / 2; ++i) erase_record(candidates[i].second);
  // When nothing old and quiet is left to prune, the oldest records go.
  while (records_.size() > MAX_RECORDS) erase_record(crypto::Address(records_.front().first));
}

std::optional<std::string> SybilDetector::on_peer_connection(const std::string& peer_id,
                                                             const std::string& ip_address) {
  // A banned IP returns here, so its peer list stops growing.
  if (banned_ips_.contains(ip_address)) return "Banned IP: " + ip_address;
  const bool known = ip_connections_.contains(ip_address);
  std::vector<std::string>& peers = ip_connections_[ip_address];
  peers.push_back(peer_id);
  // Copied before trimming, so the reference into the table is not needed afterwards. Connections
  // one to three pass, four and five are reported as suspicious, and the sixth bans the IP.
  const std::size_t count = peers.size();
  if (!known) ip_connections_.trim_to(MAX_IPS);
  if (count > IP_BAN_THRESHOLD) {
    banned_ips_.set(ip_address, 1);
    banned_ips_.trim_to(MAX_IPS);
    return "IP " + ip_address + " banned: " + std::to_string(count) +
           " peer connections (Sybil pattern)";
  }
  if (count > MAX_PEERS_PER_IP) {
    return "Suspicious: " + std::to_string(count) + " peers from IP " + ip_address;
  }
  return std::nullopt;
}

SybilCluster SybilDetector::make_cluster(AddressList accounts, double confidence,
                                         std::string reason,
                                         std::optional<crypto::Address> funding_source) {
  sort_unique(accounts);
  SybilCluster c;
  // Candidates use up ids too: two candidates numbered 1 and 2 that merge become cluster 3.
  c.cluster_id = ++cluster_counter_;
  c.accounts = std::move(accounts);
  c.confidence = confidence;
  c.detection_reason = std::move(reason);
  c.detected_at = time_.now();
  c.funding_source = funding_source;
  return c;
}

void SybilDetector::find_funding_trees(std::vector<SybilCluster>& out) {
  for (const auto& [funder, funded] : funding_graph_) {
    if (funded.size() < CLUSTER_MIN_SIZE) continue;
    std::size_t similar = 0;
    for (const auto& a : funded.items()) {
      const AccountBehavior* r = record(a);
      if (r != nullptr && r->tx_count <= kFundingMaxTx) ++similar;
    }
    if (similar < CLUSTER_MIN_SIZE) continue;
    AddressList accounts(funded.items().begin(), funded.items().end());
    accounts.push_back(funder);
    out.push_back(make_cluster(
        std::move(accounts), std::min(static_cast<double>(similar) / 10.0, 0.95),
        "Funding tree: " + std::to_string(funded.size()) + " accounts funded by same source",
        funder));
  }
}

void SybilDetector::find_temporal_patterns(std::vector<SybilCluster>& out) {
  const double now = time_.now();
  // Buckets in the order they first receive an address; each address once per bucket (its
  // record's times are walked together, so a repeat is always the bucket's last entry).
  std::vector<AddressList> buckets;
  std::map<double, std::size_t> bucket_of;
  for (const auto& [address, tracked] : records_) {
    for (double ts : tracked.behavior.tx_timestamps) {
      // Written as a negated test so that a NaN time is skipped; as a map key it would break the
      // ordering.
      if (!(now - ts < kRecentSeconds)) continue;
      // Windows are fixed slots, not sliding: times 125 and 179 both give key 2, while 180 gives
      // key 3.
      const double key = std::floor(ts / TIME_CORRELATION_WINDOW);
      auto [it, inserted] = bucket_of.try_emplace(key, buckets.size());
      if (inserted) buckets.emplace_back();
      AddressList& b = buckets[it->second];
      if (b.empty() || !(b.back() == address)) b.push_back(address);
    }
  }
  for (const AddressList& bucket : buckets) {
    AddressList fresh;
    for (const auto& a : bucket) {
      // Not null here: the bucket addresses come from records_, and nothing is erased in between.
      const AccountBehavior* r = record(a);
      if (r->tx_count <= kTemporalMaxTx && now - r->first_seen < kRecentSeconds) {
        fresh.push_back(a);
      }
    }
    if (fresh.size() < CLUSTER_MIN_SIZE) continue;
    // Read before the move below, because the order in which call arguments are evaluated is not
    // fixed. Three accounts give a confidence of 0.15, and seventeen reach the 0.85 cap.
    const std::size_t n = fresh.size();
    out.push_back(
        make_cluster(std::move(fresh), std::min(static_cast<double>(n) / 20.0, 0.85),
                     "Temporal correlation: " + std::to_string(n) + " new accounts active in " +
                         std::to_string(static_cast<int>(TIME_CORRELATION_WINDOW)) + "s window",
                     std::nullopt));
  }
}

void SybilDetector::find_gas_similarity(std::vector<SybilCluster>& out) {
  // Funded records grouped by funder, funders in order of first appearance.
  std::vector<std::pair<crypto::Address, std::vector<const AccountBehavior*>>> groups;
  std::unordered_map<crypto::Address, std::size_t, KeyedAddressHash> group_of;
  for (const auto& [address, tracked] : records_) {
    const AccountBehavior& rec = tracked.behavior;
    if (!rec.funding_source) continue;
    auto [it, inserted] = group_of.try_emplace(*rec.funding_source, groups.size());
    if (inserted) groups.emplace_back(*rec.funding_source, std::vector<const AccountBehavior*>{});
    groups[it->second].second.push_back(&rec);
  }
  for (const auto& [funder, members] : groups) {
    if (members.size() < CLUSTER_MIN_SIZE) continue;
    std::vector<std::set<std::int64_t>> sets;
    for (const AccountBehavior* m : members) {
      // An account that has sent nothing has no gas prices, and its empty set would wipe out the
      // intersection. It still joins the cluster's accounts below.
      if (m->tx_count < 1) continue;
      sets.emplace_back(m->gas_prices.begin(), m->gas_prices.end());
    }
    if (sets.size() < CLUSTER_MIN_SIZE) continue;
    std::set<std::int64_t> common = sets.front();
    for (std::size_t i = 1; i < sets.size() && !common.empty(); ++i) {
      std::set<std::int64_t> next;
      std::set_intersection(common.begin(), common.end(), sets[i].begin(), sets[i].end(),
                            std::inserter(next, next.end()));
      common = std::move(next);
    }
    if (common.empty()) continue;
    // The share of the first sending member's prices that all sending members used. With five
    // prices there and four in common it is 0.8, which just passes and gives a confidence of 0.72.
    const double similarity = static_cast<double>(common.size()) /
                              static_cast<double>(std::max<std::size_t>(sets.front().size(), 1));
    if (similarity < SIMILARITY_THRESHOLD) continue;
    AddressList accounts;
    for (const AccountBehavior* m : members) accounts.push_back(m->address);
    accounts.push_back(funder);
    out.push_back(make_cluster(std::move(accounts), similarity * 0.9,
                               "Behavioral similarity: " + std::to_string(members.size()) +
                                   " accounts with identical gas prices",
                               funder));
  }
}

// Joins each candidate with later ones that share at least two accounts with the union so far, so
// one common funder is not enough. Accounts 1,2,3 and 2,3,4 join, and 3,4,5 then follows because
// it shares 3 and 4 with the union. The result keeps the highest confidence and the first
// candidate's funding source.
std::vector<SybilCluster> SybilDetector::merge(std::vector<SybilCluster> candidates) {
  // A lone candidate passes through with the id it already has.
  if (candidates.size() <= 1) return candidates;
  std::vector<bool> used(candidates.size(), false);
  std::vector<SybilCluster> merged;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (used[i]) continue;
    used[i] = true;
    AddressList accounts = candidates[i].accounts;
    double confidence = candidates[i].confidence;
    std::string reason = candidates[i].detection_reason;
    for (std::size_t j = i + 1; j < candidates.size(); ++j) {
      if (used[j] || shared_count(accounts, candidates[j].accounts) < 2) continue;
      AddressList joined;
      std::set_union(accounts.begin(), accounts.end(), candidates[j].accounts.begin(),
                     candidates[j].accounts.end(), std::back_inserter(joined));
      accounts = std::move(joined);
      confidence = std::max(confidence, candidates[j].confidence);
      reason += " + " + candidates[j].detection_reason;
      used[j] = true;
    }
    merged.push_back(make_cluster(std::move(accounts), confidence, std::move(reason),
                                  candidates[i].funding_source));
  }
  return merged;
}

void SybilDetector::flag(const crypto::Address& a) {
  // An address already flagged keeps its place in the drop order and is not announced again.
  if (flagged_.contains(a)) return;
  flagged_.set(a, 1);
  if (flag_listener_) flag_listener_(a, true);
  while (flagged_.size() > MAX_FLAGGED) {
    // A copy, because the entry is gone by the time the listener hears of it.
    const crypto::Address oldest = flagged_.front().first;
    flagged_.pop_front();
    if (flag_listener_) flag_listener_(oldest, false);
  }
}

std::vector<SybilCluster> SybilDetector::analyze() {
  std::vector<SybilCluster> candidates;
  // The order matters to merge: funding trees come first, so their funder and reason lead in a
  // joined cluster, while temporal candidates carry no funder.
  find_funding_trees(candidates);
  find_temporal_patterns(candidates);
  find_gas_similarity(candidates);
  std::vector<SybilCluster> merged = merge(std::move(candidates));
  for (const SybilCluster& c : merged) {
    // A pattern that persists is stored again, under a new id, by each analysis that finds it.
    history_.push_back(c);
    if (history_.size() > MAX_CLUSTERS) history_.pop_front();
    for (const auto& a : c.accounts) flag(a);
  }
  return merged;
}

utils::json::Array SybilDetector::get_clusters(double min_confidence) const {
  utils::json::Array out;
  for (const SybilCluster& c : history_) {
    // Filters on the unrounded value: with a minimum of 0.5, a confidence of 0.4996 is left out
    // although it would round to 0.5. A NaN is left out as well.
    if (!(c.confidence >= min_confidence)) continue;
    utils::json::Object o;
    o.set("cluster_id", static_cast<long long>(c.cluster_id));
    o.set("accounts", static_cast<long long>(c.accounts.size()));
    o.set("confidence", round_half_even(c.confidence, 3));
    o.set("reason", c.detection_reason);
    o.set("detected_at", c.detected_at);
    out.emplace_back(std::move(o));
  }
  return out;
}

utils::json::Object SybilDetector::get_stats() const {
  utils::json::Object o;
  o.set("tracked_accounts", static_cast<long long>(records_.size()));
  o.set("flagged_addresses", static_cast<long long>(flagged_.size()));
  o.set("detected_clusters", static_cast<long long>(history_.size()));
  o.set("banned_ips", static_cast<long long>(banned_ips_.size()));
  // A running total kept by add_funding_edge, so no walk over the graph is needed.
  o.set("funding_edges", static_cast<long long>(funding_edges_));
  return o;
}

}  // namespace tessaron::ai
