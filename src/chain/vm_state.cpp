/*
 * Forwards the contract machine's account and storage calls to the state manager, settling an
 * address's deferred fee credits before its account is used. Code and storage calls skip that
 * step, apart from deployment. Snapshots pair a state snapshot id with a position in the credit
 * journal, so a revert takes both back to the same moment.
 */
#include "chain/vm_state.h"

#include <algorithm>
#include <optional>

#include "crypto/types.h"

namespace tessaron::chain {

bool VmWorldState::account_exists(utils::ByteView address) {
  touch(address);
  return state_.account_exists(address);
}

vm::BigInt VmWorldState::get_balance(utils::ByteView address) {
  touch(address);
  return state_.get_balance(address);
}

void VmWorldState::add_balance(utils::ByteView address, const vm::BigInt& amount) {
  touch(address);
  state_.add_balance(address, amount);
}

bool VmWorldState::sub_balance(utils::ByteView address, const vm::BigInt& amount) {
  touch(address);
  return state_.sub_balance(address, amount);
}

bool VmWorldState::transfer(utils::ByteView sender, utils::ByteView recipient,
                            const vm::BigInt& amount) {
  // Both sides are settled before any coins move, so the sender can spend credits still
  // outstanding and the recipient's balance is current.
  touch(sender);
  touch(recipient);
  return state_.transfer(sender, recipient, amount);
}

std::uint64_t VmWorldState::get_nonce(utils::ByteView address) {
  touch(address);
  // The clamp comes before the cast: a nonce of -1 cast directly would turn into
  // 18446744073709551615.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, state_.get_nonce(address)));
}

void VmWorldState::increment_nonce(utils::ByteView address) {
  touch(address);
  state_.increment_nonce(address);
}

utils::Bytes VmWorldState::get_code(utils::ByteView address) { return state_.get_code(address); }

void VmWorldState::deploy_contract(utils::ByteView address, utils::ByteView code) {
  touch(address);
  state_.deploy_contract(address, code);
}

vm::Bytes32 VmWorldState::get_storage(utils::ByteView address, const vm::Bytes32& key) {
  // An address of the wrong length is a normal outcome for a read and gives a zero word, the same
  // as a slot never written would in contract terms.
  const std::optional<crypto::Address> contract = crypto::Address::from_bytes(address);
  if (!contract) return vm::Bytes32{};
  return state_.get_storage(*contract, core::StorageWord(key)).array();
}

void VmWorldState::set_storage(utils::ByteView address, const vm::Bytes32& key,
                               const vm::Bytes32& value) {
  const std::optional<crypto::Address> contract = crypto::Address::from_bytes(address);
  if (!contract) {
    // The state's own refusal, worded once.
    state_.set_storage(address, utils::ByteView(key.data(), key.size()),
                       utils::ByteView(value.data(), value.size()));
    return;
  }
  state_.set_storage(*contract, core::StorageWord(key), core::StorageWord(value));
}

std::int64_t VmWorldState::snapshot() {
  const std::int64_t id = state_.snapshot();
  // Without credits the mark is 0, a placeholder that keeps the id known to revert.
  marks_[id] = credits_ != nullptr ? credits_->mark() : 0;
  return id;
}

// Restoring only the state would undo settled balances while the journal still counted them as
// paid, so the credits are rolled back to the mark as well.
void VmWorldState::revert(std::int64_t snapshot_id) {
  state_.revert(snapshot_id);
  auto it = marks_.find(snapshot_id);
  if (it != marks_.end()) {
    if (credits_ != nullptr) credits_->rollback(it->second);
    // Later snapshots lie inside the part just undone, so their marks go too. With marks 3, 4 and
    // 5, reverting to 4 leaves only 3; this relies on ids growing with each snapshot.
    marks_.erase(it, marks_.end());
  }
}

}  // namespace tessaron::chain
