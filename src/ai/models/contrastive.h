#pragma once
// Contrastive pre-training of the VAE's encoder: two masked and noised views of each row,
// mu of each through a projection head 8-16-8, ContrastiveLoss between them. `parameters` is
// the head only, so an optimiser joined with the VAE's holds every encoder tensor once.

#include <cstdint>
#include <vector>

#include "ai/engine/layers.h"
#include "ai/engine/model.h"
#include "ai/engine/optim.h"
#include "ai/learned.h"
#include "ai/models/common.h"
#include "ai/models/vae.h"

namespace tessaron::ai::models {

class ContrastiveLearner : private SeededBuild, public engine::Model {
 public:
  static constexpr std::size_t kMinRows = 4;
  static constexpr std::size_t kMaxRows = 64;

  explicit ContrastiveLearner(VAEEncoder& encoder, double temperature = 0.5);

  // Projected representation of clipped rows.
  Tensor project(const Tensor& clipped) const;
  Tensor forward(const std::vector<Tensor>& inputs) override;
  // One step on 4..64 rows inside the seeded scope of this step; returns the loss. A
  // non-finite loss throws before any step.
  double train_step(const NDArray& rows, engine::Optimizer& optimizer);
  double train_step(const FloatRows& rows, engine::Optimizer& optimizer);
  // A masked and noised copy of clipped rows; draws from the process generator.
  NDArray augment(const NDArray& clipped) const;

  double temperature;
  double mask_ratio = 0.15;
  double noise_std = 0.05;
  std::int64_t steps() const { return steps_; }

 private:
  VAEEncoder& encoder_;
  engine::Dense head1_, head2_;
  std::int64_t steps_ = 0;
};

}  // namespace tessaron::ai::models
