/*
 * Drives the emergency controller through its states: NORMAL, DEGRADED, PAUSED, HALTED and
 * UPGRADING. Pausing, halting and resuming need an action that the MultiSigManager holds as
 * executable, while health and upgrade hooks change the state without one. A successful transition
 * sets state, reason, time and height together and appends an event; a refused one changes none of
 * them. Tests sign an action with the fixture, advance the manual clock past its timelock if it
 * has one, then hand its id to the controller. With a store attached, state and executed actions
 * outlive the objects.
 */
#include "emergency/controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consensus/upgrades.h"
#include "emergency/multisig.h"
#include "fixture.h"
#include "utils/json.h"

namespace tessaron::emergency {
namespace {

using testing::CommitteeTest;
using testing::counting_random;
using testing::LogCapture;
using testing::MemoryStore;
using utils::json::Object;

// Gives a test a controller wired to a manager that already knows the five committee keys. Neither
// has a store, so these tests cover behaviour in memory.
class ControllerTest : public CommitteeTest {
 protected:
  ControllerTest() {
    EXPECT_TRUE(ms.register_keys(pubkeys()));
    ctl.set_multisig(&ms);
  }

  ControllerSettings settings() {
    ControllerSettings s;
    // The callback reads the member at the moment of a transition, so a test can change height
    // later and see the new value in the next event.
    s.height = [this] { return height; };
    return s;
  }

  std::int64_t height = 41;
  MultiSigManager ms{clock, counting_random()};
  // Members are built in the order they are declared, after the base class, so the clock is ready
  // for both objects. The manager is attached in the constructor body, once both exist.
  EmergencyController ctl{settings(), clock};
};

TEST(Controller, FreshState) {
  utils::ManualClock clock(1750000123.5);
  EmergencyController ctl({}, clock);
  // With no height callback the height is 0, and since is the clock's time at construction.
  const Object want{{"state", 0},   {"state_name", "NORMAL"}, {"since", 1750000123.5},
                    {"reason", ""}, {"block_height", 0},      {"event_count", 0}};
  EXPECT_EQ(utils::json::to_json(ctl.get_state()), utils::json::to_json(want));
  // Keys in the order the record lists them.
  std::vector<std::string> keys;
  // Looked up by key the order would not show, so the keys are collected by iterating.
  for (const auto& [k, v] : ctl.get_state()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "state_name", "since", "reason",
                                            "block_height", "event_count"}));
  EXPECT_TRUE(ctl.should_produce_blocks());
  EXPECT_TRUE(ctl.should_accept_transactions());
  EXPECT_EQ(ctl.multisig(), nullptr);
  EXPECT_EQ(ctl.upgrade_manager(), nullptr);
}

TEST(Controller, RefusalsWithoutManagerOrFromWrongState) {
  LogCapture logs;
  utils::ManualClock clock;
  EmergencyController ctl({}, clock);
  // The state is NORMAL here, so the pause gets past the state check and fails on the missing
  // manager.
  EXPECT_FALSE(ctl.pause_network("r", "a"));
  EXPECT_EQ(logs.last(), "ERROR MultiSigManager not configured \u2014 cannot pause");
  EXPECT_FALSE(ctl.emergency_halt("r", "a"));
  EXPECT_EQ(logs.last(), "ERROR MultiSigManager not configured");
  EXPECT_FALSE(ctl.resume_network("a"));
  EXPECT_EQ(logs.last(), "WARNING Cannot resume from state NORMAL");
  EXPECT_FALSE(ctl.resume_from_halt("a"));
  EXPECT_EQ(logs.last(), "WARNING Cannot resume-from-halt in state NORMAL");
  // The health hook needs no manager and moves the controller to PAUSED. From there the pause
  // fails on the state although the manager is missing too, which shows that the state is checked
  // first; the resume passes that check and fails on the manager.
  ctl.on_health_critical({{"cpu", 0.99}});
  EXPECT_FALSE(ctl.pause_network("r", "a"));
  EXPECT_EQ(logs.last(), "WARNING Cannot pause from state PAUSED");
  EXPECT_FALSE(ctl.resume_network("a"));
  EXPECT_EQ(logs.last(), "ERROR MultiSigManager not configured \u2014 cannot resume");
  EXPECT_EQ(ctl.state(), NetworkState::PAUSED);
}

TEST_F(ControllerTest, PauseWithThreeSignaturesAtOnce) {
  LogCapture logs;
  const std::string id = ready(ms, MultiSigAction::PAUSE_NETWORK);
  // Two seconds pass after signing so that the transition time differs from the time the action
  // was created.
  clock.advance(2);
  EXPECT_TRUE(ctl.pause_network("attack", id));
  EXPECT_EQ(logs.last(), "WARNING EMERGENCY STATE: NORMAL -> PAUSED (by multisig): attack");
  EXPECT_EQ(ctl.state(), NetworkState::PAUSED);
  EXPECT_FALSE(ctl.should_produce_blocks());
  EXPECT_FALSE(ctl.should_accept_transactions());
  // The controller marks the action executed as part of the pause; the caller does not call
  // execute itself.
  EXPECT_EQ(ms.get_action(id)->status, ActionStatus::EXECUTED);
  const Object st = ctl.get_state();
  EXPECT_EQ(st.at("since").as_double(), clock.wall());
  EXPECT_EQ(st.at("reason").as_string(), "attack");
  EXPECT_EQ(st.at("block_height").as_int64(), 41);
  ASSERT_EQ(ctl.events().size(), 1u);
  const EmergencyEvent& e = ctl.events().back();
  EXPECT_EQ(e.old_state, NetworkState::NORMAL);
  EXPECT_EQ(e.new_state, NetworkState::PAUSED);
  EXPECT_EQ(e.triggered_by, "multisig");
  EXPECT_EQ(e.block_height, 41);
  EXPECT_TRUE(e.metadata.empty());
  // Used once only.
  const std::string resume = ready(ms, MultiSigAction::RESUME_NETWORK);
  // Resuming has a timelock of 3600 seconds, while the pause above needed no wait.
  clock.advance(3600);
  ASSERT_TRUE(ctl.resume_network(resume));
  // The state is NORMAL again, so this refusal comes from the used action and not from the state.
  EXPECT_FALSE(ctl.pause_network("again", id));
  EXPECT_EQ(logs.last(), "WARNING Pause action " + id + " not executable (insufficient sigs)");
  EXPECT_EQ(ctl.state(), NetworkState::NORMAL);
}

TEST_F(ControllerTest, ActionOfAnotherTypeIsRefusedAndStaysExecutable) {
  LogCapture logs;
  const std::string pause = ready(ms, MultiSigAction::PAUSE_NETWORK);
  EXPECT_FALSE(ctl.emergency_halt("halt", pause));
  EXPECT_EQ(logs.last(),
            "WARNING Action " + pause + " not executable (insufficient sigs or timelock)");
  // The wrong type has to be noticed before the action is executed; otherwise a mistaken call
  // would use up a valid approval.
  EXPECT_TRUE(ms.is_executable(pause));
  const std::string halt = ready(ms, MultiSigAction::EMERGENCY_HALT);
  // The failed halt left the state at NORMAL, so the type of the action is what refuses this
  // pause.
  EXPECT_FALSE(ctl.pause_network("p", halt));
  EXPECT_EQ(logs.last(), "WARNING Pause action " + halt + " not executable (insufficient sigs)");
  ASSERT_TRUE(ctl.emergency_halt("halt", halt));
  // The network is halted now, so the state allows this call and the pause action is refused for
  // its type.
  EXPECT_FALSE(ctl.resume_from_halt(pause));
  EXPECT_EQ(logs.last(), "WARNING Action " + pause + " not executable");
  EXPECT_TRUE(ms.is_executable(pause));
  EXPECT_EQ(ctl.state(), NetworkState::HALTED);
}

TEST_F(ControllerTest, TooFewSignaturesRefused) {
  LogCapture logs;
  const std::string id = *propose(ms, MultiSigAction::PAUSE_NETWORK);
  // The proposer's signature and this one make two of the three needed.
  ASSERT_TRUE(cosign(ms, id, 1));
  EXPECT_FALSE(ctl.pause_network("p", id));
  EXPECT_EQ(logs.last(), "WARNING Pause action " + id + " not executable (insufficient sigs)");
  EXPECT_FALSE(ctl.pause_network("p", "unknown-id"));
  EXPECT_EQ(ctl.state(), NetworkState::NORMAL);
  EXPECT_TRUE(ctl.events().empty());
}

TEST_F(ControllerTest, ResumeWaitsForItsTimelock) {
  LogCapture logs;
  ASSERT_TRUE(ctl.pause_network("p", ready(ms, MultiSigAction::PAUSE_NETWORK)));
  const std::string resume = ready(ms, MultiSigAction::RESUME_NETWORK);
  // One millisecond short of the 3600 seconds. The refused attempt must not use up the action,
  // because the same id succeeds after the last millisecond.
  clock.advance(3599.999);
  EXPECT_FALSE(ctl.resume_network(resume));
  EXPECT_EQ(logs.last(), "WARNING Resume action " + resume + " not executable (insufficient sigs)");
  clock.advance(0.001);
  EXPECT_TRUE(ctl.resume_network(resume));
  EXPECT_EQ(logs.last(),
            "WARNING EMERGENCY STATE: PAUSED -> NORMAL (by multisig): Resumed via multi-sig");
  EXPECT_EQ(ctl.state(), NetworkState::NORMAL);
}

TEST_F(ControllerTest, HaltFromEveryStateAndResumeFromHalt) {
  LogCapture logs;
  ASSERT_TRUE(ctl.emergency_halt("first", ready(ms, MultiSigAction::EMERGENCY_HALT)));
  // A re-proposal of the same action carries a nonce.
  ASSERT_TRUE(
      ctl.emergency_halt("second", ready(ms, MultiSigAction::EMERGENCY_HALT, {{"nonce", 2}})));
  // A halt while halted is a transition of its own, with a new reason and a new event.
  EXPECT_EQ(logs.last(), "WARNING EMERGENCY STATE: HALTED -> HALTED (by multisig): second");
  EXPECT_FALSE(ctl.pause_network("p", ready(ms, MultiSigAction::PAUSE_NETWORK)));
  EXPECT_EQ(logs.last(), "WARNING Cannot pause from state HALTED");
  // Health and upgrade mode cannot leave HALTED.
  ctl.on_health_recovered({});
  EXPECT_FALSE(ctl.enter_upgrade_mode("u"));
  const std::string resume = ready(ms, MultiSigAction::RESUME_FROM_HALT);
  // Refused while the timelock runs; the same id is accepted 3600 seconds later.
  EXPECT_FALSE(ctl.resume_from_halt(resume));
  clock.advance(3600);
  EXPECT_TRUE(ctl.resume_from_halt(resume));
  EXPECT_EQ(logs.last(),
            "WARNING EMERGENCY STATE: HALTED -> NORMAL (by multisig): Resumed from "
            "halt via multi-sig");
  // Two halts and one resume. The refused pause, early resume and upgrade, and the ignored health
  // call, add no event.
  EXPECT_EQ(ctl.events().size(), 3u);
}

TEST_F(ControllerTest, HealthHooks) {
  LogCapture logs;
  // One value of each kind that is printed differently: a fraction, an integer, text with an
  // apostrophe and a boolean. The reason shows them as Python literals, so the apostrophe switches
  // its text to double quotes and true becomes True.
  const Object metrics{{"cpu", 0.95}, {"peers", 3}, {"mode", "it's"}, {"ok", true}};
  ctl.on_health_recovered(metrics);  // NORMAL: not listed
  EXPECT_TRUE(ctl.events().empty());
  ctl.on_health_degraded(metrics);
  EXPECT_EQ(logs.last(),
            "WARNING EMERGENCY STATE: NORMAL -> DEGRADED (by auto:health): Health degraded: "
            "{'cpu': 0.95, 'peers': 3, 'mode': \"it's\", 'ok': True}");
  // DEGRADED still produces blocks but takes no transactions, whereas PAUSED stops both.
  EXPECT_TRUE(ctl.should_produce_blocks());
  EXPECT_FALSE(ctl.should_accept_transactions());
  ctl.on_health_degraded(metrics);  // already DEGRADED
  // Reporting the same condition again adds no event, so repeated health checks do not fill the
  // log.
  EXPECT_EQ(ctl.events().size(), 1u);
  ctl.on_health_recovered({{"cpu", 0.5}});
  EXPECT_EQ(ctl.reason(), "Health recovered: {'cpu': 0.5}");
  ctl.on_health_degraded({});
  // A small number must print as 1e-05, with a two-digit exponent.
  ctl.on_health_critical({{"x", 1e-05}});
  EXPECT_EQ(ctl.state(), NetworkState::PAUSED);
  EXPECT_EQ(ctl.reason(), "Health critical: {'x': 1e-05}");
  EXPECT_EQ(ctl.events().back().triggered_by, "auto:health");
  ctl.on_health_recovered({});
  ctl.on_health_critical({});
  EXPECT_EQ(ctl.state(), NetworkState::PAUSED);
  // Degraded, recovered, degraded and critical make four. The last two calls find the state
  // PAUSED, which health reports neither leave nor enter again.
  EXPECT_EQ(ctl.events().size(), 4u);
}

TEST_F(ControllerTest, UpgradeMode) {
  ctl.on_health_critical({});
  EXPECT_FALSE(ctl.enter_upgrade_mode("u1"));
  // Leaving upgrade mode without being in it has no effect, so this call cannot lift the pause.
  ctl.exit_upgrade_mode("u1", true);
  EXPECT_EQ(ctl.state(), NetworkState::PAUSED);
  // The lambda runs first, so the action is signed and its 3600 seconds have passed before
  // resume_network sees the id.
  ASSERT_TRUE(ctl.resume_network([&] {
    const std::string id = ready(ms, MultiSigAction::RESUME_NETWORK);
    clock.advance(3600);
    return id;
  }()));
  ctl.on_health_degraded({});
  // Upgrade mode can be entered from DEGRADED, but not from PAUSED, as refused above.
  EXPECT_TRUE(ctl.enter_upgrade_mode("u1"));
  EXPECT_EQ(ctl.reason(), "Upgrade u1 activating");
  EXPECT_EQ(ctl.events().back().triggered_by, "upgrade_manager");
  EXPECT_FALSE(ctl.should_produce_blocks());
  // A critical health report does not interrupt a running upgrade.
  ctl.on_health_critical({});
  EXPECT_EQ(ctl.state(), NetworkState::UPGRADING);
  // The flag chooses between the "completed" and "rolled back" reasons; a rollback also returns
  // the state to NORMAL.
  ctl.exit_upgrade_mode("u1", false);
  EXPECT_EQ(ctl.reason(), "Upgrade u1 rolled back");
  EXPECT_EQ(ctl.state(), NetworkState::NORMAL);
  ASSERT_TRUE(ctl.enter_upgrade_mode("u2"));
  ctl.exit_upgrade_mode("u2", true);
  EXPECT_EQ(ctl.reason(), "Upgrade u2 completed");
}

TEST_F(ControllerTest, EventLogView) {
  // Five events at heights 1 to 5.
  for (height = 1; height <= 5; ++height) {
    // Degrading at odd heights and recovering at even ones makes each call a real change. Two
    // equal calls in a row would record one event.
    if (height % 2 == 1) {
      ctl.on_health_degraded({});
    } else {
      ctl.on_health_recovered({});
    }
  }
  ASSERT_EQ(ctl.events().size(), 5u);
  const auto heights = [&](std::int64_t limit) {
    std::vector<std::int64_t> out;
    for (const EmergencyEvent& e : ctl.get_event_log(limit)) out.push_back(e.block_height);
    return out;
  };
  EXPECT_EQ(heights(2), (std::vector<std::int64_t>{5, 4}));
  EXPECT_EQ(heights(0), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
  // A negative limit leaves out that many of the oldest events: -2 drops heights 1 and 2. Zero
  // returns the whole log, and a limit of -5 or below leaves nothing of the five.
  EXPECT_EQ(heights(-2), (std::vector<std::int64_t>{5, 4, 3}));
  EXPECT_EQ(heights(50).size(), 5u);
  EXPECT_TRUE(heights(-5).empty());
  EXPECT_TRUE(heights(-9).empty());
  // The count covers the whole log, whatever limit was used to read it.
  EXPECT_EQ(ctl.get_state().at("event_count").as_int64(), 5);
}

TEST_F(ControllerTest, ExposesItsManagers) {
  consensus::UpgradeManager upgrades(clock, counting_random());
  ctl.set_upgrade_manager(&upgrades);
  EXPECT_EQ(ctl.multisig(), &ms);
  EXPECT_EQ(ctl.upgrade_manager(), &upgrades);
  ctl.set_multisig(nullptr);
  EXPECT_EQ(ctl.multisig(), nullptr);
}

TEST(Controller, FounderIsTheConfiguredKeysAddress) {
  LogCapture logs;
  const crypto::KeyPair founder = testing::signer(7);
  const crypto::KeyPair other = testing::signer(8);
  const utils::Bytes msg = utils::to_bytes("challenge");
  ControllerSettings s;
  s.founder_pubkey = founder.public_key_bytes();
  EmergencyController ctl(s);
  EXPECT_TRUE(ctl._verify_founder(founder.public_key_bytes(), founder.sign(msg), msg));
  // The signature is valid for the key given with it, so a check of the signature alone would
  // accept this. The key must also match the configured founder.
  EXPECT_FALSE(ctl._verify_founder(other.public_key_bytes(), other.sign(msg), msg));
  EXPECT_FALSE(ctl._verify_founder(founder.public_key_bytes(), other.sign(msg), msg));
  // A malformed 3-byte key gives a plain refusal and not an exception.
  EXPECT_FALSE(ctl._verify_founder(utils::Bytes(3, 1), utils::Bytes(64, 0), msg));

  // With no founder key configured even a correct signature is refused.
  EmergencyController unconfigured;
  EXPECT_FALSE(unconfigured._verify_founder(founder.public_key_bytes(), founder.sign(msg), msg));
  EXPECT_EQ(logs.last(), "ERROR Founder verification failed: no founder key configured");
}

// The manager writes to an in-memory store here. Tests build their own controllers, because they
// need to end one and start another on the same data.
class StoredControllerTest : public CommitteeTest {
 protected:
  StoredControllerTest() { EXPECT_TRUE(ms.register_keys(pubkeys())); }
  MemoryStore store;
  MultiSigManager ms{clock, counting_random(), &store};
};

TEST_F(StoredControllerTest, HaltedSurvivesRestart) {
  ControllerSettings s;
  s.store = &store;
  std::string halt;
  {
    // The inner block ends this controller's life, so what the next one knows must come from the
    // store.
    EmergencyController ctl(s, clock);
    ctl.set_multisig(&ms);
    halt = ready(ms, MultiSigAction::EMERGENCY_HALT);
    clock.advance(1);
    ASSERT_TRUE(ctl.emergency_halt("exploit", halt));
  }
  // The later clock shows that since is read back as 1750000001, the time of the halt, and not set
  // at the restart.
  clock.advance(100);
  MultiSigManager ms2(clock, counting_random(), &store);
  ASSERT_TRUE(ms2.register_keys(pubkeys()));
  EmergencyController again(s, clock);
  again.set_multisig(&ms2);
  EXPECT_EQ(again.state(), NetworkState::HALTED);
  EXPECT_FALSE(again.should_produce_blocks());
  EXPECT_EQ(again.reason(), "exploit");
  EXPECT_EQ(again.since(), 1750000001.0);
  ASSERT_EQ(again.events().size(), 1u);
  EXPECT_EQ(again.events()[0].new_state, NetworkState::HALTED);
  // The executed action cannot halt again after the restart.
  EXPECT_FALSE(again.emergency_halt("replay", halt));
  // Halting from HALTED is allowed with a new action, so the replay fails because the reloaded
  // manager knows this one as executed.
  EXPECT_EQ(again.events().size(), 1u);
}

TEST_F(StoredControllerTest, ExecutionAndTransitionCommitTogether) {
  ControllerSettings s;
  s.store = &store;
  EmergencyController ctl(s, clock);
  ctl.set_multisig(&ms);
  // A failed health transition leaves the state as it was.
  store.fail_commit = true;
  // Memory may change only after the commit succeeds; otherwise a restart would return to a state
  // different from the one the node acted on.
  ctl.on_health_degraded({});
  EXPECT_EQ(ctl.state(), NetworkState::NORMAL);
  EXPECT_TRUE(ctl.events().empty());

  const std::string id = ready(ms, MultiSigAction::PAUSE_NETWORK);
  const int commits = store.commits;
  // Set again because the earlier failure used the flag up: the commits made by the signing helper
  // in between must succeed, and so must the retry below.
  store.fail_commit = true;
  EXPECT_FALSE(ctl.pause_network("p", id));
  EXPECT_EQ(ctl.state(), NetworkState::NORMAL);
  EXPECT_TRUE(ctl.events().empty());
  // The failed commit must also undo the execution in the manager, or the approval would be lost
  // without a pause.
  EXPECT_TRUE(ms.is_executable(id));
  EXPECT_FALSE(store.data.controller.has_value());
  ASSERT_TRUE(ctl.pause_network("p", id));
  // Signing commits came before the count was taken and the failed attempt does not count, so the
  // difference of one is the successful pause. Two commits would allow a crash between execution
  // and transition.
  EXPECT_EQ(store.commits, commits + 1);  // one transaction for both
  EXPECT_EQ(store.data.controller->state, NetworkState::PAUSED);
  EXPECT_EQ(store.data.events.size(), 1u);
  EXPECT_EQ(store.data.actions.back().status, ActionStatus::EXECUTED);
}

}  // namespace
}  // namespace tessaron::emergency
