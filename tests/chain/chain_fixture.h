// Fixtures of the chain object's tests: a scratch folder, founder keys from
// seeds, a plain environment and a consensus engine that records its calls.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "chain/blockchain.h"
#include "chain/consensus_engine.h"
#include "crypto/keys.h"
#include "support/keys.h"
#include "support/temp_dir.h"
#include "utils/bytes.h"
#include "utils/config.h"
#include "utils/json.h"

namespace tessaron::chain::testing {

using utils::Bytes;
namespace json = utils::json;

using test_support::TempDir;

// The character's code becomes the seed byte, so founder_key() and founder_key('s') start from
// different seeds and give a test two distinct identities.
inline crypto::KeyPair founder_key(char c = 'F') {
  return test_support::key_from_seed(static_cast<std::uint8_t>(c));
}

// The environment of a node outside a stress test.
inline const utils::MapEnvironment& plain_env() {
  // Built on the first call and kept until the program ends, so callers may hold the returned
  // reference. Because the function is inline, every test file shares this one object.
  static const utils::MapEnvironment env{};
  return env;
}

// Records what the chain asks of its engine.
struct FakeEngine : ConsensusEngine {
  std::vector<GenesisValidator> validators;
  std::map<std::int64_t, Bytes> elections;  // epoch -> seed
  // An epoch counts as elected once run_election has stored a seed for it, or once a test puts an
  // entry into the map itself.
  bool has_election(std::int64_t epoch) const override { return elections.contains(epoch); }
  void run_election(std::int64_t epoch, utils::ByteView seed) override {
    // The seed is copied because a view does not own its bytes. A second election for the same
    // epoch overwrites the first, so the map shows the last seed and not the number of calls.
    elections[epoch] = Bytes(seed.begin(), seed.end());
  }
  void resume_epoch(std::int64_t, utils::ByteView, double) override {}
  bool validate_block_proposer(std::int64_t, utils::ByteView) const override { return true; }
  bool submit_attestation(std::int64_t, utils::ByteView, utils::ByteView,
                          utils::ByteView) override {
    return true;
  }
  bool is_finalized(std::int64_t, utils::ByteView) const override { return true; }
  bool report_double_sign(utils::ByteView, utils::ByteView, utils::ByteView, std::int64_t,
                          utils::ByteView, utils::ByteView) override {
    return true;
  }
  json::Value get_status() const override {
    json::Object o;
    o.set("epoch", 0LL);
    return json::Value(std::move(o));
  }
  // Code under test that reaches for the registry must cope with null here.
  consensus::ValidatorRegistry* registry() override { return nullptr; }
  std::optional<Bytes> get_proposer(std::int64_t) const override { return proposer; }
  std::vector<Bytes> nvn_addresses() const override { return nvns; }
  ConsensusBlockOutcome process_block(std::int64_t slot, utils::ByteView, utils::ByteView, double,
                                      std::int64_t transfers) override {
    // Just the slot and the transfer count are kept, in call order; the other arguments are
    // dropped.
    processed.emplace_back(slot, transfers);
    // The outcome is not reset after use, so one value set by a test answers each later call until
    // the test changes it.
    return next_outcome;
  }
  std::optional<Bytes> proposer;
  std::vector<Bytes> nvns;
  std::vector<std::pair<std::int64_t, std::int64_t>> processed;
  ConsensusBlockOutcome next_outcome;
};

struct EngineLog {
  // These are plain pointers that own nothing: read an entry only while the engine's real owner is
  // still alive.
  std::vector<FakeEngine*> built;
};

}  // namespace tessaron::chain::testing
