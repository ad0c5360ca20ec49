#pragma once
// Curriculum over difficulty, the online learner's phase counter and its plateau detector.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ai/engine/ndarray.h"
#include "utils/json.h"

namespace tessaron::ai::training {

struct CurriculumConfig {
  double initial_difficulty = 0.3;
  std::int64_t ramp_steps = 1000;
  std::string difficulty_metric = "reconstruction_error";
};

// A difficulty threshold ramping from easy to hard; batches keep to samples not harder than it.
class CurriculumManager {
 public:
  explicit CurriculumManager(CurriculumConfig config = {});

  double current_difficulty() const;
  // Difficulties in 0..1: of the errors when given, else of each row's distance from the
  // column means; all 0 when they do not vary.
  std::vector<double> score_difficulty(
      const engine::NDArray& features,
      const std::optional<std::vector<double>>& reconstruction_errors = std::nullopt) const;
  // min(batch, eligible) distinct eligible rows in draw order (process-wide generator); every
  // row is eligible when fewer than the batch size are. Counts one step.
  engine::NDArray select_batch(
      const engine::NDArray& data, std::size_t batch_size,
      const std::optional<std::vector<double>>& difficulties = std::nullopt);
  void step() { ++step_count_; }
  void reset() { step_count_ = 0; }
  std::int64_t step_count() const { return step_count_; }
  utils::json::Value get_stats() const;
  const CurriculumConfig& config() const { return config_; }

 private:
  CurriculumConfig config_;
  std::int64_t step_count_ = 0;
};

// Phases 1 (< 500 steps), 2 (< 2,000) and 3.
class CurriculumScheduler {
 public:
  int phase() const;
  bool should_train_on(double score) const;
  void advance() { ++step_count_; }
  std::int64_t step_count() const { return step_count_; }

 private:
  std::int64_t step_count_ = 0;
};

// Raises the learning-rate multiplier while the loss stops falling.
class PlateauDetector {
 public:
  void update(double loss);
  bool is_plateau() const;
  double lr_multiplier() const { return multiplier_; }
  std::size_t history_size() const { return losses_.size(); }

 private:
  std::deque<double> losses_;
  double multiplier_ = 1.0;
};

}  // namespace tessaron::ai::training
