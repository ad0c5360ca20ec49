/*
 * Turns serialised bytes or parsed JSON into a state dictionary and loads it into a model only
 * after the whole of it has passed the checks. Both entry points build the incoming dictionary in
 * their own way, then meet in load_checked. A mismatch comes back as a text reason, and an empty
 * string means success.
 */
#include "ai/models/weights.h"

#include <cmath>
#include <stdexcept>

#include "ai/engine/state.h"

namespace tessaron::ai::models {

namespace {

// Same names (in any order), shapes and finite values as the target's state dictionary.
std::string check_against(const engine::StateDict& own, const engine::StateDict& incoming) {
  if (incoming.size() != own.size())
    return "expected " + std::to_string(own.size()) + " arrays, got " +
           std::to_string(incoming.size());
  // With the counts already equal, finding each of the model's own names also rules out extra
  // ones.
  for (const auto& [key, arr] : own) {
    const engine::NDArray* in = incoming.find(key);
    if (in == nullptr) return "missing array '" + key + "'";
    if (in->shape() != arr.shape()) return "array '" + key + "' has the wrong shape";
    for (double v : in->values())
      if (!std::isfinite(v)) return "array '" + key + "' holds a non-finite value";
  }
  return {};
}

// The comparison finishes before the first write to the target, so a refused dictionary cannot
// leave it half loaded.
std::string load_checked(engine::Model& target, const engine::StateDict& incoming) {
  std::string why = check_against(target.state_dict(), incoming);
  if (!why.empty()) return why;
  target.load_state_dict(incoming, true);
  return {};
}

// Nested lists of numbers into an array; throws std::invalid_argument on a ragged or
// non-numeric value.
void flatten(const utils::json::Value& v, std::size_t depth, engine::Shape& shape,
             std::vector<double>& out) {
  // The first descent fixes the shape and later branches must agree with it. [[1, 2], [3, 4]]
  // gives shape (2, 2) and values 1, 2, 3, 4; a bare number gives an empty shape and one value.
  if (v.is_number()) {
    if (depth != shape.size()) throw std::invalid_argument("ragged array");
    out.push_back(v.as_number());
    return;
  }
  if (!v.is_array()) throw std::invalid_argument("arrays hold numbers or lists");
  const auto& a = v.as_array();
  if (depth == shape.size()) {
    // A list at a depth where numbers were already stored, as in [1, [2]], is ragged.
    if (!out.empty()) throw std::invalid_argument("ragged array");
    shape.push_back(a.size());
  } else if (depth > shape.size() || shape[depth] != a.size()) {
    throw std::invalid_argument("ragged array");
  }
  for (const auto& x : a) flatten(x, depth + 1, shape, out);
}

}  // namespace

std::string load_weights(engine::Model& target, utils::ByteView state_bytes) {
  engine::TypedStateDict typed;
  try {
    typed = engine::deserialize_state(state_bytes);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  engine::StateDict incoming;
  for (const auto& [key, arr] : typed) {
    // Other element types are refused here, before to_ndarray() could convert them.
    if (arr.dtype != engine::DType::Float64) return "array '" + key + "' is not float64";
    incoming.set(key, arr.to_ndarray());
  }
  return load_checked(target, incoming);
}

std::string load_weights_json(engine::Model& target, const utils::json::Value& weights) {
  if (!weights.is_object()) return "weights must be an object of names to arrays";
  engine::StateDict incoming;
  try {
    for (const auto& [key, v] : weights.as_object()) {
      engine::Shape shape;
      std::vector<double> values;
      flatten(v, 0, shape, values);
      incoming.set(key, engine::NDArray(shape, std::move(values)));
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  return load_checked(target, incoming);
}

}  // namespace tessaron::ai::models
