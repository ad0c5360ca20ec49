/*
 * Logs reported threats, derives an alert level from those inside a recent time window, and blocks
 * source addresses for a limited time once the level is high. Each report runs in one pass: append
 * to the log, re-evaluate the level, choose the response. Timed blocks and Sybil flags share one
 * state entry per address, which exists while either is set, and expiry_index_ orders the blocks
 * by expiry. Appeals can lift a timed block early. The running counters must change together with
 * the containers they describe.
 */
#include "ai/immune_system.h"

#include <algorithm>

#include "ai/decimal.h"
#include "ai/log_slice.h"
#include "protocol/registries.h"

namespace tessaron::ai {

namespace {

// Used both for counting severe threats and for choosing ALERT. kAttackSeverity lies above it, so
// each reported attack counts as severe.
constexpr double kSevereSeverity = 0.8;
constexpr double kSybilReportConfidence = 0.7;
constexpr double kAttackSeverity = 0.9;

// A missing address is written as an empty string, so the key is present in the output either way.
std::string hex_or_empty(const std::optional<crypto::Address>& a) {
  return a ? a->to_hex() : std::string();
}

}  // namespace

std::string_view alert_level_name(AlertLevel level) {
  switch (level) {
    case AlertLevel::GREEN:
      return "GREEN";
    case AlertLevel::YELLOW:
      return "YELLOW";
    case AlertLevel::ORANGE:
      return "ORANGE";
    case AlertLevel::RED:
      return "RED";
    case AlertLevel::BLACK:
      return "BLACK";
  }
  // Reached only by a value outside the enumerators.
  return "GREEN";
}

std::string_view immune_action_name(ImmuneAction action) {
  switch (action) {
    case ImmuneAction::BLOCK:
      return "block";
    case ImmuneAction::QUARANTINE:
      return "quarantine";
    case ImmuneAction::ALERT:
      return "alert";
    case ImmuneAction::MONITOR:
      return "monitor";
  }
  return "monitor";
}

utils::json::Object ThreatEvent::to_dict() const {
  utils::json::Object o;
  o.set("event_type", event_type);
  o.set("severity", severity);
  o.set("source_address", hex_or_empty(source_address));
  o.set("timestamp", timestamp);
  o.set("description", description);
  o.set("block_height", static_cast<long long>(block_height));
  o.set("resolved", resolved);
  return o;
}

utils::json::Object ImmuneResponse::to_dict() const {
  utils::json::Object o;
  o.set("action_type", immune_action_name(action_type));
  o.set("target_address", hex_or_empty(target_address));
  o.set("timestamp", timestamp);
  o.set("alert_level", alert_level_name(alert_level));
  o.set("details", details);
  return o;
}

utils::json::Object AppealRequest::to_dict() const {
  utils::json::Object o;
  o.set("address", address.to_hex());
  o.set("deposit", deposit);
  o.set("timestamp", timestamp);
  o.set("status", status);
  o.set("votes_for", static_cast<long long>(votes_for));
  o.set("votes_against", static_cast<long long>(votes_against));
  return o;
}

NeuralImmuneSystem::NeuralImmuneSystem(const ChainTime& time) : time_(time), sybil_(time) {
  // The listener captures this, so the object must stay at the same address for as long as sybil_
  // may call it.
  sybil_.set_flag_listener([this](const crypto::Address& a, bool flagged) { on_flag(a, flagged); });
}

// --- threat log and alert level ---

void NeuralImmuneSystem::count(const ThreatEvent& e, int sign) {
  // Adding and removing must judge severity alike, or recent_severe_ would drift from the entries
  // in the window.
  const bool severe = e.severity >= kSevereSeverity;
  if (sign > 0) {
    ++recent_count_;
    if (severe) ++recent_severe_;
  } else {
    --recent_count_;
    if (severe) --recent_severe_;
  }
}

void NeuralImmuneSystem::append_threat(ThreatEvent event) {
  // inversions_ counts neighbours that are out of time order; at zero the log is sorted and the
  // sliding window may be used. The negated comparison also counts a NaN timestamp as out of
  // order.
  if (!threats_.empty() && !(event.timestamp >= threats_.back().timestamp)) ++inversions_;
  threats_.push_back(std::move(event));
  if (threats_.size() > MAX_THREATS) pop_threat();
}

// Undoes what the oldest entry contributed: its inversion with the next entry, and its window
// counts if it was counted. Both need the entry, so they come before pop_front.
void NeuralImmuneSystem::pop_threat() {
  if (threats_.size() >= 2 && !(threats_[1].timestamp >= threats_[0].timestamp)) --inversions_;
  const std::uint64_t pos = first_position_;
  if (window_valid_ && pos >= window_begin_ && pos < window_end_) count(threats_.front(), -1);
  threats_.pop_front();
  // Window bounds are absolute positions, equal to first_position_ plus the index, so removing the
  // front does not shift them. With first_position_ 100, position 130 is index 30, and after a pop
  // it is index 29 of 101.
  ++first_position_;
  // Keeps the bounds from pointing at entries that have left the log.
  window_begin_ = std::max(window_begin_, first_position_);
  window_end_ = std::max(window_end_, first_position_);
}

void NeuralImmuneSystem::rebuild_window() {
  // Called with the log in time order: the recent entries are a suffix.
  const double t = now();
  recent_count_ = 0;
  recent_severe_ = 0;
  std::size_t begin = threats_.size();
  for (std::size_t i = 0; i < threats_.size(); ++i) {
    if (t - threats_[i].timestamp < ANALYSIS_WINDOW) {
      begin = i;
      break;
    }
  }
  for (std::size_t i = begin; i < threats_.size(); ++i) count(threats_[i], +1);
  window_begin_ = first_position_ + begin;
  window_end_ = first_position_ + threats_.size();
  window_valid_ = true;
}

// Brings the recent counts up to date in one of three ways: a full count for an unsorted log, a
// rebuild when the window is invalid or the clock went back, and otherwise a cheap slide.
void NeuralImmuneSystem::evaluate_level() {
  const double t = now();
  if (inversions_ > 0) {
    // Out of order: no suffix to slide; count the whole log.
    window_valid_ = false;
    recent_count_ = 0;
    recent_severe_ = 0;
    for (const ThreatEvent& e : threats_) {
      if (t - e.timestamp < ANALYSIS_WINDOW) count(e, +1);
    }
  } else if (!window_valid_ || !(t >= window_now_)) {
    rebuild_window();
  } else {
    const std::uint64_t end = first_position_ + threats_.size();
    // New entries are added before old ones are dropped, so an entry that arrives already too old
    // is counted and then removed again, leaving the counts right.
    for (; window_end_ < end; ++window_end_) count(threats_[window_end_ - first_position_], +1);
    while (window_begin_ < window_end_ &&
           !(t - threats_[window_begin_ - first_position_].timestamp < ANALYSIS_WINDOW)) {
      count(threats_[window_begin_ - first_position_], -1);
      ++window_begin_;
    }
  }
  // Remembered so that a clock running backwards is noticed next time; entries already dropped
  // could then be recent again.
  window_now_ = t;

  const std::size_t n = recent_count_;
  const std::size_t severe = recent_severe_;
  // Tested from the highest level down, so the first match wins. Total and severe counts act
  // independently: three severe threats give at least ORANGE whatever the total. YELLOW depends on
  // the total alone.
  if (n >= BLACK_THRESHOLD || severe >= 20) {
    alert_level_ = AlertLevel::BLACK;
  } else if (n >= RED_THRESHOLD || severe >= 10) {
    alert_level_ = AlertLevel::RED;
  } else if (n >= ORANGE_THRESHOLD || severe >= 3) {
    alert_level_ = AlertLevel::ORANGE;
  } else if (n >= YELLOW_THRESHOLD) {
    alert_level_ = AlertLevel::YELLOW;
  } else {
    alert_level_ = AlertLevel::GREEN;
  }
}

// The threat counts towards the level that decides its own response, so the report that tips the
// level to RED also blocks its source.
ImmuneResponse NeuralImmuneSystem::report_threat(ThreatEvent event) {
  ++threat_counts_[event.event_type];
  ImmuneResponse r;
  r.target_address = event.source_address;
  r.details = "Threat: " + event.event_type + ", Severity: " + format_fixed(event.severity, 2);
  // Copied now because event is moved into the log on the next line.
  const double severity = event.severity;
  append_threat(std::move(event));
  evaluate_level();

  r.timestamp = now();
  r.alert_level = alert_level_;
  if (alert_level_ >= AlertLevel::RED) {
    r.action_type = ImmuneAction::BLOCK;
    if (r.target_address) {
      // Blocking an address that is already blocked restarts its time from now. Without an address
      // the action still reads BLOCK, but no state changes.
      block(*r.target_address, now() + static_cast<double>(protocol::IMMUNE_BLOCK_DURATION));
    }
  } else if (alert_level_ == AlertLevel::ORANGE) {
    r.action_type = ImmuneAction::QUARANTINE;
  } else if (severity >= kSevereSeverity) {
    r.action_type = ImmuneAction::ALERT;
  } else {
    r.action_type = ImmuneAction::MONITOR;
  }
  responses_.push_back(r);
  if (responses_.size() > MAX_RESPONSES) responses_.pop_front();
  return r;
}

// The score is used directly as the severity, so from 0.8 upwards the anomaly counts as severe.
ImmuneResponse NeuralImmuneSystem::report_anomaly(const std::optional<crypto::Address>& address,
                                                  double score, std::string description,
                                                  std::int64_t block_height) {
  return report_threat(
      {"anomaly", score, address, now(), std::move(description), block_height, false});
}

ImmuneResponse NeuralImmuneSystem::report_attack(std::string attack_type,
                                                 const std::optional<crypto::Address>& address,
                                                 std::string description,
                                                 std::int64_t block_height) {
  return report_threat({std::move(attack_type), kAttackSeverity, address, now(),
                        std::move(description), block_height, false});
}

void NeuralImmuneSystem::clear_old_threats(double max_age) {
  const double t = now();
  std::deque<ThreatEvent> kept;
  for (ThreatEvent& e : threats_) {
    // Tests every entry instead of stopping at the first young one, because the log may be out of
    // order.
    if (!(t - e.timestamp >= max_age)) kept.push_back(std::move(e));
  }
  threats_ = std::move(kept);
  // Positions restart at zero, which makes the old window bounds meaningless; clearing
  // window_valid_ prevents their use. threat_counts_ is left alone, so the per-type totals still
  // include removed threats.
  first_position_ = 0;
  window_valid_ = false;
  inversions_ = 0;
  for (std::size_t i = 1; i < threats_.size(); ++i) {
    if (!(threats_[i].timestamp >= threats_[i - 1].timestamp)) ++inversions_;
  }
  evaluate_level();
  drop_expired_blocks();
}

template <class Log>
utils::json::Array NeuralImmuneSystem::recent(const Log& log, std::int64_t limit) {
  utils::json::Array out;
  for (std::size_t i = recent_start(log.size(), limit); i < log.size(); ++i) {
    out.emplace_back(log[i].to_dict());
  }
  return out;
}

utils::json::Array NeuralImmuneSystem::get_recent_threats(std::int64_t limit) const {
  return recent(threats_, limit);
}

utils::json::Array NeuralImmuneSystem::get_recent_responses(std::int64_t limit) const {
  return recent(responses_, limit);
}

// --- address blocks ---

void NeuralImmuneSystem::block(const crypto::Address& address, double expiry) {
  AddressStates::Entry& e = states_.get_or_insert(address);
  if (e.blocked()) {
    // The index key contains the old expiry, so it must be erased before e.expiry is overwritten.
    expiry_index_.erase({e.expiry, address});
  } else {
    ++blocked_count_;
  }
  e.set_blocked(true);
  e.expiry = expiry;
  expiry_index_.emplace(expiry, address);
  // Over the limit, the block that expires soonest gives way, which may be the one just added.
  // This comes last because e may no longer be valid afterwards.
  if (blocked_count_ > MAX_BLOCKED) drop_block(*states_.find(expiry_index_.begin()->second));
}

// Ends a timed block, and removes the whole entry unless a Sybil flag still needs it. The caller
// must not use e afterwards.
void NeuralImmuneSystem::drop_block(AddressStates::Entry& e) const {
  expiry_index_.erase({e.expiry, e.key});
  e.set_blocked(false);
  --blocked_count_;
  if (!e.flagged()) states_.erase(crypto::Address(e.key));  // copy: erase moves entries
}

void NeuralImmuneSystem::drop_expired_blocks() {
  const double t = now();
  // A block is over at the very moment t equals its expiry, the same boundary as in
  // is_address_blocked. The index is in expiry order, so the loop can stop at the first live
  // block.
  while (!expiry_index_.empty() && !(t < expiry_index_.begin()->first)) {
    drop_block(*states_.find(expiry_index_.begin()->second));
  }
}

bool NeuralImmuneSystem::is_address_blocked(const crypto::Address& address) const {
  AddressStates::Entry* e = states_.find(address);
  if (e == nullptr) return false;
  // Read before drop_block, which may erase the entry. A flagged address counts as blocked with no
  // time limit, even after its timed block has ended.
  const bool flagged = e->flagged();
  if (e->blocked()) {
    if (now() < e->expiry) return true;
    drop_block(*e);
  }
  return flagged;
}

// Lifts only the timed block; a Sybil flag stays and keeps is_address_blocked true. A block that
// has expired but was not yet swept still returns true.
bool NeuralImmuneSystem::unblock_address(const crypto::Address& address) {
  AddressStates::Entry* e = states_.find(address);
  if (e == nullptr || !e->blocked()) return false;
  drop_block(*e);
  return true;
}

void NeuralImmuneSystem::on_flag(const crypto::Address& address, bool flagged) {
  if (flagged) {
    states_.get_or_insert(address).set_flagged(true);
    return;
  }
  AddressStates::Entry* e = states_.find(address);
  if (e == nullptr) return;
  e->set_flagged(false);
  // With the flag gone, the entry is kept only for a timed block.
  if (!e->blocked()) states_.erase(address);
}

// --- appeals ---

void NeuralImmuneSystem::erase_appeal(const crypto::Address& address) {
  const AppealEntry* e = appeals_.find(address);
  if (e == nullptr) return;
  // Each appeal is counted in exactly one of the two counters, so the status must be read before
  // the entry is erased.
  if (e->request.status == "pending") {
    --pending_count_;
  } else {
    --finished_count_;
  }
  appeals_.erase(address);
}

std::optional<AppealRequest> NeuralImmuneSystem::request_appeal(const crypto::Address& address,
                                                                const utils::BigInt& deposit) {
  if (deposit < protocol::IMMUNE_APPEAL_DEPOSIT) return std::nullopt;
  const AddressStates::Entry* state = states_.find(address);
  // A Sybil flag alone is not enough for an appeal; there must be a timed block.
  if (state == nullptr || !state->blocked()) return std::nullopt;  // expired still counts

  AppealEntry* existing = appeals_.find(address);
  if (existing != nullptr) {
    if (existing->request.status == "pending") {
      --pending_count_;
    } else {
      --finished_count_;  // its place in the finished queue goes stale
    }
  }
  AppealEntry& e = appeals_[address];  // a later appeal keeps the first's place
  e.request = AppealRequest{address, deposit, now(), "pending", 0, 0};
  // A new generation separates this appeal from earlier ones for the address. If generation 4 was
  // finished and the address appeals again as 5, the queued pair with 4 no longer matches and is
  // ignored.
  e.generation = ++appeal_generation_;
  // The limit below covers pending and finished appeals alike, and evicts from the front of the
  // map whatever the status.
  ++pending_count_;
  while (appeals_.size() > MAX_APPEALS) erase_appeal(appeals_.front().first);
  return e.request;
}

// The caller must already have set a final status: the liveness test and the counters in
// erase_appeal both depend on it.
void NeuralImmuneSystem::finish_appeal(const crypto::Address& address, AppealEntry& entry) {
  --pending_count_;
  ++finished_count_;
  finished_queue_.emplace_back(address, entry.generation);
  auto live = [this](const std::pair<crypto::Address, std::uint64_t>& q) {
    const AppealEntry* e = appeals_.find(q.first);
    return e != nullptr && e->generation == q.second && e->request.status != "pending";
  };
  // Stale queue entries are discarded without lowering finished_count_, so the loop goes on until
  // enough live appeals are erased.
  while (finished_count_ > MAX_FINISHED_APPEALS && !finished_queue_.empty()) {
    const auto oldest = finished_queue_.front();
    finished_queue_.pop_front();
    if (live(oldest)) erase_appeal(oldest.first);
  }
  // Repeated appeals leave stale pairs behind even while finished_count_ stays low; compacting at
  // twice the limit bounds the queue.
  if (finished_queue_.size() > 2 * MAX_FINISHED_APPEALS) {
    std::deque<std::pair<crypto::Address, std::uint64_t>> compact;
    for (const auto& q : finished_queue_) {
      if (live(q)) compact.push_back(q);
    }
    finished_queue_ = std::move(compact);
  }
}

bool NeuralImmuneSystem::resolve_appeal(const crypto::Address& address, bool approved) {
  AppealEntry* e = appeals_.find(address);
  if (e == nullptr || e->request.status != "pending") return false;
  if (approved) {
    e->request.status = "approved";
    // The result is ignored because the block may have expired and been swept while the appeal was
    // pending. A rejection leaves the block running.
    unblock_address(address);
  } else {
    e->request.status = "rejected";
  }
  // May erase the entry under the finished limit, so e is not used after this call.
  finish_appeal(address, *e);
  return true;
}

std::optional<utils::json::Object> NeuralImmuneSystem::get_appeal(
    const crypto::Address& address) const {
  const AppealEntry* e = appeals_.find(address);
  if (e == nullptr) return std::nullopt;
  return e->request.to_dict();
}

// The pointers lead into appeals_ and hold only until an appeal is added or erased.
std::vector<const AppealRequest*> NeuralImmuneSystem::appeals() const {
  std::vector<const AppealRequest*> out;
  out.reserve(appeals_.size());
  for (const auto& [address, e] : appeals_) out.push_back(&e.request);
  return out;
}

// --- status and Sybil analysis ---

utils::json::Object NeuralImmuneSystem::get_status() {
  // Expired blocks are otherwise removed only when touched, so they are swept first to make
  // blocked_addresses exact. The alert level is the one from the last evaluation.
  drop_expired_blocks();
  utils::json::Object types;
  for (const auto& [type, n] : threat_counts_) types.set(type, static_cast<long long>(n));
  utils::json::Object o;
  o.set("alert_level", alert_level_name(alert_level_));
  o.set("alert_level_value", static_cast<int>(alert_level_));
  o.set("total_threats", static_cast<long long>(threats_.size()));
  o.set("blocked_addresses", static_cast<long long>(blocked_count_));
  o.set("active_appeals", static_cast<long long>(pending_count_));
  o.set("threat_types", std::move(types));
  o.set("block_duration_seconds", static_cast<long long>(protocol::IMMUNE_BLOCK_DURATION));
  o.set("sybil_detection", sybil_.get_stats());
  return o;
}

utils::json::Array NeuralImmuneSystem::run_sybil_analysis() {
  utils::json::Array out;
  for (const SybilCluster& c : sybil_.analyze()) {
    if (c.confidence >= kSybilReportConfidence) {
      const std::string description = "Sybil cluster #" + std::to_string(c.cluster_id) + ": " +
                                      c.detection_reason +
                                      " (confidence=" + format_fixed(c.confidence, 2) + ")";
      // Each account is a separate severe threat, so a cluster of ten can raise the level to RED
      // on its own within the window. Accounts reported from then on are blocked too, while
      // earlier ones are only logged.
      for (const auto& account : c.accounts) report_attack("sybil_attack", account, description);
    }
    // Clusters below the confidence limit are listed in the result as well; they just raise no
    // threat.
    utils::json::Object o;
    o.set("cluster_id", static_cast<long long>(c.cluster_id));
    o.set("accounts", static_cast<long long>(c.accounts.size()));
    o.set("confidence", c.confidence);
    o.set("reason", c.detection_reason);
    out.emplace_back(std::move(o));
  }
  return out;
}

}  // namespace tessaron::ai
