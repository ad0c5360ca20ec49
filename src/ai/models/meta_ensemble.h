#pragma once
// Learned combination of the four component scores: each score is a token (its value through
// Dense 1->16, plus a learned embedding of its model, plus the projected context), the tokens
// attend to each other (16, 2 heads), and a head that starts at zero gives the final score.
// Nothing trains it on a node yet, so it is ready only after 100 real training steps.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/engine/layers.h"
#include "ai/engine/model.h"
#include "ai/engine/optim.h"
#include "ai/models/common.h"
#include "utils/json.h"

namespace tessaron::ai::models {

class MetaEnsemble : private SeededBuild, public engine::Model {
 public:
  static constexpr std::int64_t kReadySteps = 100;
  static constexpr std::size_t kModels = 4;
  static constexpr std::size_t kContext = 6;
  static constexpr std::size_t kDim = 16;

  MetaEnsemble();

  bool is_ready() const { return training_steps_ >= kReadySteps; }
  std::int64_t training_steps() const { return training_steps_; }

  // Components tad, msad, scra, esg and the six context values (missing ones are 0.0), as
  // the token matrix (1, 4, 1) and the context row (1, 6).
  static NDArray component_tokens(const std::map<std::string, double>& components);
  static NDArray context_row(const std::map<std::string, double>& context);

  Tensor forward_tokens(const Tensor& scores, const Tensor& context) const;  // (b, 1)
  Tensor forward(const std::vector<Tensor>& inputs) override;                // scores, context
  // Clamped head output; draws nothing and builds no graph.
  double score(const std::map<std::string, double>& components,
               const std::map<std::string, double>& context) const;
  // One supervised step towards target scores (one row per example, MSE) inside the seeded
  // scope of this step; counts towards readiness. A non-finite loss throws before any step.
  double train_step(const NDArray& scores, const NDArray& contexts, const NDArray& targets,
                    engine::Optimizer& optimizer);

  // How much each pair of models attends to each other for neutral inputs, in model order;
  // cached until the weights change.
  std::vector<std::pair<std::string, double>> get_attention_correlations() const;
  // Per model: its score, the attention it receives and their product.
  utils::json::Value get_contribution_breakdown(
      const std::map<std::string, double>& components) const;

  engine::Dense value_embed, context_embed;
  Tensor model_embedding;  // (4, 16)
  engine::MultiHeadAttention attention;
  engine::Dense head;

 private:
  NDArray tokens_infer(const NDArray& scores, const NDArray& context) const;
  NDArray attention_weights(const NDArray& scores, const NDArray& context) const;
  std::vector<NDArray> weight_snapshot() const;

  std::int64_t training_steps_ = 0;
  mutable std::optional<
      std::pair<std::vector<NDArray>, std::vector<std::pair<std::string, double>>>>
      correlations_;
};

inline const char* const kComponentNames[MetaEnsemble::kModels] = {"tad", "msad", "scra", "esg"};
inline const char* const kContextNames[MetaEnsemble::kContext] = {
    "tx_type", "value_log", "sender_nonce", "sender_reputation", "is_contract", "gas_price_ratio"};

}  // namespace tessaron::ai::models
