/*
 * Provides the signing committee shared by the emergency tests. Helpers take the manager as an
 * argument, so one set of keys serves several managers, including one reopened on a store. An
 * action goes through propose, which signs without an id, then cosign, which signs with the id the
 * manager assigned; ready does both until three signatures are present.
 */
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "emergency/multisig.h"
#include "test_support.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::emergency::testing {

// Five registered signers, a manual clock and reproducible ids.
class CommitteeTest : public ::testing::Test {
 protected:
  CommitteeTest() {
    for (int i = 0; i < 5; ++i) keys.push_back(signer(i));
    outsider = signer(99);
  }

  std::vector<utils::Bytes> pubkeys() const {
    std::vector<utils::Bytes> out;
    for (const auto& k : keys) out.push_back(k.public_key_bytes());
    return out;
  }

  static utils::Bytes message(const std::string& id, MultiSigAction type,
                              const utils::json::Object& params) {
    return MultiSigManager::get_signing_message(id, type, params);
  }

  std::optional<std::string> propose(MultiSigManager& ms, MultiSigAction type,
                                     utils::json::Object params = {}, int who = 0) {
    // No id exists yet, so the proposer signs with an empty one. This must come before the next
    // statement, which moves params away.
    const utils::Bytes sig = keys[static_cast<std::size_t>(who)].sign(message("", type, params));
    return ms.create_action(type, std::move(params),
                            keys[static_cast<std::size_t>(who)].public_key_bytes(), sig);
  }

  bool cosign(MultiSigManager& ms, const std::string& id, int who) {
    // The type and parameters are read from the stored action, so the signature covers what the
    // manager holds. An unknown id gives false.
    const PendingAction* a = ms.get_action(id);
    if (a == nullptr) return false;
    const crypto::KeyPair& k = keys[static_cast<std::size_t>(who)];
    return ms.sign_action(id, k.public_key_bytes(), k.sign(message(id, a->action_type, a->params)));
  }

  // Proposed by signer 0, co-signed by 1 and 2.
  std::string ready(MultiSigManager& ms, MultiSigAction type, utils::json::Object params = {}) {
    std::optional<std::string> id = propose(ms, type, std::move(params));
    EXPECT_TRUE(id.has_value());
    // ASSERT macros need a void function, so the helper records the failure and returns an empty
    // id.
    if (!id) return "";
    EXPECT_TRUE(cosign(ms, *id, 1));
    EXPECT_TRUE(cosign(ms, *id, 2));
    return *id;
  }

  // Some tests compare times derived from this start exactly, such as 1750000005 after five
  // seconds.
  utils::ManualClock clock{1750000000.0, 1000.0};
  std::vector<crypto::KeyPair> keys;
  crypto::KeyPair outsider;
};

}  // namespace tessaron::emergency::testing
