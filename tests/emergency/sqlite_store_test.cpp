/*
 * Runs the SQLite emergency store over real database files in temporary directories, both alone
 * and underneath a multisig manager and controller. The restart test writes through one Node,
 * destroys it and builds a second on the same path, so whatever the second knows of the earlier
 * calls came through the file. The other tests call the store directly to check rollback, nesting,
 * trimming of the event log and refusal of rows planted with raw SQL.
 */
#include "emergency/sqlite_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "emergency/controller.h"
#include "emergency/multisig.h"
#include "fixture.h"
#include "support/temp_dir.h"
#include "utils/sqlite.h"

namespace tessaron::emergency {
namespace {

using emergency::testing::counting_random;
using test_support::TempDir;

// One node's emergency control over a store file, as the node builds it.
struct Node {
  Node(const std::string& path, utils::ManualClock& clock, const std::vector<utils::Bytes>& keys)
      : store(path), ms(clock, counting_random(), &store), ctl(settings(), clock) {
    // Runs for each Node, so on a restart the same keys must also register over a file that
    // already holds actions.
    EXPECT_TRUE(ms.register_keys(keys));
    ctl.set_multisig(&ms);
  }
  // Called while ctl is still being initialised, so it may use only members declared before ctl.
  // It takes the address of store, which is complete by then.
  ControllerSettings settings() {
    ControllerSettings s;
    s.store = &store;
    s.height = [] { return std::int64_t{77}; };
    return s;
  }
  // Has to stay the first member: ms and ctl are both built with its address, and destruction in
  // reverse order keeps it alive until they are gone.
  SqliteEmergencyStore store;
  MultiSigManager ms;
  EmergencyController ctl;
};

class EmergencyStoreTest : public testing::CommitteeTest {
 protected:
  // Gives the same file name on each call within a test, which is what lets a second Node reopen
  // the first one's data.
  std::string path() const { return dir.file("emergency.db"); }
  TempDir dir;
};

TEST_F(EmergencyStoreTest, HaltedNodeStaysHaltedAndForgetsNothing) {
  std::string halt;
  std::string pending;
  utils::Bytes old_proposal;
  {
    Node n(path(), clock, pubkeys());
    // Makes the halt start from DEGRADED, which accounts for the first of the two events and for
    // the old_state checked after the restart.
    n.ctl.on_health_degraded({});
    halt = ready(n.ms, MultiSigAction::EMERGENCY_HALT, {{"why", "exploit"}});
    // Puts time between preparing the action and executing it, so the 1750000002.0 expected below
    // is the moment of the halt and not that of the proposal.
    clock.advance(2);
    ASSERT_TRUE(n.ctl.emergency_halt("exploit", halt));
    // A resume waiting for its timelock, with one co-signature so far.
    auto id = propose(n.ms, MultiSigAction::RESUME_FROM_HALT, {{"h", 1.0}, {"n", 1}});
    ASSERT_TRUE(id);
    pending = *id;
    ASSERT_TRUE(cosign(n.ms, pending, 1));
    // The same signer, action type and params as the halt already executed. After the restart it
    // goes to create_action, which must still see the proposal as spent.
    old_proposal = keys[0].sign(message("", MultiSigAction::EMERGENCY_HALT, {{"why", "exploit"}}));
  }
  // This hour passes while no Node exists. It has to count towards the resume action's timelock,
  // or the last step of the test would be refused.
  clock.advance(3600);
  Node n(path(), clock, pubkeys());
  EXPECT_EQ(n.ctl.state(), NetworkState::HALTED);
  EXPECT_FALSE(n.ctl.should_produce_blocks());
  EXPECT_EQ(n.ctl.reason(), "exploit");
  EXPECT_EQ(n.ctl.since(), 1750000002.0);
  ASSERT_EQ(n.ctl.events().size(), 2u);
  const EmergencyEvent& e = n.ctl.events()[1];
  EXPECT_EQ(e.old_state, NetworkState::DEGRADED);
  EXPECT_EQ(e.new_state, NetworkState::HALTED);
  EXPECT_EQ(e.triggered_by, "multisig");
  // The height comes from the callback in Node::settings, which returns 77.
  EXPECT_EQ(e.block_height, 77);
  EXPECT_EQ(e.timestamp, 1750000002.0);

  // The executed action stays executed; its proposal stays used.
  ASSERT_NE(n.ms.get_action(halt), nullptr);
  EXPECT_EQ(n.ms.get_action(halt)->status, ActionStatus::EXECUTED);
  EXPECT_EQ(n.ms.get_action(halt)->executed_at, 1750000002.0);
  EXPECT_FALSE(n.ctl.emergency_halt("again", halt));
  EXPECT_FALSE(n.ms.create_action(MultiSigAction::EMERGENCY_HALT, {{"why", "exploit"}},
                                  keys[0].public_key_bytes(), old_proposal));

  // The pending action's params kept their number kinds, so the signed
  // message is the same and the third signature completes it.
  const PendingAction* a = n.ms.get_action(pending);
  ASSERT_NE(a, nullptr);
  // A whole-number double is the telling case: if 1.0 were written as 1, it would read back as an
  // integer and the signed text would change.
  EXPECT_TRUE(a->params.find("h")->is_double());
  // The proposer's own signature counts as the first and cosign added the second, so one more
  // reaches the three needed.
  ASSERT_EQ(a->signatures.size(), 2u);
  EXPECT_EQ(a->signatures[0].first, a->proposer);
  ASSERT_TRUE(cosign(n.ms, pending, 2));
  // Its timelock counts from its creation on the wall clock (the process
  // that made it is gone).
  EXPECT_TRUE(n.ctl.resume_from_halt(pending));
  EXPECT_EQ(n.ctl.state(), NetworkState::NORMAL);
}

TEST_F(EmergencyStoreTest, FailedTransactionKeepsNothing) {
  SqliteEmergencyStore store(path());
  // Both writes run before the throw, so the empty loads below show a rollback and not writes that
  // were skipped. The exception must also reach the caller.
  EXPECT_THROW(store.transact([&] {
    store.put_controller({NetworkState::PAUSED, 1.0, "p"});
    store.append_event(EmergencyEvent{}, 10);
    throw std::runtime_error("later write failed");
  }),
               std::runtime_error);
  EXPECT_FALSE(store.load_controller());
  EXPECT_TRUE(store.load_events(10).empty());
  // Nested calls join the open transaction.
  store.transact([&] {
    // The inner call returns before the event is appended, so it must leave the outer transaction
    // open. Using the same store again also shows that a rollback does not block later
    // transactions.
    store.transact([&] { store.put_controller({NetworkState::HALTED, 2.0, "h"}); });
    store.append_event(EmergencyEvent{}, 10);
  });
  ASSERT_TRUE(store.load_controller());
  EXPECT_EQ(store.load_controller()->state, NetworkState::HALTED);
  EXPECT_EQ(store.load_events(10).size(), 1u);
}

TEST_F(EmergencyStoreTest, EventLogKeepsTheNewest) {
  SqliteEmergencyStore store(path());
  for (int i = 0; i < 5; ++i) {
    EmergencyEvent e;
    e.reason = std::to_string(i);
    e.metadata.set("i", i);
    // With a limit of 3, appending "3" drops "0" and appending "4" drops "1", which leaves "2",
    // "3" and "4".
    store.append_event(e, 3);
  }
  const auto events = store.load_events(10);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].reason, "2");
  EXPECT_EQ(events[2].reason, "4");
  EXPECT_EQ(events[2].metadata.find("i")->as_int64(), 4);
  // A smaller limit on loading picks the newest events but still returns them oldest first: "3",
  // then "4".
  const auto newest = store.load_events(2);
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0].reason, "3");
  EXPECT_TRUE(store.load_events(0).empty());
}

TEST_F(EmergencyStoreTest, DamagedRowsAreRefused) {
  struct Case {
    const char* name;
    const char* sql;
  };
  // Each statement is valid SQL that the tables accept, so the refusal has to come from the
  // store's own checks when it reads the row.
  const Case cases[] = {
      {"unknown state",
       "INSERT INTO emergency_controller (id, state, since, reason) VALUES (1, 9, 0, '')"},
      {"params not JSON",
       "INSERT INTO emergency_actions (action_id, action_type, params, proposer, signatures, "
       "created_at, status) VALUES ('x', 1, '{', zeroblob(32), x'', 0, 0)"},
      {"short proposer",
       "INSERT INTO emergency_actions (action_id, action_type, params, proposer, signatures, "
       "created_at, status) VALUES ('x', 1, '{}', zeroblob(31), x'', 0, 0)"},
      {"cut signature",
       "INSERT INTO emergency_actions (action_id, action_type, params, proposer, signatures, "
       "created_at, status) VALUES ('x', 1, '{}', zeroblob(32), zeroblob(95), 0, 0)"},
      {"unknown action type",
       "INSERT INTO emergency_actions (action_id, action_type, params, proposer, signatures, "
       "created_at, status) VALUES ('x', 8, '{}', zeroblob(32), x'', 0, 0)"},
  };
  // A new directory for each case keeps one bad row from causing the failure expected of the next.
  for (const Case& c : cases) {
    TempDir d;
    const std::string file = d.file("e.db");
    { SqliteEmergencyStore create(file); }
    // The store was opened and closed just before so that its tables exist. This temporary
    // connection closes at the end of the statement, before the store reopens the file.
    utils::sqlite::Connection(file).exec(c.sql);
    SqliteEmergencyStore store(file);
    // Opening the damaged file must succeed, since the constructor stands outside the check. Both
    // loads run because a case damages just one of the two tables.
    EXPECT_THROW(
        {
          store.load_controller();
          store.load_actions();
        },
        std::runtime_error)
        << c.name;
  }
}

}  // namespace
}  // namespace tessaron::emergency
