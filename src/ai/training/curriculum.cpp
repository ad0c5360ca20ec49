/*
 * Decides how hard training data may be, when a score is worth learning from, and how far to raise
 * the learning rate. CurriculumManager turns errors or row distances into difficulties, compares
 * them with a limit that grows with its step count, and draws a batch from the rows within it.
 * CurriculumScheduler maps a step count of its own to a phase. PlateauDetector judges the trend of
 * recent losses, so they must be fed to it in the order they occur.
 */
#include "ai/training/curriculum.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ai/training/replay_buffer.h"
#include "protocol/ai.h"
#include "utils/numeric.h"

namespace tessaron::ai::training {

namespace {

double mean_of(const std::vector<double>& v) {
  return v.empty() ? 0.0 : utils::neumaier_sum(v) / static_cast<double>(v.size());
}

double population_std(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  const double m = mean_of(v);
  std::vector<double> sq;
  sq.reserve(v.size());
  for (double x : v) sq.push_back((x - m) * (x - m));
  return std::sqrt(mean_of(sq));
}

// The negated test also sends a NaN spread to the all-zero result, and returns before an empty
// vector's end iterators would be dereferenced. The small term keeps the top value just under 1:
// {1, 2, 3} becomes 0, about 0.5 and about 1.
std::vector<double> min_max_scaled(const std::vector<double>& v) {
  std::vector<double> out(v.size(), 0.0);
  if (!(population_std(v) > 0.0)) return out;
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = (v[i] - *lo) / (*hi - *lo + 1e-8);
  return out;
}

}  // namespace

CurriculumManager::CurriculumManager(CurriculumConfig config) : config_(std::move(config)) {}

double CurriculumManager::current_difficulty() const {
  const double init = config_.initial_difficulty;
  // With the defaults, step 500 gives 0.3 + 0.7 * 0.5 = 0.65, and from step 1000 on the result
  // stays 1. A ramp of zero or fewer steps counts as 1, which avoids dividing by zero.
  const double ramp =
      std::min(static_cast<double>(step_count_) /
                   static_cast<double>(std::max<std::int64_t>(config_.ramp_steps, 1)),
               1.0);
  return init + (1.0 - init) * ramp;
}

std::vector<double> CurriculumManager::score_difficulty(
    const engine::NDArray& features, const std::optional<std::vector<double>>& errors) const {
  if (errors) return min_max_scaled(*errors);
  if (features.ndim() != 2) throw std::invalid_argument("features must be a matrix");
  const std::size_t n = features.shape()[0], d = features.shape()[1];
  std::vector<double> means(d);
  std::vector<double> col(n);
  for (std::size_t j = 0; j < d; ++j) {
    for (std::size_t i = 0; i < n; ++i) col[i] = features[i * d + j];
    means[j] = mean_of(col);
  }
  std::vector<double> dev(n);
  std::vector<double> sq(d);
  // Euclidean distance of each row from the column means, so rows far from the average count as
  // hard.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < d; ++j) {
      const double x = features[i * d + j] - means[j];
      sq[j] = x * x;
    }
    dev[i] = std::sqrt(utils::neumaier_sum(sq));
  }
  return min_max_scaled(dev);
}

engine::NDArray CurriculumManager::select_batch(const engine::NDArray& data, std::size_t batch_size,
                                                const std::optional<std::vector<double>>& given) {
  if (data.ndim() != 2) throw std::invalid_argument("data must be a matrix");
  const std::size_t n = data.shape()[0], d = data.shape()[1];
  std::vector<double> diff = given ? *given : score_difficulty(data);
  if (diff.size() != n) throw std::invalid_argument("one difficulty per row is needed");
  const double limit = current_difficulty();
  std::vector<std::size_t> eligible;
  // A NaN difficulty fails this comparison, so such a row gets in only through the fallback below.
  for (std::size_t i = 0; i < n; ++i)
    if (diff[i] <= limit) eligible.push_back(i);
  if (eligible.size() < batch_size) {
    eligible.resize(n);
    for (std::size_t i = 0; i < n; ++i) eligible[i] = i;
  }
  // Equal weights make the draw uniform. The picks are positions in eligible, not row numbers:
  // with eligible {2, 5, 7}, pick 1 copies row 5.
  std::vector<std::size_t> picks =
      weighted_draw(std::vector<double>(eligible.size(), 1.0), batch_size);
  engine::NDArray out({picks.size(), d});
  for (std::size_t k = 0; k < picks.size(); ++k)
    for (std::size_t j = 0; j < d; ++j) out[k * d + j] = data[eligible[picks[k]] * d + j];
  // Counted last, so a call that throws does not move the ramp.
  ++step_count_;
  return out;
}

utils::json::Value CurriculumManager::get_stats() const {
  utils::json::Object cfg;
  cfg.set("initial_difficulty", config_.initial_difficulty);
  cfg.set("ramp_steps", static_cast<long long>(config_.ramp_steps));
  cfg.set("difficulty_metric", config_.difficulty_metric);
  utils::json::Object o;
  o.set("step", static_cast<long long>(step_count_));
  o.set("current_difficulty", current_difficulty());
  o.set("config", std::move(cfg));
  return o;
}

int CurriculumScheduler::phase() const {
  if (step_count_ < protocol::CURRICULUM_PHASE1_END) return 1;
  if (step_count_ < protocol::CURRICULUM_PHASE2_END) return 2;
  return 3;
}

// Phase 1 takes only clear cases, strictly below the easy or above the hard threshold; scores
// between them, or equal to either, wait for phase 2.
bool CurriculumScheduler::should_train_on(double score) const {
  if (phase() != 1) return true;
  return score < protocol::CURRICULUM_EASY_THRESHOLD || score > protocol::CURRICULUM_HARD_THRESHOLD;
}

// The new loss is stored before the check and so counts in it. Off a plateau the boost fades by 1%
// per update, for example 1.5 to 1.485, and stops at 1.
void PlateauDetector::update(double loss) {
  losses_.push_back(loss);
  const auto window = static_cast<std::size_t>(protocol::PLATEAU_WINDOW);
  while (losses_.size() > 3 * window) losses_.pop_front();
  if (is_plateau())
    multiplier_ = std::min(multiplier_ * protocol::PLATEAU_LR_BOOST, protocol::PLATEAU_MAX_BOOST);
  else
    multiplier_ = std::max(1.0, multiplier_ * 0.99);
}

bool PlateauDetector::is_plateau() const {
  const auto window = static_cast<std::size_t>(protocol::PLATEAU_WINDOW);
  if (losses_.size() < window) return false;
  const std::size_t half = window / 2;
  const std::size_t start = losses_.size() - window;
  std::vector<double> early(losses_.begin() + static_cast<std::ptrdiff_t>(start),
                            losses_.begin() + static_cast<std::ptrdiff_t>(start + half));
  std::vector<double> late(losses_.begin() + static_cast<std::ptrdiff_t>(start + half),
                           losses_.end());
  const double e = mean_of(early), l = mean_of(late);
  if (!(e > 0.0)) return false;
  return (e - l) / std::fabs(e) < protocol::PLATEAU_MIN_IMPROVEMENT;
}

}  // namespace tessaron::ai::training
