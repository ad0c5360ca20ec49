// Restores every consensus record from untrusted JSON: malformed input must
// end in an exception, never a crash; what restores must write back and
// restore again to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "consensus/attestation_rewards.h"
#include "consensus/election.h"
#include "consensus/finality.h"
#include "consensus/slot_clock.h"
#include "consensus/validator.h"
#include "utils/json.h"

namespace {

using namespace tessaron::consensus;
namespace json = tessaron::utils::json;

// Anything thrown that does not derive from std::exception escapes this and ends the run. Calls
// nest below, so a refusal inside an inner one does not skip the steps that follow it in the outer
// one.
template <typename F>
void guarded(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
  }
}

// Compares the written JSON text, so a difference counts only if it shows in the output. It aborts
// rather than throws, because guarded would swallow an exception.
void check_same(const json::Value& a, const json::Value& b) {
  if (json::to_json(a) != json::to_json(b)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The shift binds tighter than the comparison, so the limit is 65536 bytes.
  if (size > 1 << 16) return 0;
  json::Value v;
  try {
    v = json::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  guarded([&] {
    // Elections and finality records are restored against this registry, so they are tried only
    // when the registry itself accepts the document.
    auto r = ValidatorRegistry::from_dict(v);
    check_same(r.to_dict(), ValidatorRegistry::from_dict(r.to_dict()).to_dict());
    r.ranked_by_stake(false);
    guarded([&] {
      ValidatorElection fresh(r);
      fresh.run_election(0, ValidatorElection::genesis_seed());
    });
    guarded([&] {
      auto e = ValidatorElection::from_dict(v, r);
      check_same(e.to_dict(), ValidatorElection::from_dict(e.to_dict(), r).to_dict());
    });
    guarded([&] {
      auto f = FinalityTracker::from_dict(v, r);
      check_same(f.to_dict(), FinalityTracker::from_dict(f.to_dict(), r).to_dict());
      f.required_attestations();
    });
  });
  guarded([&] {
    auto t = AttestationTracker::from_dict(v);
    check_same(t.to_dict(), AttestationTracker::from_dict(t.to_dict()).to_dict());
  });
  guarded([&] { Validator::from_dict(v).to_dict(); });
  guarded([&] { ElectionResult::from_dict(v).to_dict(); });
  guarded([&] { BlockFinality::from_dict(v).to_dict(); });
  guarded([&] { finality::Attestation::from_dict(v).to_dict(); });
  guarded([&] { SlotInfo::from_dict(v).to_dict(); });
  guarded([&] {
    SlotClock c = SlotClock::from_dict(v);
    // These times lie far beyond what a 64-bit slot number can hold, about 9.2e18, on both sides
    // of zero.
    c.slot_at_time(1e300);
    c.slot_at_time(-1e300);
  });
  return 0;
}
