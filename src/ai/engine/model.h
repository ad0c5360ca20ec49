#pragma once
// Base of every network: members registered in declaration order, parameter discovery,
// training mode, the state dictionary with strict loading, one training step and a summary.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/engine/layers.h"
#include "ai/engine/optim.h"
#include "ai/engine/state.h"
#include "ai/engine/tensor.h"

namespace tessaron::ai::engine {

class Model;

// A registered member: a tensor, a layer, a sub-model, a list or a map of them, or anything
// else (which every operation ignores). Referenced objects must outlive the model's use.
struct Member {
  enum class Kind { Tensor, Model, Layer, List, Map, Other };
  Kind kind = Kind::Other;
  engine::Tensor* tensor = nullptr;
  engine::Model* model = nullptr;
  engine::Layer* layer = nullptr;
  std::vector<Member> items;
  std::vector<std::pair<std::string, Member>> entries;

  Member() = default;
  Member(engine::Tensor& t) : kind(Kind::Tensor), tensor(&t) {}  // NOLINT
  Member(engine::Model& m) : kind(Kind::Model), model(&m) {}     // NOLINT
  Member(engine::Layer& l) : kind(Kind::Layer), layer(&l) {}     // NOLINT
  static Member list(std::vector<Member> items);
  static Member map(std::vector<std::pair<std::string, Member>> entries);
};

struct SavedModel {
  std::string model_type;
  int version = 1;
  StateDict state;
  std::uint64_t num_parameters = 0;
};

struct LoadResult {
  std::vector<std::string> missing_keys;
  std::vector<std::string> unexpected_keys;
  bool operator==(const LoadResult&) const = default;
};

class Model {
 public:
  explicit Model(std::string name, int version = 1);
  virtual ~Model() = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  virtual Tensor forward(const std::vector<Tensor>& inputs);
  Tensor operator()(const std::vector<Tensor>& inputs) { return forward(inputs); }
  Tensor operator()(const Tensor& x) { return forward({x}); }
  // The base has no architecture to rebuild.
  [[noreturn]] static void load(const SavedModel& record, const std::string& class_name = "Model");

  std::vector<Tensor> parameters() const;
  std::vector<std::pair<std::string, Tensor>> named_parameters() const;
  std::uint64_t num_parameters() const;

  Model& train(bool mode = true);
  Model& eval() { return train(false); }
  bool training() const { return training_; }
  void set_training(bool t) { training_ = t; }
  const std::string& name() const { return name_; }
  int version() const { return version_; }

  void zero_grad();
  double clip_grad_norm(double max_norm, double eps = 1e-06);
  void freeze();
  void unfreeze();

  StateDict state_dict() const;
  LoadResult load_state_dict(const StateDict& state, bool strict = true);
  SavedModel save() const;
  double train_step(const std::function<Tensor(const Tensor&)>& loss_fn, Optimizer& optimizer,
                    const std::vector<Tensor>& inputs);
  std::string summary() const;
  std::string to_string() const { return summary(); }
  std::string short_text() const;
  LoadResult copy_weights_from(const Model& other, bool strict = true);
  Model& apply(const std::function<void(Model&)>& fn);

 protected:
  // Members are walked in registration order; names starting with "_" are invisible.
  void register_member(std::string name, Member member);

 private:
  void set_mode(bool mode);
  std::vector<std::pair<std::string, Member>> members_;
  bool training_ = true;
  std::string name_;
  int version_;
};

}  // namespace tessaron::ai::engine
