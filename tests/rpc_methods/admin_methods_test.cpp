// Treasury, administration, consensus and emergency methods through the
// server over a real chain with its DPoS engine.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "chain/dpos_engine.h"
#include "emergency/controller.h"
#include "emergency/store.h"
#include "protocol/consensus.h"
#include "rpc_methods/admin_challenges.h"
#include "utils/encoding.h"
#include "world.h"

namespace tessaron::rpc_methods {
namespace {

namespace json = utils::json;
using testing::error_code;
using testing::kAdmin;
using testing::result_of;
using testing::rpc_call;
using testing::World;

// The shape of a soft refusal: an ordinary JSON-RPC result with success false, not an error
// object. Tests compare it whole, so an extra field in the reply would fail them.
json::Value refusal(const std::string& error) {
  return json::Object{{"success", false}, {"error", error}};
}

// A store whose controller row says HALTED, as a node's after a halt.
struct HaltedStore final : emergency::EmergencyStore {
  // Gives the same HALTED row on every load. The controller in the test is never told to halt, so
  // the state it shows has to come from here.
  std::optional<ControllerRow> load_controller() override {
    return ControllerRow{emergency::NetworkState::HALTED, 1750000000.0, "drill"};
  }
  std::vector<emergency::EmergencyEvent> load_events(std::size_t) override { return {}; }
  std::vector<emergency::PendingAction> load_actions() override { return {}; }
  // Runs the writes at once, with no transaction around them. The put and append calls below keep
  // nothing, so the loads go on giving the same answers.
  void transact(const std::function<void()>& writes) override { writes(); }
  void put_action(const emergency::PendingAction&) override {}
  void put_controller(const ControllerRow&) override {}
  void append_event(const emergency::EmergencyEvent&, std::size_t) override {}
};

TEST(AdminMethodsTest, FixedAnswersAndRefusals) {
  World w;
  w.start();
  struct Case {
    std::string method;
    json::Value params;
    json::Value result;
    // Zero means that a result is expected and compared. With a nonzero code the result member is
    // left empty and not looked at.
    int error = 0;
  };
  // The argument count is checked before availability: banning with no argument says what is
  // required, and with "p1" it says the node is missing. Bad input is answered in two ways. A
  // wrong count or the amount "1e3" gives a refusal as a result, while an address that is not hex,
  // such as 0xzz, gives error -32603.
  const Case cases[] = {
      {"tessaron_adminGetPeers", json::Array{}, json::Array{}},
      {"tessaron_adminBanPeer", json::Array{}, refusal("Requires [peer_id]")},
      {"tessaron_adminBanPeer", json::Array{"p1"}, refusal("Node not available")},
      {"tessaron_getPeerScores", json::Array{"x"}, json::Array{}},
      {"tessaron_getMultisigWallet", json::Array{"0x01"}, json::Value()},
      {"tessaron_getMultisigStats", json::Array{},
       json::Object{{"wallets", 0}, {"note", "Multisig manager not initialized"}}},
      {"tessaron_upgradeSchedule", json::Array{"a", 1, json::Array{}},
       refusal("Requires [name, activation_block, features, min_version]")},
      {"tessaron_upgradeSchedule", json::Array{"a", 1, json::Array{}, "1.0"},
       refusal("Upgrade manager not available")},
      {"tessaron_upgradeStatus", json::Array{},
       json::Object{{"upgrades", json::Array{}}, {"features", json::Array{}}}},
      {"tessaron_adminTransfer", json::Array{"community", "0x01"},
       refusal("Requires [wallet_name, to_address, amount]")},
      {"tessaron_adminTransfer", json::Array{"community", "0x" + std::string(40, '1'), "1e3"},
       refusal("Invalid amount")},
      {"tessaron_adminTransfer", json::Array{"community", "0xzz", "5"}, {}, -32603},
      {"tessaron_getNodeRank", json::Array{}, json::Value()},
      {"tessaron_getNodeRank", json::Array{"0x" + std::string(40, '2')}, json::Value()},
      {"tessaron_getNodeRank", json::Array{"0xzz"}, {}, -32603},
      {"tessaron_getTreasuryTransactions", json::Array{"x"}, {}, -32603},
      {"tessaron_emergencyPause", json::Array{"why"}, refusal("Requires [reason, action_id]")},
      {"tessaron_emergencyResume", json::Array{}, refusal("Requires [action_id]")},
      {"tessaron_emergencyHalt", json::Array{"why"}, refusal("Requires [reason, action_id]")},
      {"tessaron_getConsensusInfo", json::Array{},
       json::Object{{"error", "Consensus engine not available"}}},
      {"tessaron_getAttestationStats", json::Array{},
       json::Object{{"error", "Consensus engine not available"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + json::to_json_compact(c.params, true));
    // The admin key goes with every row, so a missing key cannot be the cause of any refusal in
    // the table.
    const json::Value reply = rpc_call(w.port(), c.method, c.params, 1, kAdmin);
    EXPECT_EQ(error_code(reply), c.error) << json::to_json_compact(reply, true);
    if (c.error == 0) {
      EXPECT_EQ(result_of(reply), c.result);
    }
  }
  // The chain's own maps, unchanged.
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_getTreasuryBalances", json::Array{})),
            w.on_loop([&] { return w.chain->get_treasury_balances(); }));
  // The expected value is read from the chain itself on the loop, so the test shows that the
  // method passes the map on without reshaping it.
  EXPECT_EQ(result_of(rpc_call(w.port(), "tessaron_getTeamVestingStatus", json::Array{})),
            w.on_loop([&] { return w.chain->get_team_vesting_status(); }));
  // The same method as in the refused rows, now with a well-formed address and an amount in plain
  // digits. The hash is checked for presence, not for its value.
  const json::Value moved =
      result_of(rpc_call(w.port(), "tessaron_adminTransfer",
                         json::Array{"community", "0x" + std::string(40, '3'), "1000"}, 1, kAdmin));
  EXPECT_EQ(*moved.find("success"), true);
  EXPECT_TRUE(moved.find("tx_hash") != nullptr);
}

TEST(AdminMethodsTest, EmergencyOnTheOwnControllerAndTheNodes) {
  World w;
  w.start();
  // Kept as the yardstick for the loop below: each refused action returns the state, and it must
  // equal this whole object, which shows that nothing changed.
  const json::Value status =
      result_of(rpc_call(w.port(), "tessaron_emergencyStatus", json::Array{}));
  EXPECT_EQ(*status.find("state"), 0);
  EXPECT_EQ(*status.find("state_name"), "NORMAL");
  EXPECT_EQ(*status.find("block_height"), 0);
  for (const char* m : {"tessaron_emergencyPause", "tessaron_emergencyHalt"}) {
    // Both required arguments are given, so the refusal does not come from the argument count.
    const json::Value r = result_of(rpc_call(w.port(), m, json::Array{"why", "act-1"}, 1, kAdmin));
    EXPECT_EQ(*r.find("success"), false) << m;
    EXPECT_EQ(*r.find("state"), status) << m;
  }
  w.stop();

  HaltedStore store;
  emergency::ControllerSettings settings;
  settings.store = &store;
  // The store and the controller are declared before the second World, so they are destroyed after
  // it and the pointers it holds stay valid. The first World is stopped but still alive, which
  // matters because its clock is used here.
  emergency::EmergencyController node_controller(settings, w.clock);
  World halted;
  // Set before start(). Seeing HALTED afterwards proves that the supplied controller is asked, as
  // a World without one reports NORMAL.
  halted.emergency = &node_controller;
  halted.start();
  const json::Value shown =
      result_of(rpc_call(halted.port(), "tessaron_emergencyStatus", json::Array{}));
  EXPECT_EQ(*shown.find("state_name"), "HALTED");
}

TEST(AdminMethodsTest, ConsensusFiguresFromTheEngine) {
  // With these flags the World has a consensus engine. On a plain World the same two methods
  // answer "Consensus engine not available".
  World w(true, true);
  w.start();
  const json::Value info =
      result_of(rpc_call(w.port(), "tessaron_getConsensusInfo", json::Array{}));
  const json::Object& o = info.as_object();
  // Pins the number of fields, so a new one fails here even though the checks below look at just
  // five of the seven.
  ASSERT_EQ(o.size(), 7u);
  EXPECT_EQ(*info.find("consensus"), "DPoS + Attestation (v2)");
  // The value is too large for a 64-bit integer, hence the BigInt.
  EXPECT_EQ(*info.find("min_stake"), json::Value(utils::BigInt("32000000000000000000")));
  EXPECT_EQ(*info.find("block_reward_split")->find("producer"), 0.5);
  EXPECT_EQ(*info.find("fee_split")->find("burn"), 0.2);
  EXPECT_EQ(*info.find("active_validators"), 1);
  const json::Value attestations =
      result_of(rpc_call(w.port(), "tessaron_getAttestationStats", json::Array{}));
  std::vector<std::string> keys;
  // Collected in the order of the object and compared as a vector, so the order of the keys is
  // checked as well as their names.
  for (const auto& [k, v] : attestations.as_object()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"tracked_blocks", "total_attestations", "total_recorded",
                                      "total_distributed", "blocks_processed"}));
  EXPECT_EQ(attestations, w.on_loop([&] { return *w.chain->consensus()->attestation_stats(); }));
  const json::Value validators =
      result_of(rpc_call(w.port(), "tessaron_adminGetValidators", json::Array{}, 1,
                         {{"X-Admin-Key", rpc::test::kAdminKey}}));
  // One entry agrees with the active_validators figure above.
  ASSERT_EQ(validators.as_array().size(), 1u);
  EXPECT_EQ(*validators.as_array()[0].find("rank"), "unknown");
  EXPECT_EQ(*validators.as_array()[0].find("is_active"), true);
  // ADMIN: refused without the key.
  EXPECT_EQ(error_code(rpc_call(w.port(), "tessaron_adminGetValidators", json::Array{})), -32403);
}

TEST(AdminMethodsTest, AdminAccessForTheFounderOnceAcrossRestarts) {
  // The same seed gives the same key pair each time. It has to be the seed of the chain's founder,
  // or the grant below would be refused with "Not the genesis founder".
  const crypto::KeyPair founder =
      crypto::KeyPair::from_seed(utils::as_view(test_support::kFounderSeed));
  const crypto::KeyPair other = crypto::KeyPair::from_seed(utils::as_view(std::string(32, 'o')));
  const utils::Bytes challenge(16, 0x42);
  // Builds the three parameters in the order the method expects: public key, challenge, signature,
  // each as bare hex. The signature covers the raw challenge bytes, not their hex text.
  const auto args = [](const crypto::KeyPair& k, const utils::Bytes& c) {
    return json::Array{utils::to_hex(k.public_key_bytes()), utils::to_hex(c),
                       utils::to_hex(k.sign(c))};
  };
  World w;
  w.start();
  const std::uint16_t port = w.port();
  const json::Value granted =
      result_of(rpc_call(port, "tessaron_requestAdminAccess", args(founder, challenge)));
  EXPECT_EQ(*granted.find("success"), true);
  EXPECT_EQ(*granted.find("admin_key"), std::string(rpc::test::kAdminKey));
  EXPECT_EQ(*granted.find("founder_address"), "0x" + founder.address().to_hex());
  // Exactly the same request again. Key and signature are still good, so what refuses it is the
  // record of used challenges.
  EXPECT_EQ(result_of(rpc_call(port, "tessaron_requestAdminAccess", args(founder, challenge))),
            refusal("Challenge already used"));

  // Two things are wrong here, a challenge of 15 bytes and a signature of zeros. The answer speaks
  // of the length, so that check comes before the signature.
  const utils::Bytes short_challenge(15, 0x42);
  json::Array bad_sig = args(founder, short_challenge);
  bad_sig[2] = std::string(128, '0');
  json::Array prefixed = args(founder, utils::Bytes(16, 0x43));
  // A 0x prefix on the key is refused as bad hex, not stripped.
  prefixed[0] = "0x" + prefixed[0].as_string();
  json::Array short_key = args(founder, utils::Bytes(16, 0x44));
  // Dropping two hex digits leaves 31 bytes: still valid hex, but the wrong length for a key.
  short_key[0] = short_key[0].as_string().substr(2);
  // The challenges built for the later rows differ from the one already used, so "Challenge
  // already used" cannot hide the reason under test. The last row is correctly signed and fails
  // just because the key is not the founder's.
  const std::pair<json::Array, std::string> refusals[] = {
      {json::Array{"00", "00"}, "Requires [public_key_hex, challenge_hex, signature_hex]"},
      {bad_sig, "Challenge must be at least 16 bytes"},
      {prefixed, "Invalid hex encoding"},
      {short_key, "Public key must be 32 bytes"},
      {args(other, utils::Bytes(16, 0x45)), "Not the genesis founder"},
  };
  for (const auto& [params, text] : refusals) {
    EXPECT_EQ(result_of(rpc_call(port, "tessaron_requestAdminAccess", params)), refusal(text));
  }
  // The server is stopped before a second object opens the same record file.
  w.stop();

  // The record outlives the process.
  AdminChallenges again(w.challenges_path());
  // A new object on the same path refuses the challenge granted earlier, so the record was read
  // back from disk. The next line shows that a challenge not seen before is still accepted.
  EXPECT_FALSE(again.accept(challenge));
  EXPECT_TRUE(again.accept(utils::Bytes(16, 0x46)));
  // Masking with perms::all keeps the nine read, write and execute bits. They must be exactly read
  // and write for the owner, with nothing for group or others.
  EXPECT_EQ(
      std::filesystem::status(w.challenges_path()).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace tessaron::rpc_methods
