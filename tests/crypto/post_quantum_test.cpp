/*
 * Tests ML-DSA-44 key pairs, their verifier and the manager that ties an ML-DSA key to an address.
 * A lazily built Signer supplies one Ed25519 and one ML-DSA key pair, since generating the latter
 * is slow. The manager tests build their own PostQuantumManager, so registrations and counters
 * start at zero. A dual signature passes when both halves verify for the message and the ML-DSA
 * key it carries is the one registered for the signer's address, so a test must register before it
 * verifies.
 */
#include "crypto/post_quantum.h"

#include <gtest/gtest.h>

#include "crypto/address.h"
#include "crypto/keys.h"
#include "crypto/mldsa.h"

namespace tessaron::crypto {
namespace {

using utils::Bytes;
using utils::ByteView;

// One set of keys for the whole suite; ML-DSA key generation is the slow part.
struct Signer {
  // The fixed seed gives the same Ed25519 key and address on each run, while the ML-DSA pair below
  // is new each time, so no test may compare against fixed ML-DSA bytes.
  KeyPair ed = KeyPair::from_seed(Bytes(32, 0x42));
  PQKeyPair pq = PQKeyPair::generate();
  Address address = ed.address();

  // Both halves sign the same bytes, and the ML-DSA public key travels with them so that the
  // manager can compare it with the registered one.
  DualSignature dual_sign(ByteView msg) const {
    return DualSignature{ed.sign(msg), pq.sign(msg), pq.public_key};
  }
};

// The function-local static is built at the first call and then shared. It is const, so one test
// cannot change the keys another relies on.
const Signer& signer() {
  static const Signer s;
  return s;
}

const Bytes kMsg = utils::to_bytes("stake 1000 TESS");

TEST(PostQuantum, KeyPairSignsAndVerifies) {
  const PQKeyPair& kp = signer().pq;
  EXPECT_EQ(kp.public_key.size(), PQ_PUBLIC_KEY_SIZE);
  EXPECT_EQ(kp.secret_key.size(), PQ_SECRET_KEY_SIZE);
  EXPECT_EQ(kp.algorithm, "ML-DSA-44");
  const Bytes sig = kp.sign(kMsg);
  EXPECT_EQ(sig.size(), PQ_SIGNATURE_SIZE);
  EXPECT_TRUE(PQVerifier::verify(kp.public_key, sig, kMsg));
  // One changed digit, 1000 to 1001, must break a signature that was valid just above.
  EXPECT_FALSE(PQVerifier::verify(kp.public_key, sig, utils::to_bytes("stake 1001 TESS")));
}

TEST(PostQuantum, VerifierChecksLengthsFirst) {
  const PQKeyPair& kp = signer().pq;
  const Bytes sig = kp.sign(kMsg);
  // One byte short of the 2420-byte signature; the key case below is likewise one short of 1312.
  EXPECT_FALSE(PQVerifier::verify(kp.public_key, ByteView(sig).first(2419), kMsg));
  Bytes longer = sig;
  // The added byte leaves the first 2420 bytes valid, so this fails if the verifier ignores
  // trailing data.
  longer.push_back(0);
  EXPECT_FALSE(PQVerifier::verify(kp.public_key, longer, kMsg));
  EXPECT_FALSE(PQVerifier::verify(ByteView(kp.public_key).first(1311), sig, kMsg));
  EXPECT_FALSE(PQVerifier::verify({}, {}, kMsg));
}

TEST(PostQuantum, KeyPairObjectFormHidesSecret) {
  const PQKeyPair& kp = signer().pq;
  const utils::json::Object d = kp.to_dict();
  ASSERT_EQ(d.size(), 3u);
  const std::string shown = d.at("public_key_hex").as_string();
  // 32 key bytes give 64 hex digits, and the three dots make 67.
  EXPECT_EQ(shown.size(), 67u);
  EXPECT_EQ(shown, utils::to_hex(ByteView(kp.public_key).first(32)) + "...");
  EXPECT_EQ(d.at("algorithm").as_string(), "ML-DSA-44");
  EXPECT_EQ(d.at("public_key_size").as_uint64(), 1312u);
}

TEST(PostQuantum, RegistrationChecksKeyLength) {
  PostQuantumManager m;
  const Address addr = signer().address;
  EXPECT_FALSE(m.register_pq_key(addr, Bytes(1311, 1)));
  EXPECT_FALSE(m.register_pq_key(addr, Bytes(1313, 1)));
  EXPECT_FALSE(m.has_pq_key(addr));
  EXPECT_FALSE(m.get_pq_key(addr).has_value());
  EXPECT_TRUE(m.register_pq_key(addr, Bytes(1312, 1)));
  EXPECT_TRUE(m.has_pq_key(addr));
  // A second registration replaces the first key, so the count below stays at 1.
  EXPECT_TRUE(m.register_pq_key(addr, Bytes(1312, 2)));
  EXPECT_EQ(m.get_pq_key(addr), Bytes(1312, 2));
  EXPECT_EQ(m.get_stats().at("registered_pq_keys").as_uint64(), 1u);
}

TEST(PostQuantum, DualSignatureAcceptedAndCounted) {
  const Signer& s = signer();
  PostQuantumManager m;
  ASSERT_TRUE(m.register_pq_key(s.address, s.pq.public_key));
  const DualSignature dual = s.dual_sign(kMsg);
  EXPECT_TRUE(dual.is_quantum_safe());
  EXPECT_TRUE(m.verify_dual_signature(dual, kMsg, s.ed.public_key_bytes()));
  // The same signature is verified again and counted again: the total follows successful checks,
  // not distinct signatures.
  EXPECT_TRUE(m.verify_dual_signature(dual, kMsg, s.ed.public_key_bytes()));
  EXPECT_EQ(m.get_stats().at("total_pq_signatures").as_uint64(), 2u);
}

TEST(PostQuantum, DualSignatureRefusals) {
  const Signer& s = signer();
  PostQuantumManager m;
  const DualSignature good = s.dual_sign(kMsg);
  // No key registered for the address.
  EXPECT_FALSE(m.verify_dual_signature(good, kMsg, s.ed.public_key_bytes()));
  ASSERT_TRUE(m.register_pq_key(s.address, s.pq.public_key));

  DualSignature wrong_ed = good;
  // A genuine signature by the right key, but over another message.
  wrong_ed.ed25519_signature = s.ed.sign(utils::to_bytes("other"));

  // Both halves valid under the keys it carries, but not the registered key.
  const PQKeyPair other = PQKeyPair::generate();
  DualSignature other_pq{s.ed.sign(kMsg), other.sign(kMsg), other.public_key};

  DualSignature no_pq = good;
  no_pq.pq_signature.clear();

  DualSignature bad_pq = good;
  // A single flipped bit keeps the length at 2420, so a length check cannot be what refuses this
  // case.
  bad_pq.pq_signature[10] ^= 1;

  struct Case {
    const char* name;
    // Cases refer to the signatures instead of copying them, so those locals must outlive the
    // array.
    const DualSignature& sig;
    ByteView msg;
    ByteView ed_key;
  };
  const KeyPair stranger = KeyPair::from_seed(Bytes(32, 0x43));
  const Case cases[] = {
      {"wrong Ed25519 half", wrong_ed, kMsg, s.ed.public_key_bytes()},
      {"unregistered ML-DSA key", other_pq, kMsg, s.ed.public_key_bytes()},
      {"missing ML-DSA half", no_pq, kMsg, s.ed.public_key_bytes()},
      {"tampered ML-DSA half", bad_pq, kMsg, s.ed.public_key_bytes()},
      {"other message", good, utils::as_view("stake 1 TESS"), s.ed.public_key_bytes()},
      {"other signer", good, kMsg, stranger.public_key_bytes()},
      {"short Ed25519 key", good, kMsg, ByteView(s.ed.public_key_bytes()).first(31)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(m.verify_dual_signature(c.sig, c.msg, c.ed_key)) << c.name;
  }
  EXPECT_FALSE(no_pq.is_quantum_safe());
  // The seven refusals must leave the counter untouched; the good signature then takes it from 0
  // to 1, which also shows that the registration itself was in order.
  EXPECT_EQ(m.get_stats().at("total_pq_signatures").as_uint64(), 0u);
  EXPECT_TRUE(m.verify_dual_signature(good, kMsg, s.ed.public_key_bytes()));
  EXPECT_EQ(m.get_stats().at("total_pq_signatures").as_uint64(), 1u);
}

TEST(PostQuantum, ObjectForms) {
  const DualSignature dual = signer().dual_sign(kMsg);
  const utils::json::Object d = dual.to_dict();
  EXPECT_EQ(d.at("ed25519_sig_size").as_uint64(), 64u);
  EXPECT_EQ(d.at("pq_sig_size").as_uint64(), 2420u);
  EXPECT_TRUE(d.at("is_quantum_safe").as_bool());
  EXPECT_EQ(d.at("pq_algorithm").as_string(), "ML-DSA-44");

  PostQuantumManager m;
  // Comparing the whole text pins the key order and spacing as well as the values.
  EXPECT_EQ(utils::json::to_json(m.get_stats()),
            R"({"algorithm": "ML-DSA-44", "key_sizes": {"public_key": 1312, "secret_key": 2560, )"
            R"("signature": 2420}, "registered_pq_keys": 0, "total_pq_signatures": 0})");
}

TEST(PostQuantum, MovedFromKeyPairHoldsNoSecret) {
  PQKeyPair a = PQKeyPair::generate();
  // Copied before the move, because the move may take the public key out of a.
  const Bytes pk = a.public_key;
  PQKeyPair b = std::move(a);
  // The move has to empty the source, leaving b as the holder of the secret.
  EXPECT_TRUE(a.secret_key.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.public_key, pk);
  EXPECT_TRUE(PQVerifier::verify(pk, b.sign(kMsg), kMsg));
}

}  // namespace
}  // namespace tessaron::crypto
