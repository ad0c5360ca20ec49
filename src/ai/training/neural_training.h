#pragma once
// The training toolkit wired to one anomaly detector: the online learner (always; given the
// detector's VAE when it holds one of this package) and the contrastive pre-trainer (only
// over such a VAE), with the ports the anomaly-model trainer and the gate call.

#include <memory>

#include "ai/trainer.h"
#include "ai/training/online_learner.h"
#include "ai/training/pretrainer.h"
#include "ai/validation_gate.h"
#include "utils/clock.h"

namespace tessaron::ai::training {

class PretrainerLink final : public PretrainerPort {
 public:
  explicit PretrainerLink(ContrastivePretrainer& p) : p_(p) {}
  void add_sample(const std::vector<float>& features) override { p_.add_sample(features); }
  bool is_complete() const override { return p_.is_complete(); }
  bool should_pretrain() const override { return p_.should_pretrain(); }
  void pretrain() override { p_.pretrain(); }

 private:
  ContrastivePretrainer& p_;
};

class NeuralTraining {
 public:
  explicit NeuralTraining(AnomalyModel& detector,
                          std::shared_ptr<models::MetaEnsemble> meta_ensemble = nullptr,
                          const utils::Clock& clock = utils::system_clock());
  NeuralTraining(const NeuralTraining&) = delete;
  NeuralTraining& operator=(const NeuralTraining&) = delete;

  OnlineLearner& learner() { return learner_; }
  ContrastivePretrainer* pretrainer() { return pretrainer_.get(); }
  // Hand these to AITrainer (both) and AIValidationGate::set_online_learner (the first).
  OnlineLearnerPort* learner_port() { return &learner_link_; }
  PretrainerPort* pretrainer_port() { return pretrainer_link_.get(); }

 private:
  OnlineLearner learner_;
  OnlineLearnerLink learner_link_;
  std::unique_ptr<ContrastivePretrainer> pretrainer_;
  std::unique_ptr<PretrainerLink> pretrainer_link_;
};

}  // namespace tessaron::ai::training
