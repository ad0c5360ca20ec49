/*
 * Runs the network's state machine and answers whether blocks may be produced and transactions
 * accepted. Pause, resume and halt go through run_multisig, which needs an executable action of
 * the matching type; health and upgrade events go through transition. Both paths build an event
 * with make_event, hand it to persist and only then change memory with apply. The constructor
 * reloads the state and the events when a store is configured.
 */
#include "emergency/controller.h"

#include <exception>
#include <initializer_list>
#include <utility>

#include "crypto/address.h"
#include "crypto/keys.h"
#include "emergency/multisig.h"
#include "emergency/store.h"
#include "utils/logging.h"
#include "utils/repr.h"

namespace tessaron::emergency {

namespace {

utils::Logger& log() {
  static utils::Logger& l = utils::get_logger("emergency.controller");
  return l;
}

bool one_of(NetworkState s, std::initializer_list<NetworkState> allowed) {
  for (NetworkState a : allowed) {
    if (s == a) return true;
  }
  return false;
}

std::string name_of(NetworkState s) { return std::string(state_name(s)); }

// One bit per state, so a set of states fits in one unsigned: a state of value 2 gives 4. State
// values must stay non-negative and below the width of unsigned.
constexpr unsigned bit(NetworkState s) { return 1u << static_cast<int>(s); }

}  // namespace

// One row of the multi-signature transitions.
struct EmergencyController::MultisigOp {
  unsigned allowed;  // bits of the states it may leave; 0: every state
  NetworkState to;
  MultiSigAction type;
  const char* wrong_state;  // followed by the state's name
  const char* no_manager;
  const char* not_ready_head;  // "<head><id><tail>"
  const char* not_ready_tail;
};

EmergencyController::EmergencyController(ControllerSettings settings, const utils::Clock& clock)
    : settings_(std::move(settings)), clock_(clock), since_(clock.wall()) {
  if (settings_.founder_pubkey) {
    founder_address_ = crypto::address_from_pubkey(*settings_.founder_pubkey);
  }
  if (settings_.store == nullptr) return;
  // The stored time replaces the clock reading taken above, so a restart does not reset how long
  // the state has lasted.
  if (auto row = settings_.store->load_controller()) {
    state_ = row->state;
    since_ = row->since;
    reason_ = row->reason;
  }
  // Expected oldest first: apply appends at the back and drops from the front, and get_event_log
  // takes the back as the newest.
  for (EmergencyEvent& e : settings_.store->load_events(kMaxEvents)) {
    events_.push_back(std::move(e));
  }
}

utils::json::Object EmergencyController::get_state() const {
  utils::json::Object o;
  o.set("state", static_cast<int>(state_));
  o.set("state_name", name_of(state_));
  o.set("since", since_);
  o.set("reason", reason_);
  o.set("block_height", chain_height());
  o.set("event_count", static_cast<std::int64_t>(events_.size()));
  return o;
}

std::vector<EmergencyEvent> EmergencyController::get_event_log(std::int64_t limit) const {
  const auto n = static_cast<std::int64_t>(events_.size());
  // Python's events[-limit:]: 0 keeps all, a negative limit drops the oldest.
  std::int64_t start = 0;
  // With 5 events, a limit of 2 gives start 3 and returns events 4 and 3; a limit of -2 gives
  // start 2 and returns 4, 3 and 2; -5 gives start 5 and an empty list. Clamping start to at most
  // n keeps the reserve size below from going negative.
  if (limit > 0) {
    start = limit >= n ? 0 : n - limit;
  } else if (limit < 0) {
    start = -limit >= n ? n : -limit;
  }
  std::vector<EmergencyEvent> out;
  out.reserve(static_cast<std::size_t>(n - start));
  for (std::int64_t i = n - 1; i >= start; --i) out.push_back(events_[static_cast<std::size_t>(i)]);
  return out;
}

bool EmergencyController::should_produce_blocks() const {
  // DEGRADED still produces blocks but takes no transactions; the remaining states stop both.
  return state_ == NetworkState::NORMAL || state_ == NetworkState::DEGRADED;
}

bool EmergencyController::should_accept_transactions() const {
  return state_ == NetworkState::NORMAL;
}

bool EmergencyController::pause_network(const std::string& reason, std::string_view action_id) {
  // HALTED is left out of the mask on purpose of the rules: otherwise a pause followed by
  // resume_network would leave a halt without a RESUME_FROM_HALT action.
  static const MultisigOp op{bit(NetworkState::NORMAL) | bit(NetworkState::DEGRADED),
                             NetworkState::PAUSED,
                             MultiSigAction::PAUSE_NETWORK,
                             "Cannot pause from state ",
                             "MultiSigManager not configured \u2014 cannot pause",
                             "Pause action ",
                             " not executable (insufficient sigs)"};
  return run_multisig(op, action_id, reason);
}

bool EmergencyController::resume_network(std::string_view action_id) {
  static const MultisigOp op{bit(NetworkState::PAUSED),
                             NetworkState::NORMAL,
                             MultiSigAction::RESUME_NETWORK,
                             "Cannot resume from state ",
                             "MultiSigManager not configured \u2014 cannot resume",
                             "Resume action ",
                             " not executable (insufficient sigs)"};
  return run_multisig(op, action_id, "Resumed via multi-sig");
}

bool EmergencyController::emergency_halt(const std::string& reason, std::string_view action_id) {
  // A zero mask skips the state check, so a halt can be taken from every state, HALTED included,
  // and the empty wrong_state text is never read.
  static const MultisigOp op{0,
                             NetworkState::HALTED,
                             MultiSigAction::EMERGENCY_HALT,
                             "",
                             "MultiSigManager not configured",
                             "Action ",
                             " not executable (insufficient sigs or timelock)"};
  return run_multisig(op, action_id, reason);
}

bool EmergencyController::resume_from_halt(std::string_view action_id) {
  static const MultisigOp op{bit(NetworkState::HALTED),
                             NetworkState::NORMAL,
                             MultiSigAction::RESUME_FROM_HALT,
                             "Cannot resume-from-halt in state ",
                             "MultiSigManager not configured",
                             "Action ",
                             " not executable"};
  return run_multisig(op, action_id, "Resumed from halt via multi-sig");
}

bool EmergencyController::run_multisig(const MultisigOp& op, std::string_view action_id,
                                       const std::string& reason) {
  // Checked before the action is looked at, so an action presented in the wrong state is not
  // executed.
  if (op.allowed != 0 && (op.allowed & bit(state_)) == 0) {
    log().warning(op.wrong_state + name_of(state_));
    return false;
  }
  if (multisig_ == nullptr) {
    log().error(op.no_manager);
    return false;
  }
  // An executable action of another type is refused and stays unexecuted.
  const PendingAction* action = multisig_->get_action(action_id);
  // The null test has to come first because the next one reads through the pointer.
  if (action == nullptr || action->action_type != op.type || !multisig_->is_executable(action_id)) {
    log().warning(op.not_ready_head + std::string(action_id) + op.not_ready_tail);
    return false;
  }
  // Built before the execution, while state_ still holds the old state. The same event is then
  // saved and applied, which keeps the stored row and memory in agreement; apply runs only once
  // execute has returned true.
  EmergencyEvent e = make_event(op.to, reason, "multisig");
  // The action's execution and the transition go into one store transaction.
  if (!multisig_->execute(action_id, [&] { persist(e); })) return false;
  apply(std::move(e));
  return true;
}

void EmergencyController::on_health_degraded(const utils::json::Object& metrics) {
  // Repeated reports add no further events, and a paused or halted network is not lifted to
  // DEGRADED.
  if (state_ != NetworkState::NORMAL) return;
  transition(NetworkState::DEGRADED, "Health degraded: " + utils::repr(utils::json::Value(metrics)),
             "auto:health");
}

void EmergencyController::on_health_critical(const utils::json::Object& metrics) {
  // The resulting pause does not end by itself: on_health_recovered acts only on DEGRADED, so it
  // takes resume_network or emergency_halt to leave it.
  if (!one_of(state_, {NetworkState::NORMAL, NetworkState::DEGRADED})) return;
  transition(NetworkState::PAUSED, "Health critical: " + utils::repr(utils::json::Value(metrics)),
             "auto:health");
}

void EmergencyController::on_health_recovered(const utils::json::Object& metrics) {
  if (state_ != NetworkState::DEGRADED) return;
  transition(NetworkState::NORMAL, "Health recovered: " + utils::repr(utils::json::Value(metrics)),
             "auto:health");
}

bool EmergencyController::enter_upgrade_mode(std::string_view upgrade_id) {
  // False means the state did not change, either because of this check or because transition could
  // not save the event.
  if (!one_of(state_, {NetworkState::NORMAL, NetworkState::DEGRADED})) return false;
  return transition(NetworkState::UPGRADING, "Upgrade " + std::string(upgrade_id) + " activating",
                    "upgrade_manager");
}

void EmergencyController::exit_upgrade_mode(std::string_view upgrade_id, bool success) {
  // A halt taken during the upgrade is kept, since the state is then no longer UPGRADING. Success
  // and rollback both end in NORMAL, even if the upgrade began in DEGRADED.
  if (state_ != NetworkState::UPGRADING) return;
  transition(NetworkState::NORMAL,
             "Upgrade " + std::string(upgrade_id) + (success ? " completed" : " rolled back"),
             "upgrade_manager");
}

bool EmergencyController::_verify_founder(utils::ByteView public_key, utils::ByteView signature,
                                          utils::ByteView message) const {
  if (!founder_address_) {
    log().error("Founder verification failed: no founder key configured");
    return false;
  }
  // This alone would accept a valid signature from any key pair; the address comparison that
  // follows ties the key to the founder.
  if (!crypto::KeyPair::verify(public_key, signature, message)) return false;
  return crypto::address_from_pubkey(public_key) == *founder_address_;
}

EmergencyEvent EmergencyController::make_event(NetworkState to, std::string reason,
                                               std::string trigger) const {
  EmergencyEvent e;
  e.timestamp = clock_.wall();
  e.old_state = state_;
  e.new_state = to;
  e.reason = std::move(reason);
  e.triggered_by = std::move(trigger);
  e.block_height = chain_height();
  return e;
}

void EmergencyController::persist(const EmergencyEvent& e) {
  EmergencyStore* store = settings_.store;
  if (store == nullptr) return;
  // State row and event share one transaction, so a restart does not find a state without the
  // event that led to it. Exceptions pass to the caller, and transition relies on that to refuse
  // the change.
  store->transact([&] {
    store->put_controller({e.new_state, e.timestamp, e.reason});
    store->append_event(e, kMaxEvents);
  });
}

void EmergencyController::apply(EmergencyEvent e) {
  state_ = e.new_state;
  since_ = e.timestamp;
  reason_ = e.reason;
  log().warning("EMERGENCY STATE: " + name_of(e.old_state) + " -> " + name_of(e.new_state) +
                " (by " + e.triggered_by + "): " + e.reason);
  // Moved last, because the lines above still read the event.
  events_.push_back(std::move(e));
  // The same cap is passed to the store when events are appended and loaded.
  if (events_.size() > kMaxEvents) events_.pop_front();
}

bool EmergencyController::transition(NetworkState to, std::string reason, std::string trigger) {
  EmergencyEvent e = make_event(to, std::move(reason), std::move(trigger));
  try {
    // A save that throws leaves state_ untouched, so memory does not run ahead of the store. With
    // no store configured, persist returns at once and the change is held in memory only.
    persist(e);
  } catch (const std::exception& ex) {
    log().error(std::string("Emergency state not saved: ") + ex.what());
    return false;
  }
  apply(std::move(e));
  return true;
}

std::int64_t EmergencyController::chain_height() const {
  // With no height source configured, events and get_state report height 0.
  return settings_.height ? settings_.height() : 0;
}

}  // namespace tessaron::emergency
