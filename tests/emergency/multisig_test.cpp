/*
 * Tests the three-of-five approval of emergency actions. Five keys are registered, one of them
 * proposes an action, others co-sign it, and it becomes executable once three signatures of
 * registered keys are present and its timelock has passed. Proposals are signed over a message
 * without an id and co-signatures over one with it, so one cannot stand in for the other.
 * Execution and cancellation are final, and a used proposal signature stays used. The first tests
 * fix the exact signed text; the later ones cover keys, time, replay, limits and storage.
 */
#include "emergency/multisig.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "fixture.h"
#include "utils/bytes.h"
#include "utils/json.h"

namespace tessaron::emergency {
namespace {

using testing::CommitteeTest;
using testing::counting_random;
using testing::LogCapture;
using testing::MemoryStore;
using utils::json::Object;
using utils::json::Value;

std::string text(const utils::Bytes& b) { return utils::to_string(b); }

TEST(SigningMessage, ProposerFormHasNoId) {
  // The message is id, action number and the hex SHA-256 of the parameters' JSON text, joined by
  // colons. An empty id leaves a leading colon, and empty parameters are still hashed.
  EXPECT_EQ(text(MultiSigManager::get_signing_message("", MultiSigAction::PAUSE_NETWORK, {})),
            ":6:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(SigningMessage, ParamsHashedSortedAndCompact) {
  const Object shuffled{{"b", 1}, {"a", "x"}};
  const Object sorted{{"a", "x"}, {"b", 1}};
  const std::string want = "id:1:cdab067e9f3beb32d1252cfd63e492592fecbf591b0d08cadb24bb17f3864246";
  // Cutting the five characters "id:1:" leaves the hash, which is checked against the compact,
  // sorted JSON text. Signers who list the parameters in another order therefore sign the same
  // message.
  EXPECT_EQ(utils::to_hex(crypto::sha256(utils::as_view(R"({"a":"x","b":1})"))), want.substr(5));
  EXPECT_EQ(
      text(MultiSigManager::get_signing_message("id", MultiSigAction::EMERGENCY_HALT, shuffled)),
      want);
  EXPECT_EQ(MultiSigManager::get_signing_message("id", MultiSigAction::EMERGENCY_HALT, sorted),
            MultiSigManager::get_signing_message("id", MultiSigAction::EMERGENCY_HALT, shuffled));
}

TEST(SigningMessage, NumberKindsAndNestingMatter) {
  const auto msg = [](const Object& p) {
    return text(MultiSigManager::get_signing_message("", MultiSigAction::ROLLBACK, p));
  };
  // 1.0 and 1 have different JSON texts and so different hashes; an approval of one does not cover
  // the other.
  EXPECT_NE(msg({{"h", 1.0}}), msg({{"h", 1}}));
  // Nested objects are sorted too; text escapes are the canonical ones.
  const std::string nested = R"({"o":{"a":[1,2.5,null,true],"z":"\u00e9\n"}})";
  EXPECT_EQ(
      msg({{"o", Object{{"z", "\xc3\xa9\n"}, {"a", utils::json::Array{1, 2.5, nullptr, true}}}}}),
      ":3:" + utils::to_hex(crypto::sha256(utils::as_view(nested))));
}

TEST(SigningMessage, ByteStringsAreAnError) {
  // JSON has no form for raw bytes, so the message cannot be built and the call throws instead of
  // signing something ambiguous.
  const Object p{{"blob", utils::Bytes{1, 2}}};
  EXPECT_THROW(MultiSigManager::get_signing_message("", MultiSigAction::PAUSE_NETWORK, p),
               std::invalid_argument);
}

// Starts each test with a manager that has the five keys registered and no store.
class MultiSigTest : public CommitteeTest {
 protected:
  MultiSigTest() { EXPECT_TRUE(ms.register_keys(pubkeys())); }
  MultiSigManager ms{clock, counting_random()};
};

TEST_F(MultiSigTest, RegisterKeysNeedsFiveDistinct32ByteKeys) {
  LogCapture logs;
  auto four = pubkeys();
  four.pop_back();
  auto six = pubkeys();
  six.push_back(outsider.public_key_bytes());
  auto dup = pubkeys();
  // Still five entries, but four distinct keys: counting entries alone would let one holder fill
  // two places.
  dup[4] = dup[0];
  auto short_key = pubkeys();
  short_key[2].pop_back();
  struct Case {
    std::vector<utils::Bytes> keys;
    std::string log;
  } cases[] = {
      {four, "ERROR Expected 5 keys, got 4"},
      {six, "ERROR Expected 5 keys, got 6"},
      {dup, "ERROR Expected 5 distinct 32-byte keys"},
      {short_key, "ERROR Expected 5 distinct 32-byte keys"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ms.register_keys(c.keys));
    EXPECT_EQ(logs.last(), c.log);
    // A refused list leaves the earlier five keys in force, checked by count and by the last key.
    EXPECT_EQ(ms.registered_keys().size(), 5u);
    EXPECT_EQ(ms.registered_keys()[4], keys[4].public_key_bytes());
  }
  // A valid list replaces the whole set, so the old fifth key stops being registered.
  auto replaced = pubkeys();
  replaced[4] = outsider.public_key_bytes();
  EXPECT_TRUE(ms.register_keys(replaced));
  EXPECT_EQ(logs.last(), "INFO Registered 5 multi-sig keys");
  EXPECT_TRUE(ms._is_registered(outsider.public_key_bytes()));
  EXPECT_FALSE(ms._is_registered(keys[4].public_key_bytes()));
}

TEST_F(MultiSigTest, ProposalNeedsRegisteredKeyAndIdFreeSignature) {
  LogCapture logs;
  const Object none;
  // Signed over a message that carries an id.
  EXPECT_FALSE(ms.create_action(MultiSigAction::PAUSE_NETWORK, none, keys[0].public_key_bytes(),
                                keys[0].sign(message("x", MultiSigAction::PAUSE_NETWORK, none))));
  EXPECT_EQ(logs.last(), "WARNING Invalid proposer signature");
  EXPECT_FALSE(ms.create_action(MultiSigAction::PAUSE_NETWORK, none, outsider.public_key_bytes(),
                                outsider.sign(message("", MultiSigAction::PAUSE_NETWORK, none))));
  EXPECT_EQ(logs.last(), "WARNING Proposer not in registered keys");
  // Neither refusal stored an action. The outsider's signature was valid for its message, so that
  // refusal rests on the key alone.
  EXPECT_EQ(ms.action_count(), 0u);

  auto id = propose(ms, MultiSigAction::PAUSE_NETWORK);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36u);
  // The version digit of a random UUID.
  EXPECT_EQ((*id)[14], '4');
  EXPECT_EQ(logs.last(), "INFO Action " + *id + " created: PAUSE_NETWORK");
  const PendingAction* a = ms.get_action(*id);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->status, ActionStatus::PENDING);
  // The proposal signature counts as the first of the three, so two more holders are enough.
  ASSERT_EQ(a->signatures.size(), 1u);
  EXPECT_EQ(a->signatures[0].first, keys[0].public_key_bytes());
  EXPECT_EQ(a->created_at, 1750000000.0);
  EXPECT_FALSE(ms.is_executable(*id));
}

TEST_F(MultiSigTest, IdsComeFromTheInjectedRandomSource) {
  // A new manager gets its own counting source, so its first id uses the bytes 0 to 15 no matter
  // what ms has drawn.
  MultiSigManager fresh(clock, counting_random());
  ASSERT_TRUE(fresh.register_keys(pubkeys()));
  auto id = propose(fresh, MultiSigAction::EMERGENCY_HALT);
  ASSERT_TRUE(id);
  // Version and variant bits change byte 6 from 06 to 46 and byte 8 from 08 to 88; the rest is the
  // plain count.
  EXPECT_EQ(*id, "00010203-0405-4607-8809-0a0b0c0d0e0f");
}

TEST_F(MultiSigTest, ParamsThatAreNotJsonCreateNothing) {
  const Object p{{"blob", utils::Bytes{9}}};
  // The signature is filler. The exception shows that the message could not be built, and a false
  // result would wrongly suggest a signature problem.
  EXPECT_THROW(ms.create_action(MultiSigAction::PAUSE_NETWORK, p, keys[0].public_key_bytes(),
                                utils::Bytes(64, 0)),
               std::invalid_argument);
  EXPECT_EQ(ms.action_count(), 0u);
}

TEST_F(MultiSigTest, CoSigningRules) {
  LogCapture logs;
  auto id = *propose(ms, MultiSigAction::EMERGENCY_HALT);
  const auto halt = MultiSigAction::EMERGENCY_HALT;
  // Over the id-free message.
  EXPECT_FALSE(ms.sign_action(id, keys[1].public_key_bytes(), keys[1].sign(message("", halt, {}))));
  // Signer 1 is registered and signed the right type and parameters, but without the id. Accepting
  // that would let a proposal signature be used as a co-signature.
  EXPECT_EQ(logs.last(), "WARNING Invalid signer signature");
  EXPECT_FALSE(
      ms.sign_action(id, outsider.public_key_bytes(), outsider.sign(message(id, halt, {}))));
  EXPECT_EQ(logs.last(), "WARNING Signer not in registered keys");
  EXPECT_FALSE(ms.sign_action("nope", keys[1].public_key_bytes(), utils::Bytes(64, 0)));
  EXPECT_EQ(logs.last(), "WARNING Action nope not found");
  // The proposer already holds an entry.
  EXPECT_FALSE(cosign(ms, id, 0));
  // One key counts once, whether its entry came from proposing or from co-signing.
  EXPECT_EQ(logs.last(), "WARNING Signer already signed this action");

  EXPECT_TRUE(cosign(ms, id, 1));
  EXPECT_EQ(logs.last(), "INFO Action " + id + ": signature 2/3");
  EXPECT_EQ(ms.get_action(id)->status, ActionStatus::PENDING);
  EXPECT_FALSE(cosign(ms, id, 1));
  EXPECT_EQ(logs.last(), "WARNING Signer already signed this action");
  EXPECT_FALSE(ms.is_executable(id));
  EXPECT_TRUE(cosign(ms, id, 2));
  EXPECT_EQ(logs.last(), "INFO Action " + id + ": signature 3/3");
  // The third signature changes the status to READY. With no timelock on a halt it is executable
  // at once.
  EXPECT_EQ(ms.get_action(id)->status, ActionStatus::READY);
  EXPECT_TRUE(ms.is_executable(id));
  // A fourth signature is still taken while the action is live.
  EXPECT_TRUE(cosign(ms, id, 3));
  EXPECT_EQ(ms.get_action(id)->signatures.size(), 4u);
}

TEST_F(MultiSigTest, EachTimelockOpensExactlyOnTime) {
  struct Case {
    MultiSigAction type;
    double lock;
  } cases[] = {
      {MultiSigAction::EMERGENCY_HALT, 0},      {MultiSigAction::PAUSE_NETWORK, 0},
      {MultiSigAction::RESUME_FROM_HALT, 3600}, {MultiSigAction::RESUME_NETWORK, 3600},
      {MultiSigAction::ROLLBACK, 21600},        {MultiSigAction::UPGRADE_APPROVE, 86400},
      {MultiSigAction::KEY_ROTATION, 172800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(action_name(c.type)));
    // Each case has its own clock and manager, so earlier waits do not count towards the next
    // timelock.
    utils::ManualClock t(1750000000.0, 500.0);
    MultiSigManager m(t, counting_random());
    ASSERT_TRUE(m.register_keys(pubkeys()));
    const std::string id = ready(m, c.type);
    EXPECT_EQ(timelock_seconds(c.type), c.lock);
    // Types without a timelock must be executable with no time passed at all.
    if (c.lock > 0) {
      // One millisecond early both the query and execute refuse, and at exactly the full time the
      // action opens. For a rollback that is 21599.999 and then 21600 seconds.
      t.advance(c.lock - 0.001);
      EXPECT_FALSE(m.is_executable(id));
      EXPECT_FALSE(m.execute(id));
      t.advance(0.001);
    }
    EXPECT_TRUE(m.is_executable(id));
  }
}

TEST_F(MultiSigTest, WallClockStepOpensNoTimelock) {
  const std::string id = ready(ms, MultiSigAction::RESUME_NETWORK);
  // The wall clock alone claims 7200 seconds, twice the timelock, but the monotonic clock has not
  // moved.
  clock.set_wall(clock.wall() + 7200);  // an NTP step forward
  EXPECT_FALSE(ms.is_executable(id));
  clock.set_monotonic(clock.monotonic() + 3599);
  EXPECT_FALSE(ms.is_executable(id));
  // The monotonic clock reaches exactly 3600 seconds while the wall clock is already past that, so
  // both conditions hold.
  clock.set_monotonic(clock.monotonic() + 1);
  EXPECT_TRUE(ms.is_executable(id));
  // A wall clock stepped back closes it again.
  clock.set_wall(clock.wall() - 7200);
  // The wall clock is back at the time of signing, so it shows no time passed, and the 3600
  // monotonic seconds do not suffice alone. Both clocks must have covered the timelock.
  EXPECT_FALSE(ms.is_executable(id));
}

TEST_F(MultiSigTest, ExecuteOnce) {
  LogCapture logs;
  const std::string id = ready(ms, MultiSigAction::PAUSE_NETWORK);
  // Makes the execution time differ from the creation time: 1750000005 against 1750000000.
  clock.advance(5);
  EXPECT_TRUE(ms.execute(id));
  EXPECT_EQ(logs.last(), "INFO Action " + id + " executed: PAUSE_NETWORK");
  EXPECT_EQ(ms.get_action(id)->status, ActionStatus::EXECUTED);
  EXPECT_EQ(ms.get_action(id)->executed_at, 1750000005.0);
  EXPECT_FALSE(ms.execute(id));
  EXPECT_FALSE(ms.is_executable(id));
  // An executed action takes no more signatures, although signer 3 has not signed it.
  EXPECT_FALSE(cosign(ms, id, 3));
  EXPECT_EQ(logs.last(), "WARNING Action " + id + " is EXECUTED, cannot sign");
  EXPECT_FALSE(ms.execute("missing"));
}

TEST_F(MultiSigTest, OnlyTheProposerCancels) {
  LogCapture logs;
  const std::string id = ready(ms, MultiSigAction::EMERGENCY_HALT);
  const auto msg = message(id, MultiSigAction::EMERGENCY_HALT, {});
  // Signer 1 is registered, co-signed the action and signs correctly here, but did not propose it.
  EXPECT_FALSE(ms.cancel_action(id, keys[1].public_key_bytes(), keys[1].sign(msg)));
  EXPECT_EQ(logs.last(), "WARNING Only the proposer can cancel an action");
  // Naming the proposer's key is not enough; the signature must come from that key.
  EXPECT_FALSE(ms.cancel_action(id, keys[0].public_key_bytes(), keys[1].sign(msg)));
  EXPECT_EQ(logs.last(), "WARNING Only the proposer can cancel an action");
  EXPECT_FALSE(ms.cancel_action("missing", keys[0].public_key_bytes(), keys[0].sign(msg)));
  // The list of pending actions also holds those that are READY, and the refused attempts did not
  // remove this one.
  ASSERT_EQ(ms.get_pending_actions().size(), 1u);

  EXPECT_TRUE(ms.cancel_action(id, keys[0].public_key_bytes(), keys[0].sign(msg)));
  EXPECT_EQ(logs.last(), "INFO Action " + id + " cancelled");
  EXPECT_EQ(ms.get_action(id)->status, ActionStatus::CANCELLED);
  EXPECT_TRUE(ms.get_pending_actions().empty());
  EXPECT_FALSE(ms.is_executable(id));
  EXPECT_FALSE(ms.execute(id));
  EXPECT_FALSE(cosign(ms, id, 3));
  EXPECT_EQ(logs.last(), "WARNING Action " + id + " is CANCELLED, cannot sign");
  // A cancelled action cannot be cancelled a second time.
  EXPECT_FALSE(ms.cancel_action(id, keys[0].public_key_bytes(), keys[0].sign(msg)));
}

TEST_F(MultiSigTest, PendingListKeepsCreationOrder) {
  const auto a = *propose(ms, MultiSigAction::EMERGENCY_HALT);
  const auto b = ready(ms, MultiSigAction::PAUSE_NETWORK);
  const auto c = *propose(ms, MultiSigAction::ROLLBACK);
  // Executing the middle action must remove it without disturbing the order of its neighbours.
  ASSERT_TRUE(ms.execute(b));
  auto pending = ms.get_pending_actions();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0]->action_id, a);
  EXPECT_EQ(pending[1]->action_id, c);
}

// Two stolen keys plus an honest holder's old proposal must not make 3 of 5.
TEST_F(MultiSigTest, ProposalReplayIsRefusedWhateverBecameOfTheAction) {
  LogCapture logs;
  const auto type = MultiSigAction::EMERGENCY_HALT;
  // Kept as bytes so that the lambda below can submit exactly the same proposal again.
  const utils::Bytes sig = keys[0].sign(message("", type, {}));
  const auto replay = [&] { return ms.create_action(type, {}, keys[0].public_key_bytes(), sig); };
  const auto first = *replay();
  // Without this check a copied proposal would open a new action that already carries signer 0's
  // entry.
  EXPECT_FALSE(replay());
  EXPECT_EQ(logs.last(), "WARNING Proposer signature already used by action " + first);

  ASSERT_TRUE(
      ms.cancel_action(first, keys[0].public_key_bytes(), keys[0].sign(message(first, type, {}))));
  // Cancelling does not release the signature; otherwise a withdrawn proposal could be brought
  // back without its signer.
  EXPECT_FALSE(replay());

  // The nonce changes the parameters, hence their hash and the signature, so the same holder can
  // propose the same type again.
  const auto second = ready(ms, type, Object{{"nonce", 1}});
  ASSERT_TRUE(ms.execute(second));
  // Ed25519 signing is deterministic, so signing the same message afresh gives the same bytes and
  // counts as the used signature.
  EXPECT_FALSE(ms.create_action(type, Object{{"nonce", 1}}, keys[0].public_key_bytes(),
                                keys[0].sign(message("", type, Object{{"nonce", 1}}))));
  EXPECT_EQ(logs.last(), "WARNING Proposer signature already used by action " + second);
  // Another holder may propose the same thing.
  EXPECT_TRUE(propose(ms, type, {}, 3));
}

TEST_F(MultiSigTest, ReplacedKeyNoLongerCounts) {
  const std::string id = ready(ms, MultiSigAction::EMERGENCY_HALT);
  ASSERT_TRUE(ms.is_executable(id));
  auto rotated = pubkeys();
  rotated[2] = outsider.public_key_bytes();
  ASSERT_TRUE(ms.register_keys(rotated));
  // Signatures are counted against the keys registered now. With signer 2 replaced, signers 0 and
  // 1 leave two valid ones, although three are stored.
  EXPECT_FALSE(ms.is_executable(id));
  EXPECT_FALSE(ms.execute(id));
  // Signer 3 brings the count back to three, so the action need not be proposed again.
  EXPECT_TRUE(cosign(ms, id, 3));
  EXPECT_TRUE(ms.execute(id));
}

TEST_F(MultiSigTest, OneKeyCanFillOnlyItsOwnShare) {
  LogCapture logs;
  for (std::size_t i = 0; i < MultiSigManager::kMaxActionsPerProposer; ++i) {
    // A different n gives each proposal its own signature, so the loop meets the limit and not the
    // check for reuse. The value -1 below is new for the same reason.
    ASSERT_TRUE(propose(ms, MultiSigAction::ROLLBACK, Object{{"n", i}}));
  }
  EXPECT_FALSE(propose(ms, MultiSigAction::ROLLBACK, Object{{"n", -1}}));
  EXPECT_EQ(logs.last(), "WARNING Proposer has reached the limit of 10000 actions");
  // The limit is kept per key, so one holder who fills a share cannot stop another from proposing
  // a halt.
  EXPECT_TRUE(propose(ms, MultiSigAction::EMERGENCY_HALT, {}, 1));
}

TEST_F(MultiSigTest, StoreKeepsActionsAndUsedProposals) {
  MemoryStore store;
  const auto type = MultiSigAction::EMERGENCY_HALT;
  // The parameter is the fraction 1.0, whose message differs from that of the integer 1 used at
  // the end.
  const utils::Bytes sig = keys[0].sign(message("", type, Object{{"h", 1.0}}));
  std::string id;
  {
    MultiSigManager m(clock, counting_random(), &store);
    ASSERT_TRUE(m.register_keys(pubkeys()));
    id = *m.create_action(type, Object{{"h", 1.0}}, keys[0].public_key_bytes(), sig);
    ASSERT_TRUE(cosign(m, id, 1));
    ASSERT_TRUE(cosign(m, id, 2));
    ASSERT_TRUE(m.execute(id));
  }
  ASSERT_EQ(store.data.actions.size(), 1u);
  // A second manager on the same store knows only what was written there. Keys are registered anew
  // before it is used.
  MultiSigManager reopened(clock, counting_random(), &store);
  ASSERT_TRUE(reopened.register_keys(pubkeys()));
  const PendingAction* a = reopened.get_action(id);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->status, ActionStatus::EXECUTED);
  // A monotonic reading means nothing after a restart, so a reloaded action has none.
  EXPECT_FALSE(a->created_monotonic.has_value());
  EXPECT_FALSE(reopened.execute(id));
  // The used signature must survive the restart too, or an old proposal could be replayed once the
  // process starts again.
  EXPECT_FALSE(reopened.create_action(type, Object{{"h", 1.0}}, keys[0].public_key_bytes(), sig));
  // The integer form is another message.
  EXPECT_TRUE(reopened.create_action(type, Object{{"h", 1}}, keys[0].public_key_bytes(),
                                     keys[0].sign(message("", type, Object{{"h", 1}}))));
}

TEST_F(MultiSigTest, FailedStoreWriteChangesNothing) {
  LogCapture logs;
  MemoryStore store;
  MultiSigManager m(clock, counting_random(), &store);
  ASSERT_TRUE(m.register_keys(pubkeys()));
  // The failure applies to the next commit and then clears, so the helper further down can write
  // without a reset.
  store.fail_commit = true;
  EXPECT_FALSE(propose(m, MultiSigAction::EMERGENCY_HALT));
  // The proposal is not kept in memory when the store refuses it; otherwise it would vanish at the
  // next restart.
  EXPECT_EQ(m.action_count(), 0u);
  // The refused proposal is not "used".
  const std::string id = ready(m, MultiSigAction::EMERGENCY_HALT);
  store.fail_commit = true;
  EXPECT_FALSE(m.execute(id));
  // After the failed write the action is READY both in memory and in the store, so the same call
  // can be retried and then succeeds.
  EXPECT_EQ(m.get_action(id)->status, ActionStatus::READY);
  EXPECT_EQ(store.data.actions.at(0).status, ActionStatus::READY);
  EXPECT_TRUE(m.execute(id));
  EXPECT_EQ(store.data.actions.at(0).status, ActionStatus::EXECUTED);
}

}  // namespace
}  // namespace tessaron::emergency
