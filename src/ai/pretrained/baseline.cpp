/*
 * Supplies a JSON document of starting weights, from a file if there is one and otherwise from a
 * fixed-seed generator, and writes such documents back. Reading has a side effect only when the
 * file is absent: generating reseeds the process-wide generator, which changes what later users of
 * it draw.
 */
#include "ai/pretrained/baseline.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "ai/engine/random.h"
#include "utils/files.h"

namespace tessaron::ai::pretrained {

namespace {

namespace json = utils::json;

// Far above the generated document (about 12 KB); a larger file is not ours.
constexpr std::size_t kMaxFileBytes = 16u << 20;

// Draws row by row, left to right, and stores the values as drawn, with no scaling. The loop order
// therefore decides which draw lands in which cell.
json::Array normal_matrix(std::size_t rows, std::size_t cols) {
  json::Array m;
  m.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    json::Array row;
    row.reserve(cols);
    for (std::size_t c = 0; c < cols; ++c) row.emplace_back(engine::process_rng::standard_normal());
    m.emplace_back(std::move(row));
  }
  return m;
}

json::Array zeros(std::size_t n) { return json::Array(n, json::Value(0.0)); }

// Expects one weight column per output, so the bias has as many entries as a weight row.
json::Object linear_model(json::Array weights, std::size_t outputs) {
  json::Object o;
  o.set("weights", std::move(weights));
  o.set("bias", zeros(outputs));
  return o;
}

// Two dots are refused anywhere, so "a..b" fails although it names no parent folder; "v1.json"
// passes.
void check_plain_name(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos || name.find("..") != std::string::npos || name == ".")
    throw std::invalid_argument("weights file name must be a plain file name: '" + name + "'");
}

}  // namespace

const std::string& default_folder() {
  static const std::string folder = TESSARON_PRETRAINED_DIR;
  return folder;
}

json::Value generate_xavier_defaults() {
  // Seeding first makes the result independent of anything drawn earlier in the process.
  engine::process_rng::seed(42);
  // Drawn in this order: encoder, decoder, MEV, contract, stability.
  json::Array enc = normal_matrix(8, 16);
  // Each matrix is drawn in its own statement to fix the sequence. Swapping two of these lines
  // would keep the document's layout but change its numbers.
  json::Array dec = normal_matrix(16, 8);
  json::Array mev = normal_matrix(8, 4);
  json::Array contract = normal_matrix(8, 4);
  json::Array stability = normal_matrix(8, 4);

  json::Object anomaly;
  anomaly.set("encoder_weights", std::move(enc));
  anomaly.set("encoder_bias", zeros(16));
  anomaly.set("decoder_weights", std::move(dec));
  anomaly.set("decoder_bias", zeros(8));

  json::Object doc;
  doc.set("version", 1);
  doc.set("anomaly_detector", std::move(anomaly));
  doc.set("mev_detector", linear_model(std::move(mev), 4));
  doc.set("contract_analyzer", linear_model(std::move(contract), 4));
  doc.set("stability_guardian", linear_model(std::move(stability), 4));
  return doc;
}

json::Value get_baseline_weights(const std::string& folder) {
  const std::filesystem::path path = std::filesystem::path(folder) / kBaselineFileName;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return generate_xavier_defaults();
  try {
    // The size limit of 16 MiB applies while reading, so an oversized file fails before it is
    // parsed; that error is rethrown below with the path added.
    return json::from_json(utils::read_file_bounded(path.string(), kMaxFileBytes));
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot read baseline weights " + path.string() + ": " + e.what());
  }
}

std::string save_weights(const json::Value& weights, const std::string& file_name,
                         const std::string& folder) {
  // Must precede the join: appending an absolute name to a filesystem path would discard the
  // folder.
  check_plain_name(file_name);
  const std::string path = (std::filesystem::path(folder) / file_name).string();
  utils::remove_stale_temporaries(path);  // of a save killed half-way
  utils::write_file_atomic(path, json::to_json_pretty(weights, 2), 0644);
  return path;
}

}  // namespace tessaron::ai::pretrained
