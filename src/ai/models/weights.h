#pragma once
// Weights enter a network only as data, checked against the network before anything loads:
// state-dict bytes (digest first, then the names, shapes, element type float64 and finite
// values) or a JSON object of names to nested lists. No code is loaded from any path.

#include <string>

#include "ai/engine/model.h"
#include "utils/bytes.h"
#include "utils/json.h"

namespace tessaron::ai::models {

// Loads the weights into `target` when they match it exactly; otherwise returns the reason
// and leaves `target` unchanged.
std::string load_weights(engine::Model& target, utils::ByteView state_bytes);
std::string load_weights_json(engine::Model& target, const utils::json::Value& weights);

}  // namespace tessaron::ai::models
