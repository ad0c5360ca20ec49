#pragma once
// Developer tool: a labelled synthetic data set of 5,000 normal, 2,000 suspicious and 1,000
// malicious transaction descriptions (eight traits and a label each), drawn with a fixed seed
// so every run writes the same file. Nothing in the node reads it.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "ai/engine/random.h"
#include "utils/json.h"

namespace tessaron::ai::training {

inline constexpr const char* kSyntheticFileName = "synthetic_training_data.json";

// The folder `data` of this package in the source tree.
const std::string& default_data_folder();

// Samples in trait order; every random trait is one draw of the generator (reals by its
// uniform rule, integers by randint(low, high + 1), a choice of 0 or 1 by randint(0, 2)).
utils::json::Array generate_normal_transactions(engine::DeterministicRNG& rng,
                                                std::size_t count = 5000);
utils::json::Array generate_suspicious_transactions(engine::DeterministicRNG& rng,
                                                    std::size_t count = 2000);
utils::json::Array generate_malicious_transactions(engine::DeterministicRNG& rng,
                                                   std::size_t count = 1000);
// The three lists joined and shuffled, with their counts.
utils::json::Value generate_dataset(std::int64_t seed = 42);
// One line, ", " and ": " between items, keys in order, no final line feed.
std::string dataset_text(const utils::json::Value& dataset);
// Writes the seed-42 data set into `synthetic_training_data.json` of the folder (made with
// its parents when missing; default: default_data_folder()), replacing any file atomically;
// prints "Generated 8000 samples -> " + path and returns the path. Throws std::system_error
// or std::filesystem::filesystem_error when the folder or file cannot be written.
std::string generate_and_save(const std::optional<std::string>& output_dir = std::nullopt,
                              std::ostream* out = nullptr);

}  // namespace tessaron::ai::training
