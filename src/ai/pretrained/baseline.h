#pragma once
// Baseline weights of the anomaly, MEV, contract and stability models: a JSON document read
// from a folder when it holds the file, otherwise drawn from the process-wide generator
// seeded with 42, so every node starts from the same defaults.

#include <string>

#include "utils/json.h"

namespace tessaron::ai::pretrained {

inline constexpr const char* kBaselineFileName = "baseline_weights.json";

// The folder of this package in the source tree; a setting of every call below.
const std::string& default_folder();

// The parsed file `baseline_weights.json` of the folder when it exists (unchanged, whatever
// it holds), else the generated defaults (not written). An unreadable or malformed file
// throws std::runtime_error.
utils::json::Value get_baseline_weights(const std::string& folder = default_folder());

// Seeds the process-wide generator with 42 (left advanced) and draws the 352 standard
// normals of the document; every bias is 0.0.
utils::json::Value generate_xavier_defaults();

// Writes the document (2-space indent) into `file_name` of the folder, replacing any file
// there atomically, and returns its path. The name must be a plain file name (no separator,
// no ".."); a refused name throws std::invalid_argument, a failed write std::system_error.
std::string save_weights(const utils::json::Value& weights,
                         const std::string& file_name = kBaselineFileName,
                         const std::string& folder = default_folder());

}  // namespace tessaron::ai::pretrained
