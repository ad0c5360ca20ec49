#pragma once

// The founder key of a founding node: TESSARON_FOUNDER_SEED, else the file
// named by validator.founder_seed_path, else (on a "local" network only) the
// seed kept in the data folder, made at random on first start and written
// owner-only (0600). Elsewhere a missing seed stays an error.

#include <filesystem>

#include "core/genesis.h"
#include "utils/config.h"

namespace tessaron::node {

inline constexpr const char* kLocalFounderSeedFile = "founder.seed";

struct FounderKey {
  core::FounderKeyResult key;
  bool generated = false;           // a new local seed was written
  std::filesystem::path seed_file;  // the local seed's file, when used
};

FounderKey resolve_founder_key(const utils::NodeConfig& config, const utils::Environment& env);

}  // namespace tessaron::node
