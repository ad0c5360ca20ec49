// Received weight changes are outside input: arbitrary bytes go through decoding, queueing
// and averaging into a small model, whose weights must stay finite. Half of the runs append
// a correct digest so the bytes reach the parser; the first bytes choose the claimed round
// and sample count.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "ai/engine/model.h"
#include "ai/training/federated.h"
#include "crypto/hash.h"
#include "utils/clock.h"

namespace engine = tessaron::ai::engine;
namespace training = tessaron::ai::training;

namespace {

class Small final : public engine::Model {
 public:
  Small()
      : engine::Model("Small"),
        w(engine::NDArray({2, 2}, 1.0), true),
        b(engine::NDArray({3}, 0.5), true) {
    register_member("w", w);
    register_member("b", b);
  }
  engine::Tensor w, b;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 17) return 0;
  std::int64_t version, samples;
  std::memcpy(&version, data + 1, 8);
  std::memcpy(&samples, data + 9, 8);
  tessaron::utils::Bytes raw(data + 17, data + size);
  if (data[0] & 1) {
    tessaron::utils::Bytes md = tessaron::crypto::sha256(raw);
    raw.insert(raw.end(), md.begin(), md.end());
  }
  static tessaron::utils::ManualClock clock;
  training::FederatedAverager f("me", clock);
  Small model;
  f.snapshot_model("small", model);
  try {
    training::ModelDelta d = f.deserialize_delta(raw, "small", version, "peer", samples);
    f.receive_delta(std::move(d));
  } catch (const std::invalid_argument&) {
    return 0;
  }
  f.apply_federated_average("small", model);
  for (const auto& [k, v] : model.state_dict())
    for (double x : v.values())
      if (!std::isfinite(x)) __builtin_trap();
  return 0;
}
