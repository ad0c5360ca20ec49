#pragma once

// m-of-n multi-signature wallets and their spending proposals: a wallet is a threshold and a
// set of Ed25519 signer keys, its address derived from both; a signer proposes a payment,
// signers sign the proposal, and at the threshold it is approved and may be executed once, at
// the wallet's nonce, which then advances. Execution only answers: it moves no funds, and the
// chain holds no manager (the executor and the rule checks never read one). Unrelated to the
// emergency actions' 3-of-5 signatures.
//
// Node-local, in memory, on the injected clock. Wallets and proposals are never removed, so
// both tables are bounded. Used on the node's event loop only; no locks.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crypto/types.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::crypto {

// Seconds from a proposal's creation to its expiry.
inline constexpr double MULTISIG_PROPOSAL_LIFETIME = 86400.0;

enum class MultisigProposalStatus : std::int64_t {
  PENDING = 0,
  APPROVED = 1,
  EXECUTED = 2,
  EXPIRED = 3,
  CANCELLED = 4,  // no operation sets it
};
std::string_view multisig_status_name(MultisigProposalStatus status);
std::optional<MultisigProposalStatus> multisig_status_from_name(std::string_view name);

class MultisigWallet {
 public:
  // Signer keys as given, of any length (validate refuses other lengths than 32). A created_at
  // of 0.0 becomes the clock's now.
  MultisigWallet(std::int64_t threshold, std::vector<utils::Bytes> signers, std::int64_t nonce = 0,
                 double created_at = 0.0, const utils::Clock& clock = utils::system_clock());

  std::int64_t threshold() const { return threshold_; }
  const std::vector<utils::Bytes>& signers() const { return signers_; }
  std::size_t n_signers() const { return signers_.size(); }
  std::int64_t nonce() const { return nonce_; }
  double created_at() const { return created_at_; }
  // blake2b_160(sha512(threshold as 4 bytes big-endian || the keys sorted byte-wise)).
  const Address& address() const { return address_; }
  std::string address_hex() const { return "0x" + address_.to_hex(); }

  // (true, "") or (false, the first failure): threshold below 1, above the signer count, more
  // than 20 signers, fewer than 2, a repeated key, a key of another length than 32.
  std::pair<bool, std::string> validate() const;
  bool is_signer(utils::ByteView key) const;

  // {"threshold", "signers", "n_signers", "address", "nonce", "created_at"}.
  utils::json::Object to_dict() const;
  // "threshold" and "signers" required, "nonce" (0) and "created_at" (0.0, hence now)
  // optional. Throws std::invalid_argument on a malformed form (not on an invalid wallet).
  static MultisigWallet from_dict(const utils::json::Value& v,
                                  const utils::Clock& clock = utils::system_clock());

 private:
  friend class MultisigManager;

  std::int64_t threshold_;
  std::vector<utils::Bytes> signers_;
  std::int64_t nonce_;
  double created_at_;
  Address address_;
};

struct MultisigProposal {
  Hash proposal_id;
  Address wallet_address;
  PublicKey proposer;
  Address recipient;
  utils::BigInt value = 0;  // base units, 0 to 2^256 - 1
  utils::Bytes data;
  std::int64_t nonce = 0;  // the wallet's nonce when proposed
  double created_at = 0.0;
  double expires_at = 0.0;
  MultisigProposalStatus status = MultisigProposalStatus::PENDING;
  // Signer key and signature, in signing order.
  std::vector<std::pair<PublicKey, Signature>> signatures;

  // SHA-512 of wallet || recipient || value (32 bytes big-endian) || data || nonce (8 bytes
  // big-endian) || CHAIN_ID (8 bytes big-endian). Throws std::invalid_argument for a value
  // outside 0 to 2^256 - 1 or a negative nonce.
  static Hash compute_id(const Address& wallet, const Address& recipient,
                         const utils::BigInt& value, utils::ByteView data, std::int64_t nonce);
  // What each signer signs: the id followed by CHAIN_ID as 8 bytes big-endian (72 bytes).
  utils::Bytes signing_data() const;

  bool is_expired(double now) const { return now > expires_at; }
  std::size_t signature_count() const { return signatures.size(); }
  bool has_enough_signatures(std::int64_t threshold) const {
    return static_cast<std::int64_t>(signatures.size()) >= threshold;
  }
  bool has_signed(utils::ByteView key) const;
  // The signing checks in order (not pending, expired, not a signer, already signed, bad
  // signature); on success the signature is recorded and the threshold may approve.
  std::pair<bool, std::string> add_signature(utils::ByteView signer, utils::ByteView signature,
                                             const MultisigWallet& wallet, double now);

  // {"proposal_id", "wallet_address", "proposer", "recipient", "value", "data", "nonce",
  // "created_at", "expires_at", "status", "signature_count", "signatures"}.
  utils::json::Object to_dict() const;
  // Times of 0.0 become now and now + lifetime; an absent or empty id is computed. Throws
  // std::invalid_argument on a malformed form.
  static MultisigProposal from_dict(const utils::json::Value& v,
                                    const utils::Clock& clock = utils::system_clock());
};

// Wallets and proposals are never removed: the most a manager holds.
struct MultisigLimits {
  std::size_t wallets = 100000;
  std::size_t proposals = 1000000;
};

class MultisigManager {
 public:
  // The clock must outlive the manager.
  explicit MultisigManager(const utils::Clock& clock = utils::system_clock(),
                           MultisigLimits limits = {});

  // Results carry "" as the error text on success. Pointers stay valid for the manager's life.
  // Refusals: the wallet's validation text, "Wallet already exists", "Too many wallets".
  std::pair<const MultisigWallet*, std::string> create_wallet(
      std::int64_t threshold, const std::vector<utils::Bytes>& signers);
  const MultisigWallet* get_wallet(const Address& address) const;

  // Refusals in order: "Wallet not found", "Proposer is not a signer", "Invalid value: <v>",
  // "Invalid recipient length: <n>", "Too many proposals". A proposal already held under the
  // same id (same wallet, recipient, value, data and nonce) is answered as it is; only an
  // expired one is replaced, in place, by a fresh one.
  std::pair<const MultisigProposal*, std::string> create_proposal(const Address& wallet,
                                                                  utils::ByteView proposer,
                                                                  utils::ByteView recipient,
                                                                  const utils::BigInt& value,
                                                                  utils::ByteView data = {});
  std::pair<bool, std::string> sign_proposal(const Hash& proposal_id, utils::ByteView signer,
                                             utils::ByteView signature);
  // "Proposal not found", "Wallet not found", "Proposal not approved (status=<S>)", "Invalid
  // nonce: <p> (expected <w>)"; then EXECUTED and the wallet's nonce + 1.
  std::pair<bool, std::string> execute_proposal(const Hash& proposal_id);
  const MultisigProposal* get_proposal(const Hash& proposal_id) const;
  // In creation order; empty for a wallet that is not held.
  std::vector<const MultisigProposal*> get_wallet_proposals(const Address& wallet) const;
  // Every PENDING proposal past its expiry becomes EXPIRED.
  void cleanup_expired();
  // {"wallets", "total_proposals", "pending_proposals"}.
  utils::json::Object get_stats() const;

 private:
  MultisigWallet* wallet(const Address& address);
  void set_status(MultisigProposal& p, MultisigProposalStatus status);

  const utils::Clock* clock_;
  MultisigLimits limits_;
  std::deque<MultisigWallet> wallets_;
  std::unordered_map<Address, std::size_t> wallet_index_;  // addresses are digests
  std::deque<MultisigProposal> proposals_;
  std::unordered_map<Hash, std::size_t> proposal_index_;  // ids are digests
  std::unordered_map<Address, std::vector<std::size_t>> wallet_proposals_;
  std::size_t pending_ = 0;
};

}  // namespace tessaron::crypto
