/*
 * Combines component scores and transaction context into one score by letting one token per
 * component attend to the others. component_tokens and context_row fix the input order,
 * tokens_infer builds the tokens, and attention with a zero-started head does the rest.
 * forward_tokens is the Tensor twin used by train_step, and it must match the inference path. The
 * correlation and breakdown reports reuse the attention weights without the head. train_step
 * advances the counter that decides readiness.
 */
#include "ai/models/meta_ensemble.h"

#include <stdexcept>

#include "ai/engine/losses.h"

namespace tessaron::ai::models {

namespace {
// A missing key reads as 0.0, so an absent component looks the same as one that scored zero.
double lookup(const std::map<std::string, double>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? 0.0 : it->second;
}
}  // namespace

// Members are built in declaration order, and model_embedding takes its draws from the process
// generator in its turn; reordering the members can change the initial weights.
MetaEnsemble::MetaEnsemble()
    : engine::Model("MetaEnsemble"),
      value_embed(1, kDim),
      context_embed(kContext, kDim),
      model_embedding(engine::process_rng::randn({kModels, kDim}) * 0.1, true),
      attention(kDim, 2),
      head(kDim, 1) {
  head.weight.set_data(NDArray(head.weight.shape(), 0.0));
  head.bias->set_data(NDArray(head.bias->shape(), 0.0));
  register_member("value_embed", value_embed);
  register_member("context_embed", context_embed);
  register_member("model_embedding", model_embedding);
  register_member("attention", attention);
  register_member("head", head);
  built();
}

NDArray MetaEnsemble::component_tokens(const std::map<std::string, double>& components) {
  NDArray t({1, kModels, 1});
  // Position i also selects row i of model_embedding, so the order of kComponentNames is tied to
  // the trained weights.
  for (std::size_t i = 0; i < kModels; ++i) t[i] = lookup(components, kComponentNames[i]);
  return t;
}

NDArray MetaEnsemble::context_row(const std::map<std::string, double>& context) {
  NDArray c({1, kContext});
  for (std::size_t i = 0; i < kContext; ++i) c[i] = lookup(context, kContextNames[i]);
  return c;
}

Tensor MetaEnsemble::forward_tokens(const Tensor& scores, const Tensor& context) const {
  if (scores.ndim() != 3 || scores.shape()[1] != kModels || scores.shape()[2] != 1 ||
      context.ndim() != 2 || context.shape()[1] != kContext ||
      context.shape()[0] != scores.shape()[0])
    throw std::invalid_argument("MetaEnsemble expects scores (b, 4, 1) and context (b, 6)");
  const auto b = static_cast<std::int64_t>(scores.shape()[0]);
  // The added token axis lets one context vector broadcast onto the four tokens of its example.
  Tensor ctx = context_embed(context).reshape({b, 1, static_cast<std::int64_t>(kDim)});
  Tensor tokens = value_embed(scores) + model_embedding + ctx;  // (b, 4, 16)
  Tensor x = attention(tokens, tokens, tokens).relu();
  return head(x.mean({1}));
}

Tensor MetaEnsemble::forward(const std::vector<Tensor>& inputs) {
  if (inputs.size() != 2) throw std::invalid_argument("MetaEnsemble takes scores, context");
  return forward_tokens(inputs[0], inputs[1]);
}

// Does no shape checks of its own; callers pass (b, 4, 1) scores and (b, 6) context with equal b.
NDArray MetaEnsemble::tokens_infer(const NDArray& scores, const NDArray& context) const {
  const auto b = static_cast<std::int64_t>(scores.shape()[0]);
  NDArray ctx =
      dense_infer(context_embed, context).reshape({b, 1, static_cast<std::int64_t>(kDim)});
  return dense_infer(value_embed, scores) + model_embedding.data() + ctx;
}

// Readiness is not consulted here: a network short of its 100 steps still answers.
double MetaEnsemble::score(const std::map<std::string, double>& components,
                           const std::map<std::string, double>& context) const {
  NDArray tokens = tokens_infer(component_tokens(components), context_row(context));
  NDArray x = relu_infer(attention_infer(attention, tokens, tokens, tokens));
  NDArray pooled = engine::sum(x, {1}) * (1.0 / static_cast<double>(kModels));
  return clamped_score(dense_infer(head, pooled)[0], "MetaEnsemble");
}

double MetaEnsemble::train_step(const NDArray& scores, const NDArray& contexts,
                                const NDArray& targets, engine::Optimizer& optimizer) {
  // Covers the targets and the batch size; the remaining score and context shapes are checked in
  // forward_tokens.
  if (targets.ndim() != 2 || targets.shape()[1] != 1 || scores.ndim() != 3 ||
      targets.shape()[0] != scores.shape()[0] || targets.shape()[0] == 0)
    throw std::invalid_argument("MetaEnsemble training expects (b, 1) targets for b examples");
  double loss_value = 0.0;
  {
    // The seed moves with the step counter, so step k draws the same numbers in every run.
    engine::DeterministicScope scope(engine::AI_CONSENSUS_SEED + training_steps_);
    Tensor loss =
        engine::MSELoss()(forward_tokens(Tensor(scores), Tensor(contexts)), Tensor(targets));
    loss_value = loss.item();
    // Must precede backward and step: a throw here leaves both weights and counter untouched, and
    // a retry uses the same seed.
    check_finite_loss(loss_value, "MetaEnsemble");
    // Clears the model's gradients as well as the optimizer's, since the optimizer passed in need
    // not hold the same set of tensors.
    zero_grad();
    optimizer.zero_grad();
    loss.backward();
    optimizer.step();
  }
  ++training_steps_;
  return loss_value;
}

// Reads the weights of a single example. They lie head by head, 16 values each, so row 1, column 2
// of head 1 is w[16 + 6].
NDArray MetaEnsemble::attention_weights(const NDArray& scores, const NDArray& context) const {
  NDArray tokens = tokens_infer(scores, context);
  NDArray w;
  attention_infer(attention, tokens, tokens, tokens, std::nullopt, &w);
  // Mean over the heads: (4, 4).
  NDArray out({kModels, kModels}, 0.0);
  const std::size_t heads = attention.num_heads;
  for (std::size_t i = 0; i < kModels * kModels; ++i) {
    std::vector<double> per_head;
    for (std::size_t hh = 0; hh < heads; ++hh) per_head.push_back(w[hh * kModels * kModels + i]);
    out[i] = compensated_mean(per_head);
  }
  return out;
}

std::vector<NDArray> MetaEnsemble::weight_snapshot() const {
  std::vector<NDArray> s;
  for (const auto& t : parameters()) s.push_back(t.data());
  return s;
}

std::vector<std::pair<std::string, double>> MetaEnsemble::get_attention_correlations() const {
  std::vector<NDArray> now = weight_snapshot();
  // Comparing whole weights rather than the step counter also catches changes made outside
  // train_step, such as by another optimizer.
  if (correlations_ && correlations_->first == now) return correlations_->second;
  NDArray w = attention_weights(NDArray({1, kModels, 1}, 0.0), NDArray({1, kContext}, 0.0));
  std::vector<std::pair<std::string, double>> pairs;
  // Takes the upper triangle, six pairs, and averages both directions: tad-msad is the mean of
  // w[1] and w[4], so 0.3 and 0.1 give 0.2.
  for (std::size_t i = 0; i < kModels; ++i)
    for (std::size_t j = i + 1; j < kModels; ++j)
      pairs.emplace_back(std::string(kComponentNames[i]) + "-" + kComponentNames[j],
                         (w[i * kModels + j] + w[j * kModels + i]) / 2.0);
  correlations_.emplace(std::move(now), pairs);
  return pairs;
}

utils::json::Value MetaEnsemble::get_contribution_breakdown(
    const std::map<std::string, double>& components) const {
  // Uses a zero context, so the breakdown can differ from the attention behind an actual score.
  NDArray w = attention_weights(component_tokens(components), NDArray({1, kContext}, 0.0));
  utils::json::Object out;
  for (std::size_t j = 0; j < kModels; ++j) {
    std::vector<double> received;
    // Rows attend and columns are attended to, so column j holds what component j receives, itself
    // included. A mean of 0.25 with a score of 0.8 contributes 0.2.
    for (std::size_t i = 0; i < kModels; ++i) received.push_back(w[i * kModels + j]);
    const double attention_in = compensated_mean(received);
    const double s = lookup(components, kComponentNames[j]);
    utils::json::Object m;
    m.set("score", s);
    m.set("attention", attention_in);
    m.set("contribution", attention_in * s);
    out.set(kComponentNames[j], std::move(m));
  }
  return out;
}

}  // namespace tessaron::ai::models
