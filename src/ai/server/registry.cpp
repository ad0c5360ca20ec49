/*
 * Keeps numbered copies of model weights per name and tracks which one is in use. register_model
 * appends a version without activating it; activate moves both the is_active flags and the number
 * in active_, and rollback and promote_canary go through it so that the two agree. Lookups are
 * linear searches over vectors, which keep names in registration order. The pointers and
 * references handed out point into those vectors, so a later registration under the same name can
 * invalidate them.
 */
#include "ai/server/registry.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "ai/engine/random.h"
#include "crypto/hash.h"
#include "utils/encoding.h"

namespace tessaron::ai::server {

std::string registry_checksum(const engine::StateDict& state) {
  std::vector<std::string> keys = state.keys();
  // Sorting makes the checksum independent of the order in which the state lists its arrays.
  std::sort(keys.begin(), keys.end());
  utils::Bytes bytes;
  for (const auto& k : keys) {
    const engine::NDArray& a = state.at(k);
    for (double v : a.values()) {
      std::uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      // Lowest byte first, whatever the host's byte order, so equal weights give equal checksums
      // across machines.
      for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
  }
  return utils::bytes_to_hex(crypto::sha256(bytes)).substr(2, 16);
}

ModelRegistry::ModelRegistry(const utils::Clock& clock) : clock_(clock) {}

// Returns nullptr for an unknown name. The pointer is valid until a new name is added, which may
// move the entries of models_.
std::vector<ModelVersion>* ModelRegistry::find(const std::string& name) {
  for (auto& [n, vs] : models_)
    if (n == name) return &vs;
  return nullptr;
}

const std::vector<ModelVersion>* ModelRegistry::versions(const std::string& name) const {
  for (const auto& [n, vs] : models_)
    if (n == name) return &vs;
  return nullptr;
}

const std::int64_t* ModelRegistry::active_number(const std::string& name) const {
  for (const auto& [n, v] : active_)
    if (n == name) return &v;
  return nullptr;
}

const ModelVersion& ModelRegistry::register_model(const std::string& name,
                                                  const engine::Model& model, Metrics metrics) {
  std::vector<ModelVersion>* vs = find(name);
  if (vs == nullptr) {
    models_.emplace_back(name, std::vector<ModelVersion>{});
    vs = &models_.back().second;
  }
  ModelVersion v;
  v.name = name;
  // Versions are appended and not removed, so the numbers run from 1 without gaps and version k
  // sits at index k - 1.
  v.version = static_cast<std::int64_t>(vs->size()) + 1;
  v.state_dict = model.state_dict();
  v.metrics = std::move(metrics);
  v.timestamp = clock_.wall();
  v.checksum = registry_checksum(v.state_dict);
  vs->push_back(std::move(v));
  return vs->back();
}

const ModelVersion& ModelRegistry::activate(const std::string& name,
                                            std::optional<std::int64_t> version) {
  std::vector<ModelVersion>* vs = find(name);
  if (vs == nullptr) throw std::invalid_argument("Model '" + name + "' not found in registry");
  // Without a number the newest version is chosen, as the count equals the highest number.
  const std::int64_t n = version ? *version : static_cast<std::int64_t>(vs->size());
  // Clearing all flags first leaves at most one version of the name active.
  for (auto& v : *vs) v.is_active = false;
  for (auto& v : *vs)
    if (v.version == n) {
      v.is_active = true;
      bool set = false;
      for (auto& [an, av] : active_)
        if (an == name) {
          av = n;
          set = true;
        }
      // The first activation of a name adds its entry; later ones overwrite it, so active_ holds
      // one number per name.
      if (!set) active_.emplace_back(name, n);
      return v;
    }
  throw std::invalid_argument("Version " + std::to_string(n) + " not found for model '" + name +
                              "'. Available versions: 1-" + std::to_string(vs->size()));
}

const ModelVersion* ModelRegistry::get_active(const std::string& name) const {
  const std::vector<ModelVersion>* vs = versions(name);
  if (vs == nullptr || vs->empty()) return nullptr;
  const std::int64_t* n = active_number(name);
  // Before any activation the newest version serves, although its is_active flag is still false.
  if (n == nullptr) return &vs->back();
  for (const auto& v : *vs)
    if (v.version == *n) return &v;
  return nullptr;
}

const ModelVersion* ModelRegistry::rollback(const std::string& name, std::int64_t steps) {
  const std::int64_t* n = active_number(name);
  const std::vector<ModelVersion>* vs = versions(name);
  // A name that was never activated has no position to step back from, so the result is nullptr
  // even when versions exist.
  if (n == nullptr || vs == nullptr || vs->empty()) return nullptr;
  // Stops at the first version: from active 3, five steps give max(1, -2) = 1. Negative steps move
  // forward, and activate throws if that passes the newest.
  return &activate(name, std::max<std::int64_t>(1, *n - steps));
}

// An unknown name or version changes nothing. Flags on other versions stay, so several can be
// canaries at once, and the lowest number among them then decides.
void ModelRegistry::set_canary(const std::string& name, std::int64_t version, double percent) {
  std::vector<ModelVersion>* vs = find(name);
  if (vs == nullptr) return;
  for (auto& v : *vs)
    if (v.version == version) {
      v.is_canary = true;
      // NaN counts as no traffic.
      const double share = percent / 100.0;
      // Stores a fraction from 0 to 1: 25 percent becomes 0.25, 150 becomes 1.0 and -5 becomes
      // 0.0.
      v.canary_traffic = share > 0.0 ? std::min(share, 1.0) : 0.0;
    }
}

bool ModelRegistry::should_use_canary(const std::string& name) const {
  const std::vector<ModelVersion>* vs = versions(name);
  if (vs == nullptr) return false;
  for (const auto& v : *vs)
    if (v.is_canary) return engine::process_rng::random_double() < v.canary_traffic;
  return false;
}

void ModelRegistry::promote_canary(const std::string& name) {
  std::vector<ModelVersion>* vs = find(name);
  if (vs == nullptr) return;
  for (auto& v : *vs)
    if (v.is_canary) {
      v.is_canary = false;
      v.canary_traffic = 0.0;
      // The number comes from the list itself, so activate finds it. Only the first canary is
      // promoted.
      activate(name, v.version);
      return;
    }
}

// An unknown name gives an empty array. The weights are left out; their checksum identifies them.
utils::json::Value ModelRegistry::get_version_history(const std::string& name) const {
  utils::json::Array out;
  if (const auto* vs = versions(name))
    for (const auto& v : *vs) {
      utils::json::Object m;
      for (const auto& [k, x] : v.metrics) m.set(k, x);
      utils::json::Object o;
      o.set("version", static_cast<long long>(v.version));
      o.set("checksum", v.checksum);
      o.set("metrics", std::move(m));
      o.set("timestamp", v.timestamp);
      o.set("is_active", v.is_active);
      o.set("is_canary", v.is_canary);
      out.push_back(std::move(o));
    }
  return out;
}

std::vector<std::string> ModelRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [n, vs] : models_) out.push_back(n);
  return out;
}

utils::json::Value ModelRegistry::get_stats() const {
  utils::json::Array names_list;
  long long total = 0;
  for (const auto& [n, vs] : models_) {
    names_list.emplace_back(n);
    total += static_cast<long long>(vs.size());
  }
  utils::json::Object active;
  // Only names with an explicit activation appear here, while get_active also answers for the
  // others.
  for (const auto& [n, v] : active_) active.set(n, static_cast<long long>(v));
  utils::json::Object o;
  o.set("registered_models", std::move(names_list));
  o.set("total_versions", total);
  o.set("active_versions", std::move(active));
  return o;
}

}  // namespace tessaron::ai::server
