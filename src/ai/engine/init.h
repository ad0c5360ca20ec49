#pragma once
// Weight initialisers; every random value comes from the process-wide generator, row-major.

#include <utility>

#include "ai/engine/ndarray.h"

namespace tessaron::ai::engine::init {

// (fan_in, fan_out); refuses a rank-0 shape.
std::pair<double, double> compute_fans(const Shape& shape);

NDArray xavier_uniform(const Shape& shape);
NDArray xavier_normal(const Shape& shape);
NDArray he_normal(const Shape& shape);
NDArray he_uniform(const Shape& shape);
NDArray lecun_normal(const Shape& shape);
NDArray orthogonal(const Shape& shape, double gain = 1.0);
NDArray zeros(const Shape& shape);
NDArray ones(const Shape& shape);
NDArray constant(const Shape& shape, double value);
NDArray uniform(const Shape& shape, double low = 0.0, double high = 1.0);
NDArray normal(const Shape& shape, double mean = 0.0, double std = 1.0);

}  // namespace tessaron::ai::engine::init

namespace tessaron::ai::engine {
using init::he_normal;
using init::he_uniform;
using init::orthogonal;
using init::xavier_normal;
using init::xavier_uniform;
}  // namespace tessaron::ai::engine
