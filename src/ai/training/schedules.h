#pragma once
// Learning-rate schedules: each step sets the optimiser's rate for the new step count.

#include <cstdint>
#include <optional>

#include "ai/engine/optim.h"

namespace tessaron::ai::training {

class LearningRateScheduler {
 public:
  LearningRateScheduler(engine::Optimizer& optimizer, double base_lr);
  virtual ~LearningRateScheduler() = default;
  // Step count + 1, then the optimiser's rate becomes get_lr(), which is returned.
  double step();
  virtual double get_lr() const { return base_lr; }

  engine::Optimizer& optimizer;
  double base_lr;
  std::int64_t step_count = 0;
};

// Linear warm-up to the base rate, then a cosine decay to min_lr at total_steps.
class WarmupCosineScheduler : public LearningRateScheduler {
 public:
  WarmupCosineScheduler(engine::Optimizer& optimizer, double base_lr,
                        std::int64_t warmup_steps = 100, std::int64_t total_steps = 10000,
                        double min_lr = 1e-06);
  double get_lr() const override;
  std::int64_t warmup_steps, total_steps;
  double min_lr;
};

// The base rate times gamma for every step_size steps.
class StepScheduler : public LearningRateScheduler {
 public:
  StepScheduler(engine::Optimizer& optimizer, double base_lr, std::int64_t step_size = 1000,
                double gamma = 0.5);
  double get_lr() const override;
  std::int64_t step_size;
  double gamma;
};

// Triangles from the base rate up to max_lr (10 x base unless given) in the middle of each
// cycle and back.
class CyclicScheduler : public LearningRateScheduler {
 public:
  CyclicScheduler(engine::Optimizer& optimizer, double base_lr,
                  std::optional<double> max_lr = std::nullopt, std::int64_t cycle_length = 500);
  double get_lr() const override;
  double max_lr;
  std::int64_t cycle_length;
};

}  // namespace tessaron::ai::training
