/*
 * Tests multisignature wallets and the life of their proposals, from creation through signing to
 * execution or expiry. A shared fixture joins a hand-set clock to a manager and offers short steps
 * for creating a wallet, proposing a payment and signing it; the references it returns point at
 * the manager's own records, so tests watch status and nonce change through them. Refusals are
 * checked by their exact text, which also pins the order of the checks. The remaining tests cover
 * the object forms, their defaults and the limits on table size.
 */
#include "crypto/multisig_wallet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "crypto/keys.h"
#include "support/refusals.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::crypto {
namespace {

namespace json = utils::json;
using utils::BigInt;
using utils::Bytes;

constexpr double kT0 = 1750000000.0;

// A 32-byte seed is used directly as the private key, so each seed number always gives the same
// key, address and signature. The literal hex values in this file depend on that.
KeyPair key(std::uint8_t seed) { return KeyPair::from_seed(Bytes(32, seed)); }
Bytes pub(std::uint8_t seed) { return key(seed).public_key_bytes(); }

const BigInt kCoin("1000000000000000000");
const Bytes kRecipient(20, 0x44);

struct Fixture {
  // The clock must be declared before the manager, since members are built in this order and the
  // manager is constructed from it.
  utils::ManualClock clock{kT0};
  MultisigManager manager{clock};

  const MultisigWallet& wallet(std::int64_t threshold = 2) {
    auto [w, error] = manager.create_wallet(threshold, {pub(1), pub(2), pub(3)});
    EXPECT_EQ(error, "");
    return *w;
  }
  const MultisigProposal& propose(const MultisigWallet& w, const BigInt& value = kCoin,
                                  const Bytes& recipient = kRecipient) {
    auto [p, error] = manager.create_proposal(w.address(), pub(1), recipient, value);
    EXPECT_EQ(error, "");
    return *p;
  }
  std::pair<bool, std::string> sign(const MultisigProposal& p, std::uint8_t seed) {
    // Signs the bytes that the manager verifies, signing_data(), not the proposal id alone. The
    // result is handed back unchecked so that tests can also expect refusals.
    return manager.sign_proposal(p.proposal_id, pub(seed), key(seed).sign(p.signing_data()));
  }
};

TEST(MultisigWallet, AddressDependsOnTheThresholdNotTheOrder) {
  std::vector<Bytes> keys = {pub(1), pub(2), pub(3)};
  // next_permutation reaches all six orders only when it starts from the sorted one. It also
  // leaves the keys sorted when it returns false, ready for the checks after the loop.
  std::sort(keys.begin(), keys.end());
  do {
    EXPECT_EQ(MultisigWallet(2, keys).address().to_hex(),
              "8158cee30bc6e7e61508d04d867a9ba3bbab6857");
  } while (std::next_permutation(keys.begin(), keys.end()));
  EXPECT_EQ(MultisigWallet(1, keys).address().to_hex(), "2dfbc97b4786af4f5856a475bb54f3bca15a200c");
  EXPECT_EQ(MultisigWallet(2, keys).address_hex(), "0x8158cee30bc6e7e61508d04d867a9ba3bbab6857");
}

// The checks run in a fixed order: threshold under the minimum, threshold over the signer count,
// too many signers, too few, duplicates, key length. The later rows break two rules at once to
// show it; a threshold of 22 with 21 signers reports the threshold, although 21 is also over the
// limit of 20.
TEST(MultisigWallet, ValidationTextsInOrder) {
  std::vector<Bytes> many;
  // Seeds 10 to 30 give distinct keys, so the duplicate check has no part in these rows.
  for (int i = 0; i < 21; ++i) many.push_back(pub(static_cast<std::uint8_t>(10 + i)));
  const Bytes long_key(33, 0x07);
  struct Case {
    std::int64_t threshold;
    std::vector<Bytes> signers;
    const char* error;
  } cases[] = {
      {0, {pub(1), pub(2)}, "Threshold 0 below minimum 1"},
      {3, {pub(1), pub(2)}, "Threshold 3 exceeds signer count 2"},
      {2, many, "Too many signers: 21 > 20"},
      {1, {pub(1)}, "Multisig requires at least 2 signers"},
      {2, {pub(1), pub(1)}, "Duplicate signers detected"},
      {2, {pub(1), long_key}, "Invalid signer key length: 33"},
      // The first failure wins.
      {-1, {pub(1)}, "Threshold -1 below minimum 1"},
      {22, many, "Threshold 22 exceeds signer count 21"},
      {1, {long_key}, "Multisig requires at least 2 signers"},
      {2, {long_key, long_key}, "Duplicate signers detected"},
      {2, {pub(1), Bytes(31, 1), long_key}, "Invalid signer key length: 31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    utils::ManualClock clock;
    MultisigManager manager(clock);
    const auto [w, error] = manager.create_wallet(c.threshold, c.signers);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(error, c.error);
    // A wallet can be constructed from invalid input; the fault shows up only when validate() is
    // called. The manager must report the same text and hand out no wallet.
    EXPECT_EQ(MultisigWallet(c.threshold, c.signers).validate(),
              (std::pair<bool, std::string>{false, c.error}));
  }
}

TEST(MultisigWallet, CreatedOnceAndFound) {
  Fixture f;
  const MultisigWallet& w = f.wallet();
  EXPECT_EQ(w.created_at(), kT0);
  // Lookup returns the same object that creation returned, not an equal copy.
  EXPECT_EQ(f.manager.get_wallet(w.address()), &w);
  // The same threshold and signer set in another order is the same wallet.
  const auto [again, error] = f.manager.create_wallet(2, {pub(3), pub(1), pub(2)});
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(error, "Wallet already exists");
  EXPECT_EQ(f.manager.get_stats().at("wallets"), json::Value(1));
}

TEST(MultisigWallet, ObjectFormRoundTrips) {
  utils::ManualClock clock(kT0);
  const MultisigWallet w(2, {pub(2), pub(1)}, 4, kT0 - 5, clock);
  const json::Object form = w.to_dict();
  // The signers keep the order they were given in, key 2 before key 1, even though the address
  // does not depend on it. created_at is kT0 - 5 and keeps its .0, so it reads back as a
  // floating-point number.
  EXPECT_EQ(json::to_json_compact(form),
            "{\"threshold\":2,\"signers\":[\"" + utils::to_hex(pub(2)) + "\",\"" +
                utils::to_hex(pub(1)) + "\"],\"n_signers\":2,\"address\":\"" +
                w.address().to_hex() + "\",\"nonce\":4,\"created_at\":1749999995.0}");
  EXPECT_EQ(MultisigWallet::from_dict(form, clock).to_dict(), form);
  // Only the threshold and signers are required: without the other fields the nonce starts at 0
  // and the creation time comes from the clock.
  const MultisigWallet sparse = MultisigWallet::from_dict(
      json::Object{{"threshold", 2},
                   {"signers", json::Array{utils::to_hex(pub(1)), utils::to_hex(pub(2))}}},
      clock);
  EXPECT_EQ(sparse.nonce(), 0);
  EXPECT_EQ(sparse.created_at(), kT0);
  // Covers a missing threshold, missing signers, signers that are not an array, text that is not
  // hex, a signer that is a number, a threshold written as 2.0 and a document that is not an
  // object.
  for (const json::Value& bad : {
           json::Value(json::Object{{"signers", json::Array{}}}),
           json::Value(json::Object{{"threshold", 2}}),
           json::Value(json::Object{{"threshold", 2}, {"signers", "ab"}}),
           json::Value(json::Object{{"threshold", 2}, {"signers", json::Array{"zz"}}}),
           json::Value(json::Object{{"threshold", 2}, {"signers", json::Array{7}}}),
           json::Value(json::Object{{"threshold", 2.0}, {"signers", json::Array{}}}),
           json::Value(json::Array{}),
       }) {
    EXPECT_THROW(MultisigWallet::from_dict(bad, clock), std::invalid_argument)
        << json::to_json(bad);
  }
}

TEST(MultisigProposal, IdentifierSignedBytesAndSignature) {
  Fixture f;
  const MultisigWallet& w = f.wallet();
  const MultisigProposal& p = f.propose(w);
  EXPECT_EQ(p.proposal_id.to_hex().substr(0, 32), "0d609a4c4635b0d429a24d570f0d011e");
  const Bytes signed_bytes = p.signing_data();
  ASSERT_EQ(signed_bytes.size(), 72u);
  // Skipping 128 hex digits passes the first 64 bytes, so this compares the last 8 of the 72.
  EXPECT_EQ(utils::to_hex(signed_bytes).substr(128), "0000000000066a44");
  // Ed25519 signatures are deterministic, so the first 8 bytes can be pinned as a literal.
  EXPECT_EQ(utils::to_hex(key(1).sign(signed_bytes)).substr(0, 16), "3e47ee5ee2dd7369");
  EXPECT_EQ(p.nonce, 0);
  EXPECT_EQ(p.created_at, kT0);
  EXPECT_EQ(p.expires_at, kT0 + 86400);
  EXPECT_EQ(p.status, MultisigProposalStatus::PENDING);
  EXPECT_EQ(p.signature_count(), 0u);
  // The id is computed from wallet, recipient, value, data and nonce. Proposer and times are not
  // among the inputs, which is why a repeat by another signer finds the same proposal.
  EXPECT_EQ(
      MultisigProposal::compute_id(w.address(), *Address::from_bytes(kRecipient), kCoin, {}, 0),
      p.proposal_id);
}

// With a threshold of 2, the first signature leaves the proposal PENDING and the second approves
// it, after which a third is refused. Execution raises the wallet nonce from 0 to 1, and a second
// attempt fails on the status without touching the nonce.
TEST(MultisigProposal, ApprovalAtTheThresholdThenExecutionOnce) {
  Fixture f;
  const MultisigWallet& w = f.wallet();
  const MultisigProposal& p = f.propose(w);
  EXPECT_EQ(f.sign(p, 1), (std::pair<bool, std::string>{true, ""}));
  EXPECT_EQ(p.status, MultisigProposalStatus::PENDING);
  EXPECT_EQ(f.manager.execute_proposal(p.proposal_id),
            (std::pair<bool, std::string>{false, "Proposal not approved (status=PENDING)"}));
  EXPECT_EQ(f.sign(p, 3), (std::pair<bool, std::string>{true, ""}));
  EXPECT_EQ(p.status, MultisigProposalStatus::APPROVED);
  EXPECT_EQ(f.sign(p, 2),
            (std::pair<bool, std::string>{false, "Proposal not pending (status=APPROVED)"}));
  EXPECT_EQ(f.manager.get_stats().at("pending_proposals"), json::Value(0));
  EXPECT_EQ(f.manager.execute_proposal(p.proposal_id), (std::pair<bool, std::string>{true, ""}));
  EXPECT_EQ(p.status, MultisigProposalStatus::EXECUTED);
  EXPECT_EQ(w.nonce(), 1);
  EXPECT_EQ(f.manager.execute_proposal(p.proposal_id),
            (std::pair<bool, std::string>{false, "Proposal not approved (status=EXECUTED)"}));
  EXPECT_EQ(w.nonce(), 1);
  // The next proposal of the same payment is made at the new nonce: another id.
  const MultisigProposal& next = f.propose(w);
  // The payment is identical, but the nonce is part of the id, so the executed proposal is not
  // found again.
  EXPECT_NE(next.proposal_id, p.proposal_id);
  EXPECT_EQ(next.nonce, 1);
}

TEST(MultisigProposal, SigningRefusalsInOrder) {
  Fixture f;
  const MultisigWallet& w = f.wallet();
  const MultisigProposal& p = f.propose(w);
  // A real signature by an authorized key, but over the id instead of signing_data(), so it must
  // be refused.
  const Bytes id_only = key(2).sign(p.proposal_id.view());
  const Bytes outsider = pub(9);
  struct Case {
    Bytes signer;
    Bytes signature;
    const char* error;
  } cases[] = {
      {outsider, key(9).sign(p.signing_data()), "Not an authorized signer"},
      {pub(2), id_only, "Invalid signature"},
      {pub(2), key(3).sign(p.signing_data()), "Invalid signature"},
      {pub(2), Bytes(63, 0), "Invalid signature"},
      {Bytes(31, 0), Bytes(64, 0), "Not an authorized signer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(f.manager.sign_proposal(p.proposal_id, c.signer, c.signature),
              (std::pair<bool, std::string>{false, c.error}));
  }
  // The refused attempts left no trace: signer 2 can still sign, and the count is 1 after a
  // repeat.
  EXPECT_EQ(f.sign(p, 2).first, true);
  EXPECT_EQ(f.sign(p, 2), (std::pair<bool, std::string>{false, "Already signed"}));
  EXPECT_EQ(p.signature_count(), 1u);
  Hash unknown;
  EXPECT_EQ(f.manager.sign_proposal(unknown, pub(1), Bytes(64, 0)),
            (std::pair<bool, std::string>{false, "Proposal not found"}));
  EXPECT_EQ(f.manager.execute_proposal(unknown),
            (std::pair<bool, std::string>{false, "Proposal not found"}));
}

TEST(MultisigProposal, ExpiresStrictlyAfterItsLifetime) {
  Fixture f;
  const MultisigWallet& w = f.wallet();
  const MultisigProposal& p = f.propose(w);
  // The last moment still counts: signing works at exactly kT0 + 86400 and fails a millisecond
  // later.
  f.clock.set_wall(kT0 + 86400);
  EXPECT_EQ(f.sign(p, 1), (std::pair<bool, std::string>{true, ""}));
  f.clock.set_wall(kT0 + 86400.001);
  EXPECT_EQ(f.sign(p, 2), (std::pair<bool, std::string>{false, "Proposal expired"}));
  // The refused signature itself marks the proposal as EXPIRED, without any sweep. The next signer
  // is therefore turned away by the status check, with a different text.
  EXPECT_EQ(p.status, MultisigProposalStatus::EXPIRED);
  EXPECT_EQ(f.sign(p, 3),
            (std::pair<bool, std::string>{false, "Proposal not pending (status=EXPIRED)"}));
  EXPECT_EQ(f.manager.get_stats().at("pending_proposals"), json::Value(0));
}

TEST(MultisigProposal, SweepExpiresOnlyPendingProposals) {
  Fixture f;
  const MultisigWallet& w = f.wallet();
  // The values 1 and 2 give the two proposals different ids at the same nonce; with equal values
  // the second call would return the first proposal.
  const MultisigProposal& approved = f.propose(w, 1);
  f.sign(approved, 1);
  f.sign(approved, 2);
  const MultisigProposal& pending = f.propose(w, 2);
  f.clock.set_wall(kT0 + 86400);
  f.manager.cleanup_expired();
  // The sweep uses the same boundary as signing, so a proposal at exactly its expiry time stays
  // PENDING.
  EXPECT_EQ(pending.status, MultisigProposalStatus::PENDING);
  f.clock.set_wall(kT0 + 90000);
  f.manager.cleanup_expired();
  EXPECT_EQ(pending.status, MultisigProposalStatus::EXPIRED);
  // Approval ends the effect of the lifetime: 90000 seconds on, the approved proposal is also past
  // its expiry time but the sweep leaves it alone.
  EXPECT_EQ(approved.status, MultisigProposalStatus::APPROVED);
  EXPECT_EQ(json::to_json(f.manager.get_stats()),
            "{\"pending_proposals\": 0, \"total_proposals\": 2, \"wallets\": 1}");
  // Execution does not test expiry.
  EXPECT_TRUE(f.manager.execute_proposal(approved.proposal_id).first);
}

TEST(MultisigProposal, SecondApprovedProposalAtTheSameNonceIsRefused) {
  Fixture f;
  const MultisigWallet& w = f.wallet();
  // Both proposals are made at nonce 0 and may both gather enough signatures. Executing one moves
  // the wallet to nonce 1, which shuts out the other.
  const MultisigProposal& a = f.propose(w, kCoin, Bytes(20, 0x44));
  const MultisigProposal& b = f.propose(w, kCoin, Bytes(20, 0x45));
  for (const MultisigProposal* p : {&a, &b}) {
    f.sign(*p, 1);
    f.sign(*p, 2);
    ASSERT_EQ(p->status, MultisigProposalStatus::APPROVED);
  }
  EXPECT_TRUE(f.manager.execute_proposal(a.proposal_id).first);
  EXPECT_EQ(f.manager.execute_proposal(b.proposal_id),
            (std::pair<bool, std::string>{false, "Invalid nonce: 0 (expected 1)"}));
  // The refused proposal keeps its APPROVED status and the nonce does not move, so the failed
  // execution changes nothing.
  EXPECT_EQ(b.status, MultisigProposalStatus::APPROVED);
  EXPECT_EQ(w.nonce(), 1);
}

TEST(MultisigProposal, RepeatKeepsTheHeldProposalAndRenewsOnlyAnExpiredOne) {
  Fixture f;
  const MultisigWallet& w = f.wallet();
  const MultisigProposal& p = f.propose(w);
  f.sign(p, 1);
  f.sign(p, 2);
  // Any signer repeating the payment gets the approved proposal back, signatures intact.
  const auto [again, error] = f.manager.create_proposal(w.address(), pub(3), kRecipient, kCoin);
  EXPECT_EQ(error, "");
  // The same pointer comes back, and the first proposer stays recorded although signer 3 made the
  // repeat.
  EXPECT_EQ(again, &p);
  EXPECT_EQ(p.status, MultisigProposalStatus::APPROVED);
  EXPECT_EQ(p.signature_count(), 2u);
  EXPECT_EQ(p.proposer, *PublicKey::from_bytes(pub(1)));

  const MultisigProposal& q = f.propose(w, 5);
  f.sign(q, 1);
  // No signing or sweep has run since the lifetime ended, so q is still marked PENDING here.
  // create_proposal must notice the lapse by itself.
  f.clock.set_wall(kT0 + 86401);  // q lapses unmarked
  const auto [renewed, error2] = f.manager.create_proposal(w.address(), pub(2), kRecipient, 5);
  EXPECT_EQ(error2, "");
  // Renewal reuses the record in place, so the reference q stays valid. The old signature is
  // dropped, signer 2 becomes the proposer and the lifetime restarts: 86401 + 86400 = 2 * 86400 +
  // 1 seconds after kT0.
  EXPECT_EQ(renewed, &q);
  EXPECT_EQ(q.status, MultisigProposalStatus::PENDING);
  EXPECT_EQ(q.signature_count(), 0u);
  EXPECT_EQ(q.created_at, kT0 + 86401);
  EXPECT_EQ(q.expires_at, kT0 + 2 * 86400 + 1);
  EXPECT_EQ(q.proposer, *PublicKey::from_bytes(pub(2)));
  EXPECT_EQ(f.manager.get_wallet_proposals(w.address()),
            (std::vector<const MultisigProposal*>{&p, &q}));
  // p is past its expiry time too, but remains approved and is not counted as pending; the total
  // stays at 2 because renewal adds no record.
  EXPECT_EQ(json::to_json(f.manager.get_stats()),
            "{\"pending_proposals\": 1, \"total_proposals\": 2, \"wallets\": 1}");
}

// Each row breaks a single rule. A value must be at least 0 and fit in 256 bits, so 2^256 is
// refused and 2^256 - 1 is accepted below, and a recipient must have the length of an address.
TEST(MultisigProposal, CreationRefusals) {
  Fixture f;
  const MultisigWallet& w = f.wallet();
  const BigInt two256 = BigInt(1) << 256;
  struct Case {
    Address wallet;
    Bytes proposer;
    Bytes recipient;
    BigInt value;
    std::string error;
  } cases[] = {
      {Address{}, pub(1), kRecipient, 1, "Wallet not found"},
      {w.address(), pub(9), kRecipient, 1, "Proposer is not a signer"},
      {w.address(), pub(1), kRecipient, -1, "Invalid value: -1"},
      {w.address(), pub(1), kRecipient, two256, "Invalid value: " + utils::to_string(two256)},
      {w.address(), pub(1), Bytes(32, 0x44), 1, "Invalid recipient length: 32"},
      {w.address(), pub(1), Bytes{}, 1, "Invalid recipient length: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto [p, error] = f.manager.create_proposal(c.wallet, c.proposer, c.recipient, c.value);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(error, c.error);
  }
  // The largest value is taken.
  EXPECT_NE(f.manager.create_proposal(w.address(), pub(1), kRecipient, two256 - 1).first, nullptr);
  // An unknown wallet gives an empty list, not an error.
  EXPECT_TRUE(f.manager.get_wallet_proposals(Address{}).empty());
}

TEST(MultisigProposal, ObjectFormRoundTrips) {
  Fixture f;
  const MultisigWallet& w = f.wallet();
  auto [p, error] =
      f.manager.create_proposal(w.address(), pub(2), kRecipient, kCoin, Bytes{0xde, 0xad});
  f.sign(*p, 3);
  const json::Object form = p->to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : form) keys.push_back(k);
  // The order of the keys is part of the form, so the comparison is with a sequence, not a set.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"proposal_id", "wallet_address", "proposer", "recipient",
                                      "value", "data", "nonce", "created_at", "expires_at",
                                      "status", "signature_count", "signatures"}));
  EXPECT_EQ(form.at("data"), json::Value("dead"));
  EXPECT_EQ(form.at("value"), json::Value(kCoin));
  EXPECT_EQ(form.at("status"), json::Value("PENDING"));
  // Signatures are held as an object keyed by the signer's hex key. The proposer does not sign by
  // proposing: signer 2 proposed and the single entry is from signer 3.
  EXPECT_EQ(form.at("signatures").as_object().size(), 1u);
  EXPECT_EQ(MultisigProposal::from_dict(form, f.clock).to_dict(), form);

  // Defaults: the id computed, times from now, PENDING, no signatures.
  json::Object sparse{{"wallet_address", w.address().to_hex()},
                      {"proposer", utils::to_hex(pub(1))},
                      {"recipient", utils::to_hex(kRecipient)},
                      {"value", kCoin}};
  const MultisigProposal read = MultisigProposal::from_dict(sparse, f.clock);
  // The same id as in the identifier test, because wallet, recipient, value, empty data and nonce
  // 0 are the same.
  EXPECT_EQ(read.proposal_id.to_hex().substr(0, 32), "0d609a4c4635b0d429a24d570f0d011e");
  EXPECT_EQ(read.expires_at, kT0 + 86400);
  EXPECT_EQ(read.status, MultisigProposalStatus::PENDING);

  // Copies the valid sparse document and changes or adds one field, so a refusal can be traced to
  // that field.
  const auto with = [&](const char* key, json::Value v) {
    json::Object o = sparse;
    o.set(key, std::move(v));
    return json::Value(std::move(o));
  };
  // The rows cover values out of range or given as text, hex of the wrong length, an unknown
  // status, a negative nonce, and signatures that are an array, have a bad key or are too short.
  // The last is not an object at all.
  for (const json::Value& bad : {
           with("value", -1),
           with("value", json::Value(BigInt(1) << 256)),
           with("value", "1"),
           with("recipient", "44"),
           with("proposer", utils::to_hex(Bytes(33, 1))),
           with("status", "DONE"),
           with("nonce", -1),
           with("signatures", json::Array{}),
           with("signatures", json::Object{{"zz", utils::to_hex(Bytes(64, 0))}}),
           with("signatures", json::Object{{utils::to_hex(pub(1)), "00"}}),
           with("proposal_id", "00"),
           json::Value("proposal"),
       }) {
    EXPECT_THROW(MultisigProposal::from_dict(bad, f.clock), std::invalid_argument)
        << json::to_json(bad);
  }
}

TEST(MultisigManager, TablesAreBounded) {
  utils::ManualClock clock(kT0);
  // Room for one wallet and two proposals.
  MultisigManager manager(clock, MultisigLimits{1, 2});
  const auto [w, error] = manager.create_wallet(2, {pub(1), pub(2)});
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(manager.create_wallet(2, {pub(1), pub(3)}).second, "Too many wallets");
  EXPECT_NE(manager.create_proposal(w->address(), pub(1), kRecipient, 1).first, nullptr);
  EXPECT_NE(manager.create_proposal(w->address(), pub(1), kRecipient, 2).first, nullptr);
  EXPECT_EQ(manager.create_proposal(w->address(), pub(1), kRecipient, 3).second,
            "Too many proposals");
  // A held proposal is still answered.
  EXPECT_NE(manager.create_proposal(w->address(), pub(1), kRecipient, 2).first, nullptr);
}

TEST(MultisigRecords, TimesBeyondTheDoubleRange) {
  utils::ManualClock clock(kT0);
  const json::Object wallet{{"threshold", 2},
                            {"signers", json::Array{utils::to_hex(pub(1)), utils::to_hex(pub(2))}}};
  const MultisigWallet w = MultisigWallet::from_dict(wallet, clock);
  const json::Object proposal{{"wallet_address", w.address().to_hex()},
                              {"proposer", utils::to_hex(pub(1))},
                              {"recipient", utils::to_hex(kRecipient)},
                              {"value", kCoin}};
  // Each reader pairs a valid document with the time field to overwrite and the call that parses
  // it. base points at the documents above, which must outlive the table.
  const struct {
    const json::Object* base;
    const char* key;
    std::function<void(const json::Value&)> read;
  } readers[] = {
      {&wallet, "created_at", [&](const json::Value& v) { MultisigWallet::from_dict(v, clock); }},
      {&proposal, "created_at",
       [&](const json::Value& v) { MultisigProposal::from_dict(v, clock); }},
      {&proposal, "expires_at",
       [&](const json::Value& v) { MultisigProposal::from_dict(v, clock); }},
  };
  for (const auto& r : readers) {
    // The untouched document must read without error first; otherwise a refusal below could come
    // from something other than the replaced time.
    ASSERT_EQ(test_support::outcome([&] { r.read(json::Value(*r.base)); }), "ok") << r.key;
    for (const std::string& n : test_support::numbers_beyond_double()) {
      json::Object doc = *r.base;
      // The number is parsed outside outcome(), so the JSON parser must accept it; only what the
      // record reader does with it is judged.
      doc.set(r.key, json::from_json(n));
      const std::string got = test_support::outcome([&] { r.read(json::Value(doc)); });
      EXPECT_TRUE(test_support::beyond_double_handled(n, got))
          << r.key << " = " << n.substr(0, 12) << ": " << got;
    }
  }
}

}  // namespace
}  // namespace tessaron::crypto
