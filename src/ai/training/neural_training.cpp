/*
 * Builds the online learner and, when the detector's network yields a shared VAE, a pre-trainer
 * over that same VAE.
 */
#include "ai/training/neural_training.h"

#include "ai/models/package.h"

namespace tessaron::ai::training {

NeuralTraining::NeuralTraining(AnomalyModel& detector,
                               std::shared_ptr<models::MetaEnsemble> meta_ensemble,
                               const utils::Clock& clock)
    : learner_(models::shared_vae_of(detector.network()), std::move(meta_ensemble), clock),
      learner_link_(learner_) {
  // Otherwise both pointers stay null, so pretrainer() and pretrainer_port() return nullptr.
  if (auto vae = models::shared_vae_of(detector.network())) {
    pretrainer_ = std::make_unique<ContrastivePretrainer>(vae, PretrainingConfig{}, clock);
    pretrainer_link_ = std::make_unique<PretrainerLink>(*pretrainer_);
  }
}

}  // namespace tessaron::ai::training
