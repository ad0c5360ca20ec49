// Maps keyed by addresses and hashes hold them as fixed-size values, yet a
// restored record whose address or hash has another length keeps working as
// it did when those maps were keyed by byte strings.

#include "consensus/byte_key_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "consensus/attestation_rewards.h"
#include "consensus/finality.h"
#include "consensus/validator.h"
#include "crypto/address_hash.h"
#include "crypto/types.h"
#include "test_helpers.h"
#include "utils/json.h"

namespace tessaron::consensus {
namespace {

namespace json = utils::json;
using testing::coins;
using utils::Bytes;

// Random inserts and erases against a tree: with the real hash, and with
// one that sends every key to the same slot, so probes run over long chains
// of erased and taken slots.
struct OneSlot {
  std::size_t operator()(const crypto::Address&) const noexcept { return 7; }
};

// Applies the same random operations to both maps and compares results at every step. The seed is
// fixed, so a failure repeats. It returns void because the ASSERT macros need that.
template <class Hash>
void expect_like_a_tree(int keys, int steps) {
  FlatMap<crypto::Address, int, Hash> flat;
  std::map<crypto::Address, int> tree;
  std::mt19937_64 rng(17);
  auto key = [&] {
    crypto::Address a;
    // Keys differ in this one byte only, so keys must lie between 1 and 256. The small range makes
    // hits, repeats and erases of present keys frequent.
    a[0] = static_cast<std::uint8_t>(rng() % static_cast<unsigned>(keys));
    return a;
  };
  for (int step = 0; step < steps; ++step) {
    const crypto::Address k = key();
    switch (rng() % 3) {
      case 0: {
        auto [value, fresh] = flat.try_emplace(k);
        EXPECT_EQ(fresh, tree.count(k) == 0);
        // value refers to the slot inside the map, so this assignment also overwrites the entry
        // when the key was already there.
        value = step;
        tree[k] = step;
        break;
      }
      case 1:
        EXPECT_EQ(flat.erase(k), tree.erase(k) == 1);
        break;
      default: {
        const int* got = flat.find(k);
        auto it = tree.find(k);
        // A fatal check, so that a mismatch stops here before it->second could be read from the
        // end iterator.
        ASSERT_EQ(got == nullptr, it == tree.end());
        if (got != nullptr) {
          EXPECT_EQ(*got, it->second);
        }
      }
    }
    ASSERT_EQ(flat.size(), tree.size());
  }
  // Sizes already agree, so finding every tree key with its value proves that the contents are
  // equal.
  for (const auto& [k, v] : tree) EXPECT_EQ(*flat.find(k), v);
}

TEST(FlatMap, AgreesWithATree) {
  expect_like_a_tree<crypto::KeyedAddressHash>(200, 20000);
  // Fewer keys and steps, as with one shared slot each lookup may walk past all the others.
  expect_like_a_tree<OneSlot>(40, 4000);
}

// The four keys repeat one byte and differ only in length, so a map that padded or cut keys to 20
// bytes would merge some of them. Each gets its own number, 1 to 4, to show which entry a lookup
// reached.
TEST(ByteKeyMap, KeysOfEveryLengthAreDistinct) {
  ByteKeyMap<crypto::Address, int, crypto::KeyedAddressHash> m;
  const Bytes fixed(20, 0x11);
  const Bytes shorter(19, 0x11);
  const Bytes longer(21, 0x11);
  const Bytes empty;
  int n = 0;
  for (const Bytes* k : {&fixed, &shorter, &longer, &empty}) {
    auto [value, fresh] = m.try_emplace(*k);
    EXPECT_TRUE(fresh);
    value = ++n;
  }
  EXPECT_FALSE(m.try_emplace(shorter).second);
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(*m.find(fixed), 1);
  EXPECT_EQ(*m.find(shorter), 2);
  EXPECT_EQ(*m.find(longer), 3);
  EXPECT_EQ(*m.find(empty), 4);
  // This key has the usual length but was never inserted, so a miss must give null rather than a
  // neighbour's value.
  EXPECT_EQ(m.find(Bytes(20, 0x12)), nullptr);
  EXPECT_TRUE(m.erase(shorter));
  EXPECT_FALSE(m.erase(shorter));
  EXPECT_FALSE(m.contains(shorter));
  EXPECT_TRUE(m.contains(fixed));
  EXPECT_TRUE(m.erase(fixed));
  // Of the four entries, the 21-byte key and the empty one remain.
  EXPECT_EQ(m.size(), 2u);

  ByteKeySet<crypto::Hash> s;
  EXPECT_TRUE(s.insert(Bytes(64, 1)));
  EXPECT_TRUE(s.insert(Bytes(63, 1)));
  EXPECT_FALSE(s.insert(Bytes(64, 1)));
  EXPECT_FALSE(s.insert(Bytes(63, 1)));
  EXPECT_TRUE(s.contains(Bytes(63, 1)));
  // 65 bytes share their first 64 with a member, yet must not match it.
  EXPECT_FALSE(s.contains(Bytes(65, 1)));
  EXPECT_EQ(s.size(), 2u);
}

// Puts a validator with a 19-byte address and a 33-byte key beside a usual one, and takes it
// through lookup, update, saving and removal.
TEST(ByteKeyMap, ARestoredValidatorOfAnotherLengthIsFoundByItsBytes) {
  Validator odd = testing::validator_record(testing::test_pubkey(1), coins(40));
  odd.address = Bytes(19, 0x42);
  odd.pubkey = Bytes(33, 0x07);
  const Validator usual = testing::validator_record(testing::test_pubkey(2), coins(50));
  ValidatorRegistry reg = testing::restored_registry({odd, usual});

  ASSERT_NE(reg.get(odd.address), nullptr);
  EXPECT_EQ(reg.get(odd.address)->stake, coins(40));
  // Compares pointers, so both indexes must lead to the same record and not to equal copies.
  EXPECT_EQ(reg.get_by_pubkey(odd.pubkey), reg.get(odd.address));
  EXPECT_EQ(reg.get(usual.address)->stake, coins(50));
  EXPECT_EQ(reg.get(Bytes(20, 0x42)), nullptr);  // the same bytes, one longer
  EXPECT_EQ(reg.active_stake(), coins(90));
  reg.record_missed_block(odd.address);
  EXPECT_EQ(reg.get(odd.address)->missed_blocks, 1);
  EXPECT_EQ(ValidatorRegistry::from_dict(reg.to_dict()).to_dict(), reg.to_dict());
  // Removal has to drop the record from both indexes and take its 40 coins off the active stake,
  // leaving 90 - 40 = 50.
  EXPECT_NE(reg.remove(odd.address), nullptr);
  EXPECT_EQ(reg.get(odd.address), nullptr);
  EXPECT_EQ(reg.get_by_pubkey(odd.pubkey), nullptr);
  EXPECT_EQ(reg.active_stake(), coins(50));
}

TEST(ByteKeyMap, RestoredAttestersAndBlocksOfAnotherLengthCountOnce) {
  // Two hex digits make a byte: 40 digits give 20 bytes of 0xaa, and 38 give 19 bytes of 0xbb.
  // Each is listed twice below, so four entries must count as two attesters.
  const std::string a20(40, 'a');
  const std::string a19(38, 'b');
  const BlockFinality b = BlockFinality::from_dict(
      json::from_json(R"({"slot": 3, "block_hash": "01", "proposer": "02", "attestations": [")" +
                      a20 + R"(", ")" + a19 + R"(", ")" + a20 + R"(", ")" + a19 + R"("]})"));
  EXPECT_EQ(b.attestation_count(), 2u);
  EXPECT_TRUE(b.has_attested(Bytes(20, 0xaa)));
  EXPECT_TRUE(b.has_attested(Bytes(19, 0xbb)));
  // A prefix of a recorded address is not a match.
  EXPECT_FALSE(b.has_attested(Bytes(19, 0xaa)));

  AttestationTracker t;
  // The two block hashes differ only in length, 32 bytes against 64, so their attesters and stakes
  // must stay apart.
  const Bytes short_hash(32, 0x01);
  const Bytes hash(64, 0x01);
  EXPECT_TRUE(t.record_attestation(short_hash, Bytes(21, 0x05), coins(1)));
  EXPECT_FALSE(t.record_attestation(short_hash, Bytes(21, 0x05), coins(2)));
  EXPECT_TRUE(t.record_attestation(short_hash, Bytes(20, 0x05), coins(3)));
  EXPECT_TRUE(t.record_attestation(hash, Bytes(21, 0x05), coins(4)));
  // The 21-byte and 20-byte validators count separately; the repeat with 2 coins was refused.
  EXPECT_EQ(t.get_attester_count(short_hash), 2u);
  EXPECT_EQ(t.get_total_attesting_stake(hash), coins(4));
  const json::Value form = t.to_dict();
  EXPECT_EQ(AttestationTracker::from_dict(form).to_dict(), form);
  t.clear_block(short_hash);
  EXPECT_EQ(t.get_attester_count(short_hash), 0u);
  // Clearing the short hash must not touch the block whose hash begins with the same bytes.
  EXPECT_EQ(t.get_attester_count(hash), 1u);
}

}  // namespace
}  // namespace tessaron::consensus
