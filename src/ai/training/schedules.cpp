/*
 * Computes learning rates as functions of the step count alone. The shared step() advances the
 * count, asks the virtual get_lr() and stores the answer in the optimiser, so the first rate
 * applied is that of step 1. The optimiser is held by reference: it must outlive the scheduler,
 * and it keeps its own rate until step() is called.
 */
#include "ai/training/schedules.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace tessaron::ai::training {

LearningRateScheduler::LearningRateScheduler(engine::Optimizer& opt, double base)
    : optimizer(opt), base_lr(base) {}

double LearningRateScheduler::step() {
  ++step_count;
  const double lr = get_lr();
  optimizer.lr = lr;
  return lr;
}

WarmupCosineScheduler::WarmupCosineScheduler(engine::Optimizer& opt, double base,
                                             std::int64_t warmup, std::int64_t total, double min)
    : LearningRateScheduler(opt, base), warmup_steps(warmup), total_steps(total), min_lr(min) {}

// With a warm-up of 100 and a base of 0.001, step 50 gives 0.0005. At step 100 the cosine is 1 and
// the rate is exactly the base. Progress is capped at 1, so the rate stays at min_lr after
// total_steps.
double WarmupCosineScheduler::get_lr() const {
  const double t = static_cast<double>(step_count);
  if (step_count < warmup_steps)
    return base_lr * t / static_cast<double>(std::max<std::int64_t>(warmup_steps, 1));
  const double progress =
      std::min((t - static_cast<double>(warmup_steps)) /
                   static_cast<double>(std::max<std::int64_t>(total_steps - warmup_steps, 1)),
               1.0);
  return min_lr + 0.5 * (base_lr - min_lr) * (1.0 + std::cos(std::numbers::pi * progress));
}

StepScheduler::StepScheduler(engine::Optimizer& opt, double base, std::int64_t size, double g)
    : LearningRateScheduler(opt, base), step_size(size), gamma(g) {
  if (size <= 0) throw std::invalid_argument("step_size must be positive");
}

double StepScheduler::get_lr() const {
  // Floor division, also for a negative count.
  std::int64_t q = step_count / step_size;
  // C++ division truncates towards zero: -1 / 1000 is 0, and this lowers it to -1.
  if (step_count % step_size != 0 && step_count < 0) --q;
  return base_lr * std::pow(gamma, static_cast<double>(q));
}

CyclicScheduler::CyclicScheduler(engine::Optimizer& opt, double base, std::optional<double> max,
                                 std::int64_t length)
    : LearningRateScheduler(opt, base), max_lr(max ? *max : 10.0 * base), cycle_length(length) {
  if (length <= 0) throw std::invalid_argument("cycle_length must be positive");
}

// With a cycle of 500, step 0 gives x = 1 and the base rate, step 125 gives 0.5 and the halfway
// rate, and step 250 gives 0 and max_lr.
double CyclicScheduler::get_lr() const {
  const double pos = static_cast<double>(step_count) / static_cast<double>(cycle_length);
  const double c = std::floor(pos);
  const double x = std::fabs(pos - c - 0.5) * 2.0;
  return base_lr + (max_lr - base_lr) * std::max(0.0, 1.0 - x);
}

}  // namespace tessaron::ai::training
