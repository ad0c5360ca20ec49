/*
 * Keeps multi-signature wallets and their proposals in memory and takes a proposal from creation
 * through signing to execution. A wallet's address is derived from its threshold and keys, and a
 * proposal's id from what it would do, the wallet's nonce and the chain id. The manager finds both
 * through maps from address or id to a position in its containers. The usual order is
 * create_wallet, create_proposal, sign_proposal until approval, then execute_proposal, which
 * records the outcome and advances the nonce but transfers nothing itself. Wallets and proposals
 * also convert to and from JSON, where malformed fields raise std::invalid_argument.
 */
#include "crypto/multisig_wallet.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

#include "crypto/hash.h"
#include "crypto/keys.h"
#include "protocol/chain.h"
#include "protocol/wallet.h"
#include "utils/encoding.h"
#include "utils/logging.h"
#include "utils/record.h"
#include "utils/record_fixed.h"

namespace tessaron::crypto {

namespace json = utils::json;
namespace record = utils::record;
using utils::Bytes;
using utils::ByteView;

namespace {

// Indexed by the numeric value of MultisigProposalStatus, so the order must match the enum. The
// names also appear in the JSON form, so renaming one makes stored proposals unreadable.
constexpr std::array<std::string_view, 5> kStatusNames = {"PENDING", "APPROVED", "EXECUTED",
                                                          "EXPIRED", "CANCELLED"};

// "<record>: field \"<key>\" is missing | has the wrong kind | is out of range | is not hex".
class MultisigStyle final : public record::Style {
 public:
  // Must not return, because callers go on to use the value they have just checked. A typical
  // message is: MultisigWallet: field "signers" has the wrong kind.
  [[noreturn]] void refuse(const record::Refusal& r) const override {
    if (r.fault == record::Fault::kNotObject) {
      throw std::invalid_argument(std::string(r.record) + ": expected a JSON object");
    }
    const char* what = r.fault == record::Fault::kMissing ? "is missing"
                       : r.fault == record::Fault::kKind  ? "has the wrong kind"
                       : r.fault == record::Fault::kRange ? "is out of range"
                                                          : "is not hex";
    throw std::invalid_argument(std::string(r.record) + ": field \"" + std::string(r.key) + "\" " +
                                what);
  }
};
constexpr MultisigStyle kStyle;

// 2^256 - 1, the largest amount that fits the 32-byte value field hashed by compute_id. Built
// once, on first use.
const utils::BigInt& max_value() {
  static const utils::BigInt m = (utils::BigInt(1) << 256) - 1;
  return m;
}

// Big-endian, always eight bytes: 1 is appended as seven zero bytes and then 0x01.
void append_u64(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

std::string_view multisig_status_name(MultisigProposalStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)];
}

// The match is exact, including upper case; an unknown name gives an empty result, which from_dict
// turns into an exception.
std::optional<MultisigProposalStatus> multisig_status_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == name) return static_cast<MultisigProposalStatus>(i);
  }
  return std::nullopt;
}

// ---- MultisigWallet ----

MultisigWallet::MultisigWallet(std::int64_t threshold, std::vector<Bytes> signers,
                               std::int64_t nonce, double created_at, const utils::Clock& clock)
    : threshold_(threshold),
      signers_(std::move(signers)),
      nonce_(nonce),
      created_at_(created_at == 0.0 ? clock.wall() : created_at) {
  // A threshold without a 4-byte form fails validation; such a wallet keeps the zero address.
  if (threshold_ < 0 || threshold_ > std::numeric_limits<std::uint32_t>::max()) return;
  // Sorting pointers leaves signers_ in the order given and copies no keys. The sorted order feeds
  // the address, so the same signers listed differently lead to the same wallet.
  std::vector<const Bytes*> sorted;
  sorted.reserve(signers_.size());
  for (const Bytes& k : signers_) sorted.push_back(&k);
  std::sort(sorted.begin(), sorted.end(), [](const Bytes* a, const Bytes* b) {
    return std::lexicographical_compare(a->begin(), a->end(), b->begin(), b->end());
  });
  // Hash input is the threshold as four big-endian bytes followed by the sorted keys. A 2-of-3
  // wallet starts with 00 00 00 02, so it gets another address than a 3-of-3 wallet with the same
  // keys.
  Bytes data;
  const auto t = static_cast<std::uint32_t>(threshold_);
  for (int shift = 24; shift >= 0; shift -= 8)
    data.push_back(static_cast<std::uint8_t>(t >> shift));
  for (const Bytes* k : sorted) data.insert(data.end(), k->begin(), k->end());
  address_ = *Address::from_bytes(blake2b_160(sha512(data)));
}

// Reports the first rule that fails; the text is empty on success. The constructor accepts any
// values, so create_wallet calls this before storing a wallet.
std::pair<bool, std::string> MultisigWallet::validate() const {
  const auto n = static_cast<std::int64_t>(signers_.size());
  if (threshold_ < protocol::MIN_MULTISIG_THRESHOLD) {
    return {false, "Threshold " + std::to_string(threshold_) + " below minimum " +
                       std::to_string(protocol::MIN_MULTISIG_THRESHOLD)};
  }
  if (threshold_ > n) {
    return {false, "Threshold " + std::to_string(threshold_) + " exceeds signer count " +
                       std::to_string(n)};
  }
  if (n > protocol::MAX_MULTISIG_SIGNERS) {
    return {false, "Too many signers: " + std::to_string(n) + " > " +
                       std::to_string(protocol::MAX_MULTISIG_SIGNERS)};
  }
  if (n < 2) return {false, "Multisig requires at least 2 signers"};
  // Compares every pair, which stays cheap because the signer count was capped above. A repeated
  // key could sign just once, so two copies of one key with threshold 2 could never reach
  // approval.
  for (std::size_t i = 0; i < signers_.size(); ++i) {
    for (std::size_t j = i + 1; j < signers_.size(); ++j) {
      if (signers_[i] == signers_[j]) return {false, "Duplicate signers detected"};
    }
  }
  for (const Bytes& k : signers_) {
    // add_signature and create_proposal dereference PublicKey::from_bytes for a known signer and
    // depend on this length.
    if (k.size() != kPublicKeySize) {
      return {false, "Invalid signer key length: " + std::to_string(k.size())};
    }
  }
  return {true, ""};
}

// Compares lengths as well as bytes, so a prefix of a signer's key does not match.
bool MultisigWallet::is_signer(ByteView key) const {
  return std::any_of(signers_.begin(), signers_.end(), [&](const Bytes& k) {
    return std::equal(k.begin(), k.end(), key.begin(), key.end());
  });
}

// n_signers and address are there for readers of the JSON; from_dict ignores both and derives them
// again from the threshold and signers.
json::Object MultisigWallet::to_dict() const {
  json::Array signers;
  for (const Bytes& k : signers_) signers.emplace_back(utils::to_hex(k));
  return json::Object{{"threshold", threshold_},
                      {"signers", std::move(signers)},
                      {"n_signers", static_cast<std::uint64_t>(signers_.size())},
                      {"address", address_.to_hex()},
                      {"nonce", nonce_},
                      {"created_at", created_at_}};
}

// Checks the form of the fields but not the wallet rules; those remain the job of validate().
MultisigWallet MultisigWallet::from_dict(const json::Value& v, const utils::Clock& clock) {
  const record::Reader r(v, "MultisigWallet", kStyle);
  const std::int64_t threshold = r.int64("threshold");
  const json::Value& list = r.require("signers");
  // as_array() below needs an array, so any other kind is refused first.
  if (!list.is_array()) r.refuse(record::Fault::kKind, "signers", json::Kind::Array, &list);
  std::vector<Bytes> signers;
  for (const json::Value& item : list.as_array()) {
    Bytes key;
    // A single bad entry refuses the whole wallet, since dropping it would change the signer set
    // and with it the address.
    if (!item.is_string() || !utils::parse_hex(item.as_string(), key)) {
      r.refuse(record::Fault::kHex, "signers", json::Kind::Bytes, &item);
    }
    signers.push_back(std::move(key));
  }
  const std::int64_t nonce = r.int64_or("nonce", 0, 0);
  // A missing time is passed on as 0.0, which the constructor replaces with the current clock
  // time.
  const double created_at = r.number_or("created_at", 0.0);
  return MultisigWallet(threshold, std::move(signers), nonce, created_at, clock);
}

// ---- MultisigProposal ----

Hash MultisigProposal::compute_id(const Address& wallet, const Address& recipient,
                                  const utils::BigInt& value, ByteView data, std::int64_t nonce) {
  // A negative or larger value has no 32-byte unsigned form, so it is refused before encoding.
  if (value < 0 || value > max_value()) {
    throw std::invalid_argument("Invalid value: " + utils::to_string(value));
  }
  if (nonce < 0) throw std::invalid_argument("Invalid nonce: " + std::to_string(nonce));
  // Layout is wallet, recipient, 32-byte value, data, 8-byte nonce, 8-byte chain id. Only data
  // varies in length, and it sits between fixed-size fields, so different inputs cannot run
  // together into the same bytes. Changing the order would change every id.
  Bytes buf;
  buf.reserve(20 + 20 + 32 + data.size() + 16);
  buf.insert(buf.end(), wallet.begin(), wallet.end());
  buf.insert(buf.end(), recipient.begin(), recipient.end());
  const Bytes v = utils::int_to_bytes(value, 32);
  buf.insert(buf.end(), v.begin(), v.end());
  buf.insert(buf.end(), data.begin(), data.end());
  append_u64(buf, static_cast<std::uint64_t>(nonce));
  append_u64(buf, static_cast<std::uint64_t>(protocol::CHAIN_ID));
  return *Hash::from_bytes(sha512(buf));
}

// Signers sign the id followed by the chain id. Since the id already covers wallet, recipient,
// value, data and nonce, changing any of them calls for new signatures.
Bytes MultisigProposal::signing_data() const {
  Bytes out = proposal_id.to_bytes();
  append_u64(out, static_cast<std::uint64_t>(protocol::CHAIN_ID));
  return out;
}

bool MultisigProposal::has_signed(ByteView key) const {
  return std::any_of(signatures.begin(), signatures.end(),
                     [&](const auto& s) { return s.first == key; });
}

std::pair<bool, std::string> MultisigProposal::add_signature(ByteView signer, ByteView signature,
                                                             const MultisigWallet& wallet,
                                                             double now) {
  // Once approved, executed, expired or cancelled, a proposal takes no more signatures.
  if (status != MultisigProposalStatus::PENDING) {
    return {false,
            "Proposal not pending (status=" + std::string(multisig_status_name(status)) + ")"};
  }
  if (is_expired(now)) {
    // This changes the status although the call reports failure, so a caller that counts by status
    // must compare it afterwards even on a false result.
    status = MultisigProposalStatus::EXPIRED;
    return {false, "Proposal expired"};
  }
  // The two lookups come before the costly signature check. Refusing a repeat signer keeps one
  // person from filling the threshold alone.
  if (!wallet.is_signer(signer)) return {false, "Not an authorized signer"};
  if (has_signed(signer)) return {false, "Already signed"};
  if (!KeyPair::verify(signer, signature, signing_data())) return {false, "Invalid signature"};
  // A signer of a valid wallet has 32 bytes and a verified signature 64.
  signatures.emplace_back(*PublicKey::from_bytes(signer), *Signature::from_bytes(signature));
  // Approval happens within the call that brings the last needed signature; a later signer is told
  // that the proposal is not pending.
  if (has_enough_signatures(wallet.threshold())) status = MultisigProposalStatus::APPROVED;
  return {true, ""};
}

json::Object MultisigProposal::to_dict() const {
  json::Object sigs;
  // Keyed by public key, which works because add_signature admits each key once.
  for (const auto& [key, sig] : signatures) sigs.set(key.to_hex(), sig.to_hex());
  return json::Object{{"proposal_id", proposal_id.to_hex()},
                      {"wallet_address", wallet_address.to_hex()},
                      {"proposer", proposer.to_hex()},
                      {"recipient", recipient.to_hex()},
                      {"value", value},
                      {"data", utils::to_hex(data)},
                      {"nonce", nonce},
                      {"created_at", created_at},
                      {"expires_at", expires_at},
                      {"status", multisig_status_name(status)},
                      {"signature_count", static_cast<std::uint64_t>(signatures.size())},
                      {"signatures", std::move(sigs)}};
}

MultisigProposal MultisigProposal::from_dict(const json::Value& v, const utils::Clock& clock) {
  const record::Reader r(v, "MultisigProposal", kStyle);
  MultisigProposal p;
  p.wallet_address = record::fixed_member<Address>(r, "wallet_address");
  p.proposer = record::fixed_member<PublicKey>(r, "proposer");
  p.recipient = record::fixed_member<Address>(r, "recipient");
  p.value = r.bigint("value");
  // compute_id makes the same check, but it is not called when the record carries its own id, so
  // the range has to be enforced here too.
  if (p.value < 0 || p.value > max_value()) {
    throw std::invalid_argument("Invalid value: " + utils::to_string(p.value));
  }
  p.data = r.hex_or_empty("data");
  p.nonce = r.int64_or("nonce", 0, 0);
  p.created_at = r.number_or("created_at", 0.0);
  p.expires_at = r.number_or("expires_at", 0.0);
  // Has to come before the expiry default, which is counted from created_at; with created_at still
  // 0.0 the proposal would look long expired.
  if (p.created_at == 0.0) p.created_at = clock.wall();
  if (p.expires_at == 0.0) p.expires_at = p.created_at + MULTISIG_PROPOSAL_LIFETIME;
  const std::string status = r.text_or("status", "PENDING");
  const auto parsed = multisig_status_from_name(status);
  if (!parsed) throw std::invalid_argument("MultisigProposal: unknown status " + status);
  p.status = *parsed;
  // The signatures member is optional; without it the proposal starts with none.
  if (const json::Value* sigs = r.find("signatures")) {
    if (!sigs->is_object()) r.refuse(record::Fault::kKind, "signatures", json::Kind::Object, sigs);
    // A second reader makes errors name the signatures object and the offending key instead of the
    // outer record.
    const record::Reader s(*sigs, "MultisigProposal.signatures", kStyle);
    for (const auto& [key_hex, sig] : sigs->as_object()) {
      const auto key = PublicKey::from_hex(key_hex, utils::HexPrefix::kNone);
      // refuse() does not return, so key is known to hold a value when it is dereferenced below.
      if (!key) {
        s.refuse(record::Fault::kHex, key_hex, json::Kind::Bytes, &sig);
      }
      p.signatures.emplace_back(*key, record::fixed_member<Signature>(s, key_hex));
    }
  }
  const std::string id = r.text_or("proposal_id", "");
  // Without a stored id, it is computed from the members read above, so this step must follow
  // them.
  p.proposal_id = id.empty() ? compute_id(p.wallet_address, p.recipient, p.value, p.data, p.nonce)
                             : record::fixed_member<Hash>(r, "proposal_id");
  return p;
}

// ---- MultisigManager ----

MultisigManager::MultisigManager(const utils::Clock& clock, MultisigLimits limits)
    : clock_(&clock), limits_(limits) {}

// Mutable lookup for the manager's own use: execute_proposal needs it to advance the nonce. An
// unknown address gives null.
MultisigWallet* MultisigManager::wallet(const Address& address) {
  const auto it = wallet_index_.find(address);
  return it == wallet_index_.end() ? nullptr : &wallets_[it->second];
}

const MultisigWallet* MultisigManager::get_wallet(const Address& address) const {
  const auto it = wallet_index_.find(address);
  return it == wallet_index_.end() ? nullptr : &wallets_[it->second];
}

// Keeps pending_ equal to the number of stored proposals that are PENDING. The old status is
// counted out before the new one is counted in, so setting PENDING on a pending proposal changes
// nothing. Status changes of stored proposals must go through here, or get_stats drifts.
void MultisigManager::set_status(MultisigProposal& p, MultisigProposalStatus status) {
  if (p.status == MultisigProposalStatus::PENDING) --pending_;
  if (status == MultisigProposalStatus::PENDING) ++pending_;
  p.status = status;
}

std::pair<const MultisigWallet*, std::string> MultisigManager::create_wallet(
    std::int64_t threshold, const std::vector<Bytes>& signers) {
  // The new wallet starts at nonce 0, and a creation time of 0.0 means now.
  MultisigWallet w(threshold, signers, 0, 0.0, *clock_);
  if (auto [ok, error] = w.validate(); !ok) return {nullptr, error};
  // Signer order does not affect the address, so the same threshold and keys in another order also
  // count as existing.
  if (wallet_index_.count(w.address()) != 0) return {nullptr, "Wallet already exists"};
  if (wallets_.size() >= limits_.wallets) return {nullptr, "Too many wallets"};
  // The size before the append is the position the wallet is about to take. The map entries are
  // made first because w is moved from afterwards.
  wallet_index_.emplace(w.address(), wallets_.size());
  // Operator [] creates the empty proposal list for this address.
  wallet_proposals_[w.address()];
  const MultisigWallet& stored = wallets_.emplace_back(std::move(w));
  utils::get_logger("crypto.multisig")
      .info("Created " + std::to_string(stored.threshold()) + "-of-" +
            std::to_string(stored.n_signers()) + " multisig wallet: " + stored.address_hex());
  return {&stored, ""};
}

std::pair<const MultisigProposal*, std::string> MultisigManager::create_proposal(
    const Address& wallet_address, ByteView proposer, ByteView recipient,
    const utils::BigInt& value, ByteView data) {
  const MultisigWallet* w = get_wallet(wallet_address);
  if (w == nullptr) return {nullptr, "Wallet not found"};
  // Besides authorising the proposer, this ensures the key length that the PublicKey conversion
  // below depends on.
  if (!w->is_signer(proposer)) return {nullptr, "Proposer is not a signer"};
  // Checked here so that the caller gets an error text; compute_id would throw instead.
  if (value < 0 || value > max_value())
    return {nullptr, "Invalid value: " + utils::to_string(value)};
  // The conversion of recipient below is dereferenced without a test, so the length must be right
  // by then.
  if (recipient.size() != Address::size()) {
    return {nullptr, "Invalid recipient length: " + std::to_string(recipient.size())};
  }
  const double now = clock_->wall();
  MultisigProposal p;
  p.wallet_address = wallet_address;
  p.proposer = *PublicKey::from_bytes(proposer);
  p.recipient = *Address::from_bytes(recipient);
  p.value = value;
  p.data.assign(data.begin(), data.end());
  // Takes the wallet's current nonce without reserving it. Several proposals can share a nonce,
  // and the first one executed makes the others stale.
  p.nonce = w->nonce();
  p.created_at = now;
  p.expires_at = now + MULTISIG_PROPOSAL_LIFETIME;
  p.proposal_id = MultisigProposal::compute_id(p.wallet_address, p.recipient, value, data, p.nonce);

  // The id leaves out proposer and times, so the same request at the same nonce finds the earlier
  // proposal, even when another signer makes it.
  if (const auto it = proposal_index_.find(p.proposal_id); it != proposal_index_.end()) {
    MultisigProposal& held = proposals_[it->second];
    // Passing the expiry time does not change the status by itself, so an overdue proposal is
    // marked here before deciding whether to renew it.
    if (held.status == MultisigProposalStatus::PENDING && held.is_expired(now)) {
      set_status(held, MultisigProposalStatus::EXPIRED);
    }
    // A repeat must not wipe the signatures gathered so far; only a dead proposal is renewed.
    if (held.status != MultisigProposalStatus::EXPIRED) return {&held, ""};
    // Must run before the move. Going from EXPIRED to PENDING raises pending_; after the move held
    // would already be PENDING, and the call would subtract one and add one, leaving the renewed
    // proposal uncounted. The slot and id stay the same, so the indexes need no update.
    set_status(held, MultisigProposalStatus::PENDING);
    held = std::move(p);
    return {&held, ""};
  }
  // Applies to new ids only; a renewal above reuses its slot and works even when the store is
  // full.
  if (proposals_.size() >= limits_.proposals) return {nullptr, "Too many proposals"};
  // Both indexes record the current size, which becomes the proposal's position once it is
  // appended below.
  proposal_index_.emplace(p.proposal_id, proposals_.size());
  wallet_proposals_[wallet_address].push_back(proposals_.size());
  // Counted directly, as a new proposal has no earlier status for set_status to take into account.
  ++pending_;
  return {&proposals_.emplace_back(std::move(p)), ""};
}

std::pair<bool, std::string> MultisigManager::sign_proposal(const Hash& proposal_id,
                                                            ByteView signer, ByteView signature) {
  const auto it = proposal_index_.find(proposal_id);
  if (it == proposal_index_.end()) return {false, "Proposal not found"};
  MultisigProposal& p = proposals_[it->second];
  const MultisigWallet* w = get_wallet(p.wallet_address);
  if (w == nullptr) return {false, "Wallet not found"};
  // add_signature writes the status without touching pending_, so the old value is kept for
  // comparison.
  const MultisigProposalStatus before = p.status;
  auto result = p.add_signature(signer, signature, *w, clock_->wall());
  if (p.status != before) {
    const MultisigProposalStatus after = p.status;
    // Puts the old status back so that set_status sees the real transition. From PENDING to
    // APPROVED it then lowers pending_ by one; without the reset it would see APPROVED on both
    // sides and leave the count too high. The same path covers a proposal found to be expired.
    p.status = before;
    set_status(p, after);
  }
  return result;
}

std::pair<bool, std::string> MultisigManager::execute_proposal(const Hash& proposal_id) {
  const auto it = proposal_index_.find(proposal_id);
  if (it == proposal_index_.end()) return {false, "Proposal not found"};
  MultisigProposal& p = proposals_[it->second];
  MultisigWallet* w = wallet(p.wallet_address);
  if (w == nullptr) return {false, "Wallet not found"};
  if (p.status != MultisigProposalStatus::APPROVED) {
    return {false,
            "Proposal not approved (status=" + std::string(multisig_status_name(p.status)) + ")"};
  }
  // Another approved proposal made at the same nonce must not run after this one.
  if (p.nonce != w->nonce_) {
    return {false, "Invalid nonce: " + std::to_string(p.nonce) + " (expected " +
                       std::to_string(w->nonce_) + ")"};
  }
  // Status and nonce change together after all checks have passed, so a refused call leaves both
  // as they were.
  set_status(p, MultisigProposalStatus::EXECUTED);
  ++w->nonce_;
  return {true, ""};
}

const MultisigProposal* MultisigManager::get_proposal(const Hash& proposal_id) const {
  const auto it = proposal_index_.find(proposal_id);
  return it == proposal_index_.end() ? nullptr : &proposals_[it->second];
}

// Lists proposals in the order they were first created, whatever their status. An unknown wallet
// and one without proposals both give an empty list.
std::vector<const MultisigProposal*> MultisigManager::get_wallet_proposals(
    const Address& wallet_address) const {
  std::vector<const MultisigProposal*> out;
  const auto it = wallet_proposals_.find(wallet_address);
  if (it == wallet_proposals_.end()) return out;
  out.reserve(it->second.size());
  for (std::size_t at : it->second) out.push_back(&proposals_[at]);
  return out;
}

// Marks overdue pending proposals but removes nothing, so stored positions stay valid and expired
// entries still count towards the proposal limit. Approved proposals are left alone.
void MultisigManager::cleanup_expired() {
  const double now = clock_->wall();
  for (MultisigProposal& p : proposals_) {
    if (p.status == MultisigProposalStatus::PENDING && p.is_expired(now)) {
      set_status(p, MultisigProposalStatus::EXPIRED);
    }
  }
}

// total_proposals includes executed and expired ones; pending_proposals comes from the running
// counter, so an overdue proposal is counted until something marks it EXPIRED.
json::Object MultisigManager::get_stats() const {
  return json::Object{{"wallets", static_cast<std::uint64_t>(wallets_.size())},
                      {"total_proposals", static_cast<std::uint64_t>(proposals_.size())},
                      {"pending_proposals", static_cast<std::uint64_t>(pending_)}};
}

}  // namespace tessaron::crypto
