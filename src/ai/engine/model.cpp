/*
 * Implements a model as a walk over its registered members, from which parameters, modes, state
 * dictionaries and the summary are derived. Names are built from member names joined by dots, with
 * list positions and param_N for a layer's tensors, and state_dict and load_state_dict must build
 * them alike or saved weights won't be found. Sub-models are handled by calling the same operation
 * on them and prefixing the result. A training step clears gradients, runs forward and backward,
 * and then lets the optimizer change the tensors that the members refer to.
 */
#include "ai/engine/model.h"

#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "ai/engine/errors.h"

namespace tessaron::ai::engine {

Member Member::list(std::vector<Member> items) {
  Member m;
  m.kind = Kind::List;
  m.items = std::move(items);
  return m;
}

Member Member::map(std::vector<std::pair<std::string, Member>> entries) {
  Member m;
  m.kind = Kind::Map;
  m.entries = std::move(entries);
  return m;
}

namespace {

bool hidden(const std::string& name) { return !name.empty() && name[0] == '_'; }

// Gives the address that decides whether two members are the same object. Two Tensor handles with
// one node count as one, and lists and maps are identified by the Member itself, which stays in
// place during a walk.
const void* identity(const Member& m) {
  switch (m.kind) {
    case Member::Kind::Tensor:
      return m.tensor->id();
    case Member::Kind::Model:
      return m.model;
    case Member::Kind::Layer:
      return m.layer;
    default:
      return &m;
  }
}

// Identity bookkeeping of one parameter walk (membership tests only).
struct Seen {
  std::unordered_set<const void*> objects;
  std::unordered_set<const TensorNode*> tensors;
  // insert reports true only when the address was new, so one call both tests and records.
  bool first_visit(const Member& m) { return objects.insert(identity(m)).second; }
  bool first_tensor(const Tensor& t) { return tensors.insert(t.id()).second; }
};

// Emits each tensor once, under the first path that reaches it. Objects and tensors are tracked
// separately because different layers may share one tensor, as with tied weights: the second layer
// is still visited, but the shared tensor is skipped.
template <class Emit>
void walk_params(const Member& m, const std::string& path, Seen& seen, const Emit& emit) {
  switch (m.kind) {
    case Member::Kind::Tensor:
      // A directly registered tensor counts as a parameter only while its gradient flag is on,
      // whereas a layer's tensors are emitted whatever their flags. The flag is tested first so
      // that a skipped tensor isn't recorded as seen.
      if (m.tensor->requires_grad() && seen.first_visit(m) && seen.first_tensor(*m.tensor))
        emit(path, *m.tensor);
      break;
    case Member::Kind::Model:
      if (!seen.first_visit(m)) break;
      // The sub-model removes duplicates only within itself, so its tensors are checked again
      // against what the outer walk has already emitted.
      for (auto& [n, t] : m.model->named_parameters())
        if (seen.first_tensor(t)) emit(path + "." + n, t);
      break;
    case Member::Kind::Layer: {
      if (!seen.first_visit(m)) break;
      auto ps = m.layer->parameters();
      // i is the position in the layer's full list and advances past skipped duplicates too, so
      // the numbers match the keys of state_dict.
      for (std::size_t i = 0; i < ps.size(); ++i)
        if (seen.first_tensor(ps[i])) emit(path + ".param_" + std::to_string(i), ps[i]);
      break;
    }
    case Member::Kind::Map:
      if (!seen.first_visit(m)) break;
      for (const auto& [k, v] : m.entries) walk_params(v, path + "." + k, seen, emit);
      break;
    case Member::Kind::List:
      if (!seen.first_visit(m)) break;
      for (std::size_t i = 0; i < m.items.size(); ++i)
        walk_params(m.items[i], path + "." + std::to_string(i), seen, emit);
      break;
    case Member::Kind::Other:
      break;
  }
}

std::uint64_t layer_count(const Layer& l) {
  std::uint64_t n = 0;
  for (const auto& p : l.parameters()) n += p.size();
  return n;
}

// Shapes must be equal, with no broadcasting: an array of shape (3) isn't accepted for a tensor of
// shape (1, 3).
void check_shape(const std::string& key, const Tensor& t, const NDArray& v) {
  if (t.shape() != v.shape())
    throw std::invalid_argument("Shape mismatch for '" + key + "': expected " +
                                shape_text(t.shape()) + ", got " + shape_text(v.shape()));
}

void load_layer(Layer& layer, const std::string& prefix, const StateDict& state) {
  auto ps = layer.parameters();
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const std::string key = prefix + ".param_" + std::to_string(i);
    // An absent key leaves the tensor as it is, which a non-strict load relies on. A strict load
    // has already thrown by this point.
    if (const NDArray* v = state.find(key)) {
      check_shape(key, ps[i], *v);
      ps[i].set_data(*v);
    }
  }
}

// Cuts out the entries below the prefix and loads them with the prefix removed: for "enc", the key
// "enc.fc.param_0" becomes "fc.param_0". The trailing dot keeps "encoder.fc.param_0" from
// matching.
void load_submodel(Model& sub, const std::string& prefix, const StateDict& state) {
  StateDict part;
  const std::string dotted = prefix + ".";
  for (const auto& [k, v] : state)
    if (k.size() > dotted.size() && k.compare(0, dotted.size(), dotted) == 0)
      part.set(k.substr(dotted.size()), v);
  // A sub-model with no entries is skipped, since a strict load of an empty dictionary would
  // report its keys as missing.
  if (!part.empty()) sub.load_state_dict(part, true);
}

std::string quoted_list(const std::vector<std::string>& keys) {
  std::string s = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) s += ", ";
    s += "'" + keys[i] + "'";
  }
  return s + "]";
}

// Pads but never cuts, so a longer name pushes the rest of its line to the right.
std::string ljust(const std::string& s, std::size_t w) {
  return s.size() >= w ? s : s + std::string(w - s.size(), ' ');
}

}  // namespace

Model::Model(std::string name, int version) : name_(std::move(name)), version_(version) {}

Tensor Model::forward(const std::vector<Tensor>&) {
  throw NotImplementedError(name_ +
                            ".forward() is not implemented. Subclasses must override forward().");
}

void Model::load(const SavedModel&, const std::string& class_name) {
  throw NotImplementedError(
      class_name +
      ".load() is not implemented. Subclasses must override load() to reconstruct architecture.");
}

void Model::register_member(std::string name, Member member) {
  members_.emplace_back(std::move(name), std::move(member));
}

// Every name list starts with a fresh Seen, so the result depends only on the current members and
// flags. When a tensor is shared, the member registered first gives it its name.
std::vector<std::pair<std::string, Tensor>> Model::named_parameters() const {
  std::vector<std::pair<std::string, Tensor>> out;
  Seen seen;
  for (const auto& [name, m] : members_)
    if (!hidden(name))
      walk_params(m, name, seen,
                  [&](const std::string& p, const Tensor& t) { out.emplace_back(p, t); });
  return out;
}

std::vector<Tensor> Model::parameters() const {
  std::vector<Tensor> out;
  for (auto& [n, t] : named_parameters()) out.push_back(t);
  return out;
}

// Built on the de-duplicated list, so a tensor shared by two layers is counted once.
std::uint64_t Model::num_parameters() const {
  std::uint64_t n = 0;
  for (const auto& t : parameters()) n += t.size();
  return n;
}

// Sub-models are switched recursively, and layers only if they have a mode. For lists and maps the
// direct elements are switched; a list inside a list isn't entered.
void Model::set_mode(bool mode) {
  training_ = mode;
  auto apply_one = [mode](const Member& m) {
    if (m.kind == Member::Kind::Model) m.model->set_mode(mode);
    if (m.kind == Member::Kind::Layer && m.layer->has_training()) m.layer->set_training(mode);
  };
  for (const auto& [name, m] : members_) {
    if (hidden(name)) continue;
    apply_one(m);
    if (m.kind == Member::Kind::List)
      for (const auto& el : m.items) apply_one(el);
    if (m.kind == Member::Kind::Map)
      for (const auto& [k, el] : m.entries) apply_one(el);
  }
}

Model& Model::train(bool mode) {
  set_mode(mode);
  return *this;
}

void Model::zero_grad() {
  for (auto& t : parameters()) t.zero_grad();
}

// Treats the gradients of all parameters as one long vector and returns its norm as it was before
// scaling. Gradients 3 and 4 have norm 5; with max_norm 1 the factor is about 0.2 and they become
// about 0.6 and 0.8.
double Model::clip_grad_norm(double max_norm, double eps) {
  if (max_norm <= 0.0)
    throw std::invalid_argument("max_norm must be positive, got " + number_text(max_norm));
  auto ps = parameters();
  double sq = 0.0;
  for (const auto& p : ps)
    for (double g : p.grad().values()) sq += g * g;
  const double total = std::sqrt(sq);
  // eps avoids a division by zero when all gradients are zero. The factor is then far above 1 for
  // ordinary limits, and the test below leaves the gradients alone, so they are never scaled up.
  const double coef = max_norm / (total + eps);
  if (coef < 1.0)
    for (auto& p : ps) p.grad() = p.grad() * coef;
  return total;
}

void Model::freeze() {
  for (auto& t : parameters()) t.set_requires_grad(false);
}

void Model::unfreeze() {
  for (auto& t : parameters()) t.set_requires_grad(true);
}

// Unlike named_parameters, this doesn't remove duplicates: a layer registered under two names is
// stored under both, so a strict load expects both sets of keys.
StateDict Model::state_dict() const {
  StateDict sd;
  auto put_layer = [&sd](const std::string& prefix, const Layer& l) {
    auto ps = l.parameters();
    for (std::size_t i = 0; i < ps.size(); ++i)
      sd.set(prefix + ".param_" + std::to_string(i), ps[i].data());
  };
  auto put_model = [&sd](const std::string& prefix, const Model& m) {
    for (const auto& [k, v] : m.state_dict()) sd.set(prefix + "." + k, v);
  };
  for (const auto& [name, m] : members_) {
    if (hidden(name)) continue;
    switch (m.kind) {
      case Member::Kind::Tensor:
        if (m.tensor->requires_grad()) sd.set(name, m.tensor->data());
        break;
      case Member::Kind::Model:
        put_model(name, *m.model);
        break;
      case Member::Kind::Layer:
        put_layer(name, *m.layer);
        break;
      case Member::Kind::List:
        for (std::size_t i = 0; i < m.items.size(); ++i) {
          const Member& el = m.items[i];
          const std::string prefix = name + "." + std::to_string(i);
          // An element's key contains its position, as in "blocks.0.param_1", so inserting an
          // element in front renames the keys of those after it.
          if (el.kind == Member::Kind::Model) put_model(prefix, *el.model);
          if (el.kind == Member::Kind::Layer) put_layer(prefix, *el.layer);
        }
        break;
      default:
        break;
    }
  }
  return sd;
}

// Compares the keys in both directions, then writes the arrays into the existing tensors. The
// differences are returned, so a non-strict caller can see what was left out.
LoadResult Model::load_state_dict(const StateDict& state, bool strict) {
  const StateDict own = state_dict();
  LoadResult res;
  for (const auto& [k, v] : own)
    if (!state.contains(k)) res.missing_keys.push_back(k);
  for (const auto& [k, v] : state)
    if (!own.contains(k)) res.unexpected_keys.push_back(k);
  // This check comes before the first write, so a strict failure over keys here leaves the weights
  // unchanged.
  if (strict && (!res.missing_keys.empty() || !res.unexpected_keys.empty())) {
    std::vector<std::string> parts;
    if (!res.missing_keys.empty())
      parts.push_back("Missing keys: " + quoted_list(res.missing_keys));
    if (!res.unexpected_keys.empty())
      parts.push_back("Unexpected keys: " + quoted_list(res.unexpected_keys));
    std::string msg = "Error loading state_dict. ";
    for (std::size_t i = 0; i < parts.size(); ++i) msg += (i ? "; " : "") + parts[i];
    throw std::runtime_error(msg);
  }
  for (const auto& [name, m] : members_) {
    if (hidden(name)) continue;
    switch (m.kind) {
      case Member::Kind::Tensor:
        // Uses the same flag test as state_dict, so a tensor that wasn't listed there isn't
        // written here.
        if (m.tensor->requires_grad())
          if (const NDArray* v = state.find(name)) {
            check_shape(name, *m.tensor, *v);
            m.tensor->set_data(*v);
          }
        break;
      case Member::Kind::Model:
        load_submodel(*m.model, name, state);
        break;
      case Member::Kind::Layer:
        load_layer(*m.layer, name, state);
        break;
      case Member::Kind::List:
        for (std::size_t i = 0; i < m.items.size(); ++i) {
          const Member& el = m.items[i];
          const std::string prefix = name + "." + std::to_string(i);
          if (el.kind == Member::Kind::Model) load_submodel(*el.model, prefix, state);
          if (el.kind == Member::Kind::Layer) load_layer(*el.layer, prefix, state);
        }
        break;
      default:
        break;
    }
  }
  return res;
}

SavedModel Model::save() const {
  return SavedModel{name_, version_, state_dict(), num_parameters()};
}

// Needs a subclass that overrides forward, a loss_fn that returns a one-element tensor, and an
// optimizer set up for this model's parameters.
double Model::train_step(const std::function<Tensor(const Tensor&)>& loss_fn, Optimizer& optimizer,
                         const std::vector<Tensor>& inputs) {
  // Gradients add up across backward calls, so those of the previous step must be cleared first.
  zero_grad();
  Tensor output = forward(inputs);
  Tensor loss = loss_fn(output);
  loss.backward();
  optimizer.step();
  // The loss was computed before the update, so the returned value describes the weights as they
  // were before this step.
  return loss.item();
}

// The total counts shared tensors once, while the lines below count them under each member, so the
// lines can add up to more than the total.
std::string Model::summary() const {
  const std::string R(60, '-');
  std::vector<std::string> lines{R,
                                 "Model: " + name_ + "  (v" + std::to_string(version_) + ")",
                                 R,
                                 std::string("Training mode : ") + bool_text(training_),
                                 "Total params  : " + grouped(num_parameters()),
                                 R};
  auto count_text = [](std::uint64_t n) { return "(" + grouped(n) + " params)"; };
  for (const auto& [name, m] : members_) {
    if (hidden(name)) continue;
    switch (m.kind) {
      case Member::Kind::Tensor:
        if (m.tensor->requires_grad())
          lines.push_back("  " + ljust(name, 24) + "  Tensor  shape=" +
                          shape_text(m.tensor->shape()) + "  " + count_text(m.tensor->size()));
        break;
      case Member::Kind::Model:
        lines.push_back("  " + ljust(name, 24) + "  " + ljust(m.model->name(), 16) + "  " +
                        count_text(m.model->num_parameters()));
        break;
      case Member::Kind::Layer:
        lines.push_back("  " + ljust(name, 24) + "  " + ljust(m.layer->class_name(), 16) + "  " +
                        count_text(layer_count(*m.layer)));
        break;
      case Member::Kind::List:
        for (std::size_t i = 0; i < m.items.size(); ++i) {
          const Member& el = m.items[i];
          if (el.kind != Member::Kind::Model && el.kind != Member::Kind::Layer) continue;
          const std::string idx = std::to_string(i);
          // Signed arithmetic, because the name and index can be longer than 20 characters: 25
          // gives -5 and no padding, where an unsigned difference would wrap to a huge count. A
          // name of 6 with a one-digit index gets 13 spaces.
          const long pad = 20 - static_cast<long>(name.size() + idx.size());
          std::string head = "  " + name + "[" + idx + "]" +
                             std::string(pad > 0 ? static_cast<std::size_t>(pad) : 0, ' ');
          const bool is_model = el.kind == Member::Kind::Model;
          lines.push_back(
              head + "  " + ljust(is_model ? el.model->name() : el.layer->class_name(), 16) + "  " +
              count_text(is_model ? el.model->num_parameters() : layer_count(*el.layer)));
        }
        break;
      default:
        break;
    }
  }
  lines.push_back(R);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::string Model::short_text() const {
  return name_ + "(params=" + grouped(num_parameters()) + ", training=" + bool_text(training_) +
         ")";
}

// Keys are matched by name, so with strict set both models need the same member names and list
// positions as well as equal shapes.
LoadResult Model::copy_weights_from(const Model& other, bool strict) {
  return load_state_dict(other.state_dict(), strict);
}

// Calls fn on sub-models before the model that holds them: if A contains B and B contains C, the
// order is C, B, A. When fn sees a model, its sub-models have therefore already been changed.
Model& Model::apply(const std::function<void(Model&)>& fn) {
  for (const auto& [name, m] : members_) {
    if (hidden(name)) continue;
    if (m.kind == Member::Kind::Model) m.model->apply(fn);
    if (m.kind == Member::Kind::List)
      for (const auto& el : m.items)
        if (el.kind == Member::Kind::Model) el.model->apply(fn);
  }
  fn(*this);
  return *this;
}

}  // namespace tessaron::ai::engine
