/*
 * Turns a shape into an array of starting weights. The scaled initialisers first derive fan counts
 * from the shape, turn them into a spread, and then draw uniform or normal values with that
 * spread. The orthogonal one draws a normal matrix and keeps only its singular vectors. Random
 * draws advance a generator shared by the process, so the order of calls affects the values
 * obtained.
 */
#include "ai/engine/init.h"

#include <Eigen/SVD>
#include <cmath>
#include <stdexcept>

#include "ai/engine/random.h"

namespace tessaron::ai::engine::init {

// Two-dimensional shapes are read as (in, out), but higher ranks as (out, in, kernel...), so the
// first two axes swap roles. (4, 8) gives (4, 8), while (16, 3, 5) gives (3 * 5, 16 * 5) = (15,
// 80).
std::pair<double, double> compute_fans(const Shape& s) {
  if (s.empty()) throw std::invalid_argument("Cannot compute fans of a shape with no dimensions");
  if (s.size() == 1) return {double(s[0]), double(s[0])};
  if (s.size() == 2) return {double(s[0]), double(s[1])};
  double r = 1.0;
  for (std::size_t i = 2; i < s.size(); ++i) r *= double(s[i]);
  return {double(s[1]) * r, double(s[0]) * r};
}

namespace {
// Floating-point division by 0 would give infinity rather than fail, and that would spread into
// the weights.
double checked_ratio(double num, double den) {
  if (den == 0.0) throw std::invalid_argument("float division by zero: a fan of the shape is 0");
  return num / den;
}
NDArray uniform_limit(const Shape& shape, double limit) {
  NDArray u = process_rng::rand(shape);
  // Maps 0 to -limit and 1 to +limit linearly.
  return map(u, [limit](double v) { return -limit + (limit - -limit) * v; });
}
NDArray scaled_normal(const Shape& shape, double scale) {
  return process_rng::randn(shape) * scale;
}
}  // namespace

NDArray xavier_uniform(const Shape& shape) {
  auto [fi, fo] = compute_fans(shape);
  // A uniform range of ±limit has variance limit² / 3, so the 6 here gives the same variance as
  // the 2 in xavier_normal. For (4, 8) the limit is sqrt(6 / 12), about 0.707.
  return uniform_limit(shape, std::sqrt(checked_ratio(6.0, fi + fo)));
}

NDArray xavier_normal(const Shape& shape) {
  auto [fi, fo] = compute_fans(shape);
  return scaled_normal(shape, std::sqrt(checked_ratio(2.0, fi + fo)));
}

NDArray he_normal(const Shape& shape) {
  auto [fi, fo] = compute_fans(shape);
  (void)fo;
  return scaled_normal(shape, std::sqrt(checked_ratio(2.0, fi)));
}

NDArray he_uniform(const Shape& shape) {
  auto [fi, fo] = compute_fans(shape);
  (void)fo;
  return uniform_limit(shape, std::sqrt(checked_ratio(6.0, fi)));
}

NDArray lecun_normal(const Shape& shape) {
  auto [fi, fo] = compute_fans(shape);
  (void)fo;
  return scaled_normal(shape, std::sqrt(checked_ratio(1.0, fi)));
}

NDArray orthogonal(const Shape& shape, double gain) {
  if (shape.size() < 2)
    throw std::invalid_argument(
        "Orthogonal initialization requires at least 2 dimensions, got shape " + shape_text(shape));
  const std::size_t rows = shape[0];
  // Trailing axes are flattened into columns, so (2, 3, 4) becomes 2 x 12. The inner test avoids
  // dividing by zero rows.
  const std::size_t cols = shape_size(shape) / (rows ? rows : 1);
  NDArray a = process_rng::randn({rows, cols});
  Eigen::MatrixXd m(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j)
      m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = a[i * cols + j];
  // Thin factors hold min(rows, cols) singular vectors, which is exactly what the result needs on
  // its shorter side.
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(m, Eigen::ComputeThinU | Eigen::ComputeThinV);
  NDArray q({rows, cols});
  // A tall or square matrix gets orthonormal columns from U. A wide one cannot have them, so it
  // takes orthonormal rows from V transposed; gain then scales their length.
  if (rows >= cols) {
    const Eigen::MatrixXd& u = svd.matrixU();  // rows x cols
    for (std::size_t i = 0; i < rows; ++i)
      for (std::size_t j = 0; j < cols; ++j)
        q[i * cols + j] = gain * u(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  } else {
    const Eigen::MatrixXd& v = svd.matrixV();  // cols x rows; Vt is its transpose
    for (std::size_t i = 0; i < rows; ++i)
      for (std::size_t j = 0; j < cols; ++j)
        q[i * cols + j] = gain * v(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i));
  }
  return q.reshaped(shape);
}

NDArray zeros(const Shape& shape) { return NDArray(shape, 0.0); }
NDArray ones(const Shape& shape) { return NDArray(shape, 1.0); }
NDArray constant(const Shape& shape, double value) { return NDArray(shape, value); }

NDArray uniform(const Shape& shape, double low, double high) {
  NDArray u = process_rng::rand(shape);
  // With low = 2 and high = 5, a draw of 0.5 becomes 3.5.
  return map(u, [low, high](double v) { return low + (high - low) * v; });
}

NDArray normal(const Shape& shape, double mean, double std) {
  return process_rng::randn(shape) * std + mean;
}

}  // namespace tessaron::ai::engine::init
