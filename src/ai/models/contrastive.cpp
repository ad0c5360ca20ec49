/*
 * Trains an encoder together with a two-layer projection head by comparing two randomly altered
 * copies of the same rows. train_step clips the rows, draws both copies through augment, projects
 * them and updates the weights from the contrastive loss. The step counter feeds the seed, so
 * equal weights, optimizer state, rows and step number draw the same randomness.
 */
#include "ai/models/contrastive.h"

#include <stdexcept>
#include <string>

#include "ai/engine/losses.h"

namespace tessaron::ai::models {

ContrastiveLearner::ContrastiveLearner(VAEEncoder& encoder, double t)
    : engine::Model("ContrastiveLearner"),
      temperature(t),
      encoder_(encoder),
      head1_(encoder.latent_dim, 16),
      head2_(16, encoder.latent_dim) {
  // Written as a negated comparison so that NaN is refused along with zero and negatives.
  if (!(t > 0.0)) throw std::invalid_argument("temperature must be positive");
  // The encoder is trained through the head but not listed: its owner lists it.
  register_member("_encoder", encoder_);
  register_member("head1", head1_);
  register_member("head2", head2_);
  built();
}

// Expects rows already clipped to -1..1; both callers clip beforehand, and in training the noise
// may then carry values slightly outside.
Tensor ContrastiveLearner::project(const Tensor& clipped) const {
  return head2_(head1_(encoder_.encode(clipped).first).relu());
}

Tensor ContrastiveLearner::forward(const std::vector<Tensor>& inputs) {
  if (inputs.size() != 1) throw std::invalid_argument("ContrastiveLearner takes one input");
  return project(Tensor(clip_unit(inputs[0].data())));
}

NDArray ContrastiveLearner::augment(const NDArray& clipped) const {
  NDArray keep = engine::process_rng::rand(clipped.shape());
  NDArray noise = engine::process_rng::randn(clipped.shape());
  NDArray out(clipped.shape());
  // An entry whose draw falls below mask_ratio is zeroed, but noise is added to masked and kept
  // entries alike.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = (keep[i] < mask_ratio ? 0.0 : clipped[i]) + noise[i] * noise_std;
  return out;
}

double ContrastiveLearner::train_step(const NDArray& rows, engine::Optimizer& optimizer) {
  if (rows.ndim() != 2 || rows.shape()[1] != encoder_.input_dim)
    throw std::invalid_argument("contrastive training expects (n, " +
                                std::to_string(encoder_.input_dim) + ") rows");
  const std::size_t n = rows.shape()[0];
  if (n < kMinRows || n > kMaxRows)
    throw std::invalid_argument("contrastive training takes 4 to 64 rows, got " +
                                std::to_string(n));
  double loss_value = 0.0;
  {
    // The counter rises only after a completed step, so a call that throws leaves the next one
    // with the same seed.
    engine::DeterministicScope scope(engine::AI_CONSENSUS_SEED + steps_);
    NDArray x = clip_unit(rows);
    NDArray v1 = augment(x);
    // The second call continues the same random stream, which is what makes the two copies differ.
    NDArray v2 = augment(x);
    Tensor loss = engine::ContrastiveLoss(temperature)(project(Tensor(v1)), project(Tensor(v2)));
    loss_value = loss.item();
    // Stops before any gradient or weight is touched, so a non-finite loss leaves the model as it
    // was.
    check_finite_loss(loss_value, "ContrastiveLearner");
    zero_grad();
    // The encoder is not listed by this model, so its gradients are cleared by a call of its own;
    // leftovers would add to this step's.
    encoder_.zero_grad();
    optimizer.zero_grad();
    loss.backward();
    optimizer.step();
  }
  ++steps_;
  return loss_value;
}

double ContrastiveLearner::train_step(const FloatRows& rows, engine::Optimizer& optimizer) {
  return train_step(rows_matrix(rows, encoder_.input_dim), optimizer);
}

}  // namespace tessaron::ai::models
