// Random operations on the multi-signature manager and the emergency
// controller. Nothing may crash, and the state may leave PAUSED or HALTED, or
// enter HALTED, only by an executed action of the operation's type that holds
// three valid signatures of distinct keys registered at that moment, with
// its timelock passed on both clocks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "crypto/keys.h"
#include "emergency/controller.h"
#include "emergency/multisig.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/logging.h"

namespace {

using namespace tessaron::emergency;
namespace utils = tessaron::utils;
namespace crypto = tessaron::crypto;

constexpr int kKeys = 7;  // 5 registered at first, 2 outsiders

// Built once from fixed seed texts, so a given input meets the same signers in every run.
const std::vector<crypto::KeyPair>& keys() {
  static const std::vector<crypto::KeyPair> k = [] {
    std::vector<crypto::KeyPair> out;
    for (int i = 0; i < kKeys; ++i) {
      out.push_back(
          crypto::KeyPair::from_seed(utils::to_bytes("fuzz-signer-" + std::to_string(i))));
    }
    return out;
  }();
  return k;
}

// Past the end it returns 0 instead of failing. The main loop tests done() only between
// operations, so an operation cut short still runs, with zeros for its remaining arguments.
class Reader {
 public:
  Reader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool done() const { return i_ >= n_; }
  std::uint8_t byte() { return i_ < n_ ? d_[i_++] : 0; }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t i_ = 0;
};

[[noreturn]] void fail() { std::abort(); }

// What must hold of an action that just moved the state.
void check_executed(const MultiSigManager& ms, const std::string& id, MultiSigAction type,
                    const std::set<crypto::PublicKey>& registered,
                    const utils::ManualClock& clock) {
  const PendingAction* a = ms.get_action(id);
  if (a == nullptr || a->status != ActionStatus::EXECUTED || a->action_type != type) fail();
  // The proposer signs before the action has an id, so that signature covers the message with an
  // empty id, while co-signers cover the real one. Each signature is verified against the form its
  // signer must have used.
  const utils::Bytes with_id = MultiSigManager::get_signing_message(id, type, a->params);
  const utils::Bytes without_id = MultiSigManager::get_signing_message("", type, a->params);
  std::set<crypto::PublicKey> good;
  for (const auto& [key, sig] : a->signatures) {
    // Membership is tested against the keys registered now, not at signing time. A signature by a
    // key that a later registration dropped no longer counts towards the three.
    if (!registered.contains(key)) continue;
    const bool proposer = key == a->proposer;
    if (crypto::KeyPair::verify(key, sig, proposer ? without_id : with_id)) good.insert(key);
  }
  if (good.size() < 3) fail();
  const double lock = timelock_seconds(type);
  // The wall clock can be moved back, so the elapsed time may even be negative. Writing the test
  // as a negated >= makes a NaN fail as well.
  if (!(clock.wall() - a->created_at >= lock)) fail();
  // Checked only if the action recorded a monotonic time; the wall clock test above applies in
  // either case.
  if (a->created_monotonic && !(clock.monotonic() - *a->created_monotonic >= lock)) fail();
}

}  // namespace

// Each pass reads one operation, notes the state and event count, runs the operation and then
// judges what changed. The multi-signature manager is not asked whether a move was allowed:
// check_executed works that out again from the stored signatures, the clocks and the set of keys
// kept here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  static const bool quiet = [] {
    utils::set_level(utils::LogLevel::CRITICAL);
    utils::get_logger("emergency").set_level(utils::LogLevel::CRITICAL);
    return true;
  }();
  (void)quiet;

  Reader in(data, size);
  utils::ManualClock clock(1750000000.0, 100.0);
  // A counting byte replaces randomness, so a run repeats exactly from its input. The lambda holds
  // it by reference, so it must be declared before the manager that uses it.
  std::uint8_t counter = 0;
  MultiSigManager ms(clock, [&counter](std::span<std::uint8_t> out) {
    for (auto& b : out) b = counter++;
  });
  EmergencyController ctl({}, clock);
  // The controller is given the manager's address. The manager is declared first and therefore
  // destroyed last.
  ctl.set_multisig(&ms);

  // The harness's own copy of the registered keys, which check_executed relies on. It changes only
  // when register_keys accepts a list, so a refused list must leave the old keys in force.
  std::set<crypto::PublicKey> registered;
  const auto register_set = [&](const std::array<int, 5>& idx, bool corrupt) {
    std::vector<utils::Bytes> list;
    for (int i : idx) list.push_back(keys()[static_cast<std::size_t>(i)].public_key_bytes());
    // Shortens the fifth key by one byte, making the list malformed.
    if (corrupt) list[4].pop_back();
    if (ms.register_keys(list)) {
      registered.clear();
      for (const auto& k : list) registered.insert(*crypto::PublicKey::from_bytes(k));
    }
  };
  register_set({0, 1, 2, 3, 4}, false);

  std::vector<std::string> ids;
  const auto pick_id = [&](std::uint8_t b) -> std::string {
    // Gives an unknown id when none exist or the byte is 0xFF. Otherwise the byte wraps over the
    // ids: with three of them, 7 picks index 1.
    if (ids.empty() || b == 0xFF) return "no-such-action";
    return ids[b % ids.size()];
  };

  while (!in.done()) {
    const std::uint8_t op = in.byte() % 14;
    const NetworkState before = ctl.state();
    const std::size_t events_before = ctl.events().size();
    std::string used;
    MultiSigAction want{};
    bool moved_by_multisig = false;
    try {
      switch (op) {
        case 0: {  // propose
          // Gives 1 to 7. A number without an action would make value() throw, which the catch
          // below treats as a failure.
          const auto type = action_from_int(1 + in.byte() % 7).value();
          const auto& k = keys()[in.byte() % kKeys];
          utils::json::Object params{{"n", static_cast<int>(in.byte() % 4)}};
          // 1 signs over a wrong id, 2 flips a bit in the signature, 0 and 3 leave it valid. The
          // key may still be one that is not registered.
          const std::uint8_t how = in.byte() % 4;
          utils::Bytes sig =
              k.sign(MultiSigManager::get_signing_message(how == 1 ? "x" : "", type, params));
          if (how == 2) sig[0] ^= 1;
          if (auto id = ms.create_action(type, params, k.public_key_bytes(), sig)) {
            ids.push_back(*id);
          }
          break;
        }
        case 1:
        case 2: {  // co-sign
          const std::string id = pick_id(in.byte());
          const auto& k = keys()[in.byte() % kKeys];
          const PendingAction* a = ms.get_action(id);
          const std::uint8_t how = in.byte() % 4;
          // For an unknown id there is no message to sign, so zeros of signature length are passed
          // and sign_action is still called.
          utils::Bytes sig(64, 0);
          if (a != nullptr) {
            // With 1 the co-signer signs the empty-id message, the form that belongs to a
            // proposer.
            sig = k.sign(MultiSigManager::get_signing_message(how == 1 ? "" : id, a->action_type,
                                                              a->params));
          }
          if (how == 2) sig[5] ^= 0x40;
          ms.sign_action(id, k.public_key_bytes(), sig);
          break;
        }
        case 3: {  // cancel
          const std::string id = pick_id(in.byte());
          const auto& k = keys()[in.byte() % kKeys];
          const PendingAction* a = ms.get_action(id);
          if (a != nullptr) {
            ms.cancel_action(
                id, k.public_key_bytes(),
                k.sign(MultiSigManager::get_signing_message(id, a->action_type, a->params)));
          }
          break;
        }
        case 4:  // execute outside the controller: marks only
          // This may use up an action but must not move the network. moved_by_multisig stays
          // false, so leaving PAUSED or HALTED here fails below.
          ms.execute(pick_id(in.byte()));
          break;
        case 5: {  // re-register keys
          std::array<int, 5> idx{};
          // Indices are drawn independently, so a list may repeat a key or include the two
          // outsiders.
          for (int& i : idx) i = in.byte() % kKeys;
          register_set(idx, in.byte() % 8 == 0);
          break;
        }
        case 6: {  // clocks: wall and monotonic move apart
          const std::uint8_t b = in.byte();
          const double step = static_cast<double>(in.byte()) * 60.0;
          // Bit 0 moves the wall clock and bit 1 turns that move backwards; bit 2 moves the
          // monotonic clock, only ever forwards. With b = 7 and a next byte of 2, the wall clock
          // goes back 120 seconds and the monotonic clock forward 960.
          if (b & 1) clock.set_wall(clock.wall() + ((b & 2) ? -step : step));
          if (b & 4) clock.set_monotonic(clock.monotonic() + step * 8);
          break;
        }
        case 7:
          // The id and the expected type are noted before the call, so the checks after the switch
          // know which action must justify the move.
          used = pick_id(in.byte());
          want = MultiSigAction::PAUSE_NETWORK;
          moved_by_multisig = ctl.pause_network("fuzz", used);
          break;
        case 8:
          used = pick_id(in.byte());
          want = MultiSigAction::RESUME_NETWORK;
          moved_by_multisig = ctl.resume_network(used);
          break;
        case 9:
          used = pick_id(in.byte());
          want = MultiSigAction::EMERGENCY_HALT;
          moved_by_multisig = ctl.emergency_halt("fuzz", used);
          break;
        case 10:
          used = pick_id(in.byte());
          want = MultiSigAction::RESUME_FROM_HALT;
          moved_by_multisig = ctl.resume_from_halt(used);
          break;
        // Health reports need no signatures, so they must neither lift a pause or halt nor cause a
        // halt.
        case 11: {
          const utils::json::Object m{{"v", static_cast<int>(in.byte())}};
          switch (in.byte() % 3) {
            case 0:
              ctl.on_health_degraded(m);
              break;
            case 1:
              ctl.on_health_critical(m);
              break;
            default:
              ctl.on_health_recovered(m);
          }
          break;
        }
        case 12:
          ctl.enter_upgrade_mode("u");
          break;
        default:
          ctl.exit_upgrade_mode("u", in.byte() & 1);
      }
    } catch (const std::exception&) {
      fail();  // no operation here has malformed arguments
    }

    const NetworkState after = ctl.state();
    const bool new_event = ctl.events().size() != events_before;
    if (moved_by_multisig) {
      // A successful operation must also leave an event behind.
      if (!new_event) fail();
      check_executed(ms, used, want, registered, clock);
    } else if (op >= 7 && op <= 10 && new_event) {
      fail();  // a refused operation changed something
    }
    const bool left_paused = before == NetworkState::PAUSED && after != before;
    const bool left_halted = before == NetworkState::HALTED && after != before;
    // Judged by a new event and not by the previous state, so halting again while already HALTED
    // is checked too. An event from any other source that ends in HALTED fails as well.
    const bool entered_halt = after == NetworkState::HALTED && new_event;
    if ((left_paused || left_halted || entered_halt) && !moved_by_multisig) fail();
    // A pause may end by resuming or by escalating to a halt, while a halt ends only through
    // RESUME_FROM_HALT.
    if (left_paused && want != MultiSigAction::RESUME_NETWORK &&
        want != MultiSigAction::EMERGENCY_HALT)
      fail();
    if (left_halted && want != MultiSigAction::RESUME_FROM_HALT) fail();
    if (entered_halt && want != MultiSigAction::EMERGENCY_HALT) fail();
  }
  return 0;
}
