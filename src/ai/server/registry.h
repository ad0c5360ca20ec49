#pragma once
// Versioned weights of the model service's networks: every registration is a frozen copy
// with a short checksum; the active version is the newest until one is activated, and a
// canary version can take a share of the requests. Nothing here reaches consensus: the
// model version in transactions and headers moves only through governance.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/engine/model.h"
#include "ai/engine/state.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::ai::server {

using Metrics = std::vector<std::pair<std::string, double>>;

struct ModelVersion {
  std::string name;
  std::int64_t version = 0;
  engine::StateDict state_dict;
  Metrics metrics;
  double timestamp = 0.0;
  std::string checksum;
  bool is_active = false;
  bool is_canary = false;
  double canary_traffic = 0.0;
};

// First 16 hex digits of SHA-256 over the element bytes (float64, little-endian, row-major)
// of every array in ascending name order; names and shapes are not hashed.
std::string registry_checksum(const engine::StateDict& state);

class ModelRegistry {
 public:
  explicit ModelRegistry(const utils::Clock& clock = utils::system_clock());

  const ModelVersion& register_model(const std::string& name, const engine::Model& model,
                                     Metrics metrics = {});
  // Throws std::invalid_argument for an unknown name, or (after marking every version of the
  // name inactive, the active number kept) for an unknown version.
  const ModelVersion& activate(const std::string& name,
                               std::optional<std::int64_t> version = std::nullopt);
  const ModelVersion* get_active(const std::string& name) const;
  const ModelVersion* rollback(const std::string& name, std::int64_t steps = 1);
  void set_canary(const std::string& name, std::int64_t version, double traffic_percent);
  // One uniform draw from the process-wide generator against the first canary's share.
  bool should_use_canary(const std::string& name) const;
  void promote_canary(const std::string& name);
  utils::json::Value get_version_history(const std::string& name) const;
  utils::json::Value get_stats() const;
  std::vector<std::string> names() const;
  const std::vector<ModelVersion>* versions(const std::string& name) const;

 private:
  std::vector<ModelVersion>* find(const std::string& name);
  const std::int64_t* active_number(const std::string& name) const;

  const utils::Clock& clock_;
  std::vector<std::pair<std::string, std::vector<ModelVersion>>> models_;
  std::vector<std::pair<std::string, std::int64_t>> active_;
};

}  // namespace tessaron::ai::server
