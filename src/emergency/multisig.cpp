/*
 * Keeps proposed emergency actions in memory, and in the store when there is one, and carries them
 * from proposal through co-signing to execution or cancellation. A change is built on a separate
 * object, written through persist and only then put into the held list, so a failed write leaves
 * memory as it was. Registered keys are not reloaded from the store: until register_keys succeeds,
 * proposals and co-signatures are refused. Registration is checked when a key signs and again when
 * an action is about to run.
 */
#include "emergency/multisig.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "crypto/hash.h"
#include "crypto/keys.h"
#include "emergency/store.h"
#include "protocol/emergency.h"
#include "utils/logging.h"

namespace tessaron::emergency {

namespace {

utils::Logger& multisig_log() {
  static utils::Logger& l = utils::get_logger("emergency.multisig");
  return l;
}

}  // namespace

MultiSigManager::MultiSigManager(const utils::Clock& clock, crypto::RandomSource random,
                                 EmergencyStore* store)
    : required(static_cast<std::size_t>(protocol::EMERGENCY_MULTISIG_REQUIRED)),
      total(static_cast<std::size_t>(protocol::EMERGENCY_MULTISIG_TOTAL)),
      clock_(clock),
      random_(std::move(random)),
      store_(store) {
  if (store_ == nullptr) return;
  for (PendingAction& a : store_->load_actions()) {
    // Monotonic readings can't be compared across restarts, so is_executable judges a reloaded
    // action by the wall clock alone.
    a.created_monotonic.reset();  // made by an earlier process
    actions_.push_back(std::move(a));
    // Must follow the push_back, because index takes the last position in actions_ as this
    // action's place.
    index(actions_.back());
  }
}

// The new list is built in full before it replaces registered_, so a wrong count, a malformed key
// or a duplicate leaves the former keys in force.
bool MultiSigManager::register_keys(const std::vector<utils::Bytes>& keys) {
  if (keys.size() != total) {
    multisig_log().error(utils::strprintf("Expected %zu keys, got %zu", total, keys.size()));
    return false;
  }
  std::vector<crypto::PublicKey> typed;
  for (const utils::Bytes& k : keys) {
    const auto key = crypto::PublicKey::from_bytes(k);
    if (!key || std::find(typed.begin(), typed.end(), *key) != typed.end()) {
      multisig_log().error(utils::strprintf("Expected %zu distinct 32-byte keys", total));
      return false;
    }
    typed.push_back(*key);
  }
  // Held actions keep their signatures, but those of keys no longer registered stop counting. With
  // required at 3, an action signed by three holders drops to two when one of those keys is
  // replaced, and needs another registered signer before it can run.
  registered_ = std::move(typed);
  multisig_log().info(utils::strprintf("Registered %zu multi-sig keys", registered_.size()));
  return true;
}

// Sorting the params makes the bytes independent of insertion order, so signer and node hash the
// same text. Id "ab" with type number 2 gives "ab:2:" and 64 hex digits; the empty id of a
// proposal gives ":2:" and the digits. The id ties a co-signature to one action.
utils::Bytes MultiSigManager::get_signing_message(std::string_view action_id, MultiSigAction type,
                                                  const utils::json::Object& params) {
  const std::string json = utils::json::to_json_sorted_compact(utils::json::Value(params));
  std::string text(action_id);
  text += ':';
  text += std::to_string(static_cast<int>(type));
  text += ':';
  text += utils::to_hex(crypto::sha256(utils::as_view(json)));
  return utils::to_bytes(text);
}

std::optional<std::string> MultiSigManager::create_action(MultiSigAction type,
                                                          utils::json::Object params,
                                                          utils::ByteView proposer,
                                                          utils::ByteView signature) {
  if (!_is_registered(proposer)) {
    multisig_log().warning("Proposer not in registered keys");
    return std::nullopt;
  }
  std::string id = crypto::uuid4(random_);
  // A random source that repeats itself must not make two actions one.
  for (int tries = 0; by_id_.contains(id); ++tries) {
    // Nine ids are drawn at most: the first one and eight retries.
    if (tries == 8) {
      multisig_log().error("Random source repeats itself: no new action id");
      return std::nullopt;
    }
    id = crypto::uuid4(random_);
  }
  // The proposer can't know the id drawn above, so the signature covers the empty-id form. This
  // must be computed before params is moved into the action.
  const utils::Bytes message = get_signing_message("", type, params);
  if (!_verify_sig(proposer, signature, message)) {
    multisig_log().warning("Invalid proposer signature");
    return std::nullopt;
  }
  // The dereference relies on _is_registered having matched these bytes to a registered key.
  const crypto::PublicKey key = *crypto::PublicKey::from_bytes(proposer);
  // The proposal message carries no id, so a signature over it would
  // otherwise open a new action every time it is sent again.
  if (auto used = proposals_.find({key, utils::to_string(message)}); used != proposals_.end()) {
    multisig_log().warning("Proposer signature already used by action " + used->second);
    return std::nullopt;
  }
  // The count includes executed and cancelled actions, since they stay in actions_. At 9999 held
  // actions one more is accepted; at 10000 the proposal is refused.
  if (auto n = per_proposer_.find(key);
      n != per_proposer_.end() && n->second >= kMaxActionsPerProposer) {
    multisig_log().warning(
        utils::strprintf("Proposer has reached the limit of %zu actions", kMaxActionsPerProposer));
    return std::nullopt;
  }
  PendingAction a;
  a.action_id = id;
  a.action_type = type;
  a.params = std::move(params);
  a.proposer = key;
  // The proposer's signature is the first of the required ones, so with required at 3 two
  // co-signers are enough.
  a.signatures.emplace_back(key, *crypto::Signature::from_bytes(signature));
  a.created_at = clock_.wall();
  a.created_monotonic = clock_.monotonic();
  a.status = ActionStatus::PENDING;
  if (!persist(a)) return std::nullopt;
  actions_.push_back(std::move(a));
  index(actions_.back());
  multisig_log().info("Action " + id + " created: " + std::string(action_name(type)));
  return id;
}

// READY actions are still live and take further signatures, which can make up for signers whose
// keys are later replaced.
bool MultiSigManager::sign_action(std::string_view action_id, utils::ByteView signer,
                                  utils::ByteView signature) {
  PendingAction* a = find_mut(action_id);
  const std::string id(action_id);
  if (a == nullptr) {
    multisig_log().warning("Action " + id + " not found");
    return false;
  }
  if (!a->is_live()) {
    multisig_log().warning("Action " + id + " is " + std::string(action_status_name(a->status)) +
                           ", cannot sign");
    return false;
  }
  if (!_is_registered(signer)) {
    multisig_log().warning("Signer not in registered keys");
    return false;
  }
  const crypto::PublicKey key = *crypto::PublicKey::from_bytes(signer);
  // Without this check one holder could reach the threshold alone by signing repeatedly. The
  // proposer is already among the signers and is refused here too.
  if (a->has_signature_of(key)) {
    multisig_log().warning("Signer already signed this action");
    return false;
  }
  if (!_verify_sig(signer, signature, get_signing_message(id, a->action_type, a->params))) {
    multisig_log().warning("Invalid signer signature");
    return false;
  }
  PendingAction updated = *a;
  updated.signatures.emplace_back(key, *crypto::Signature::from_bytes(signature));
  // READY only records that the threshold was reached; is_executable counts the signatures again
  // and does not look for this status.
  if (updated.signatures.size() >= required) updated.status = ActionStatus::READY;
  if (!persist(updated)) return false;
  *a = std::move(updated);
  multisig_log().info(
      utils::strprintf("Action %s: signature %zu/%zu", id.c_str(), a->signatures.size(), required));
  return true;
}

bool MultiSigManager::is_executable(std::string_view action_id) const {
  const PendingAction* a = get_action(action_id);
  if (a == nullptr || !a->is_live()) return false;
  if (registered_signatures(*a) < required) return false;
  const double lock = timelock_seconds(a->action_type);
  // Written as a negated >= so that a NaN difference also refuses. With a lock of 3600 seconds and
  // creation at 1000, the action can run from 4600 on.
  if (!(clock_.wall() - a->created_at >= lock)) return false;
  // The monotonic clock keeps a forward jump of the wall clock from ending the timelock early.
  return !a->created_monotonic || clock_.monotonic() - *a->created_monotonic >= lock;
}

// The executed mark and the work in `also` succeed or fail together. Once marked, the action is no
// longer live, so a second call is refused.
bool MultiSigManager::execute(std::string_view action_id, const std::function<void()>& also) {
  if (!is_executable(action_id)) return false;
  PendingAction* a = find_mut(action_id);
  PendingAction updated = *a;
  updated.status = ActionStatus::EXECUTED;
  updated.executed_at = clock_.wall();
  if (!persist(updated, also)) return false;
  *a = std::move(updated);
  multisig_log().info("Action " + a->action_id +
                      " executed: " + std::string(action_name(a->action_type)));
  return true;
}

bool MultiSigManager::cancel_action(std::string_view action_id, utils::ByteView proposer,
                                    utils::ByteView signature) {
  PendingAction* a = find_mut(action_id);
  if (a == nullptr || !a->is_live()) return false;
  // The proposer is compared with the key held in the action, not with the registered set, so
  // cancelling still works after the keys were replaced. The signature must cover the action's id;
  // the one given at creation does not verify here.
  if (!(a->proposer == proposer) ||
      !_verify_sig(proposer, signature,
                   get_signing_message(a->action_id, a->action_type, a->params))) {
    multisig_log().warning("Only the proposer can cancel an action");
    return false;
  }
  PendingAction updated = *a;
  updated.status = ActionStatus::CANCELLED;
  if (!persist(updated)) return false;
  *a = std::move(updated);
  multisig_log().info("Action " + a->action_id + " cancelled");
  return true;
}

// by_id_ holds positions, which stay right because actions are only appended. Appending to a deque
// also leaves pointers to its elements valid.
const PendingAction* MultiSigManager::get_action(std::string_view action_id) const {
  auto it = by_id_.find(action_id);
  return it == by_id_.end() ? nullptr : &actions_[it->second];
}

std::vector<const PendingAction*> MultiSigManager::get_pending_actions() const {
  std::vector<const PendingAction*> out;
  for (const PendingAction& a : actions_) {
    if (a.is_live()) out.push_back(&a);
  }
  return out;
}

bool MultiSigManager::_is_registered(utils::ByteView key) const {
  for (const crypto::PublicKey& k : registered_) {
    if (k == key) return true;
  }
  return false;
}

bool MultiSigManager::_verify_sig(utils::ByteView key, utils::ByteView signature,
                                  utils::ByteView message) const {
  // The strict verifier answers false for every malformed input and never
  // throws, so no error path is left to log.
  return crypto::KeyPair::verify(key, signature, message);
}

PendingAction* MultiSigManager::find_mut(std::string_view action_id) {
  auto it = by_id_.find(action_id);
  return it == by_id_.end() ? nullptr : &actions_[it->second];
}

std::size_t MultiSigManager::registered_signatures(const PendingAction& a) const {
  std::size_t n = 0;
  for (const auto& [key, sig] : a.signatures) {
    if (_is_registered(key)) ++n;
  }
  return n;
}

// `also` runs after the action is written and inside the same transaction, so an exception from
// either undoes both and becomes false. Without a store `also` still runs, and its failure still
// stops the caller from changing the action.
bool MultiSigManager::persist(const PendingAction& a, const std::function<void()>& also) {
  try {
    if (store_ != nullptr) {
      store_->transact([&] {
        store_->put_action(a);
        if (also) also();
      });
    } else if (also) {
      also();
    }
    return true;
  } catch (const std::exception& e) {
    multisig_log().error("Action " + a.action_id + " not saved: " + e.what());
    return false;
  }
}

// Expects the action to be the last element of actions_: the first one gets position 0. The
// proposal key is recomputed from type and params, so a restart rebuilds the set of used proposals
// without storing it.
void MultiSigManager::index(const PendingAction& a) {
  by_id_.emplace(a.action_id, actions_.size() - 1);
  proposals_.emplace(std::make_pair(a.proposer, utils::to_string(get_signing_message(
                                                    "", a.action_type, a.params))),
                     a.action_id);
  ++per_proposer_[a.proposer];
}

}  // namespace tessaron::emergency
