#pragma once

// 3-of-5 authorisation of emergency actions. A holder of one of the five
// registered Ed25519 keys proposes an action, two other holders co-sign it,
// and once its type's timelock has passed the emergency controller may run
// it once. Unrelated to the multi-signature wallets.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/random.h"
#include "crypto/types.h"
#include "emergency/types.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::emergency {

class EmergencyStore;

// Used from the node's event loop only.
class MultiSigManager {
 public:
  // Actions are never removed; one key may have proposed at most this many,
  // so a single stolen key can exhaust only its own share.
  static constexpr std::size_t kMaxActionsPerProposer = 10000;

  // The clock, the random source and the store (optional) must outlive the
  // manager. With a store, the held actions are reloaded from it and every
  // change is written in one transaction before the call answers.
  explicit MultiSigManager(const utils::Clock& clock = utils::system_clock(),
                           crypto::RandomSource random = crypto::secure_random_bytes,
                           EmergencyStore* store = nullptr);

  const std::size_t required;
  const std::size_t total;

  // Exactly `total` distinct 32-byte keys replace the registered ones. The
  // keys are a network setting handed in by the node, never compiled in.
  bool register_keys(const std::vector<utils::Bytes>& keys);

  // Keys and signatures arrive as bytes of any length (RPC parameters); one
  // of another length than Ed25519's is simply not registered, or does not
  // verify.

  // action id ":" type number ":" SHA-256 hex of the params written sorted and
  // compact, as UTF-8. Throws std::invalid_argument for params that have no
  // JSON form (byte strings).
  static utils::Bytes get_signing_message(std::string_view action_id, MultiSigAction type,
                                          const utils::json::Object& params);

  // The proposer signs the message with an empty id. Refused (nullopt) for
  // an unregistered key, a bad signature, or a proposal whose proposer and
  // message match an action already held (a re-proposal adds a nonce param).
  // Throws std::invalid_argument like get_signing_message.
  std::optional<std::string> create_action(MultiSigAction type, utils::json::Object params,
                                           utils::ByteView proposer, utils::ByteView signature);
  // Co-signers sign the message with the action's id.
  bool sign_action(std::string_view action_id, utils::ByteView signer, utils::ByteView signature);
  // Enough signatures by keys registered now, and the timelock passed on the
  // wall clock and (for actions made in this process) the monotonic clock.
  bool is_executable(std::string_view action_id) const;
  // Marks an executable action executed. `also` runs inside the same store
  // transaction (the controller writes its transition there); when it or the
  // write fails nothing changes and the answer is false.
  bool execute(std::string_view action_id, const std::function<void()>& also = {});
  bool cancel_action(std::string_view action_id, utils::ByteView proposer,
                     utils::ByteView signature);

  const PendingAction* get_action(std::string_view action_id) const;
  // PENDING and READY actions, in creation order.
  std::vector<const PendingAction*> get_pending_actions() const;
  const std::vector<crypto::PublicKey>& registered_keys() const { return registered_; }
  std::size_t action_count() const { return actions_.size(); }

  bool _is_registered(utils::ByteView key) const;
  bool _verify_sig(utils::ByteView key, utils::ByteView signature, utils::ByteView message) const;

 private:
  PendingAction* find_mut(std::string_view action_id);
  // Registered keys among the action's signers.
  std::size_t registered_signatures(const PendingAction& a) const;
  // Writes the action (and `also`) in one transaction; false when it failed.
  bool persist(const PendingAction& a, const std::function<void()>& also = {});
  void index(const PendingAction& a);

  const utils::Clock& clock_;
  crypto::RandomSource random_;
  EmergencyStore* store_;
  std::vector<crypto::PublicKey> registered_;
  std::deque<PendingAction> actions_;  // creation order; pointers stay valid
  std::map<std::string, std::size_t, std::less<>> by_id_;
  // (proposer, proposal message) -> action id: the used proposals.
  std::map<std::pair<crypto::PublicKey, std::string>, std::string> proposals_;
  std::map<crypto::PublicKey, std::size_t> per_proposer_;
};

}  // namespace tessaron::emergency
