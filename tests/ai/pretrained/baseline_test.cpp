/*
 * Pins the default baseline weights and their storage: the values drawn from a seeded generator,
 * the exact bytes on disk, and the round trip from save_weights to get_baseline_weights. Each test
 * has a TempDir of its own, so a file written by one can't be read by another. A stored file is
 * returned as it stands, while broken JSON and unusable names or folders must throw.
 */
#include "ai/pretrained/baseline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "ai/engine/random.h"
#include "crypto/hash.h"
#include "support/temp_dir.h"
#include "utils/encoding.h"
#include "utils/files.h"

namespace tessaron::ai::pretrained {
namespace {

namespace json = utils::json;
using test_support::TempDir;

// Reads row 0, column 0 of a matrix, which shows where in the random stream that matrix begins.
// The model and key must exist, since the results of find() are dereferenced directly.
double first(const json::Value& doc, const char* model, const char* key) {
  return doc.find(model)->find(key)->as_array()[0].as_array()[0].as_double();
}

TEST(BaselineWeights, DefaultsAreTheSeededStream) {
  TempDir dir;
  json::Value a = get_baseline_weights(dir.path().string());
  json::Value b = get_baseline_weights(dir.path().string());
  EXPECT_EQ(a, b);
  EXPECT_EQ(first(a, "anomaly_detector", "encoder_weights"), 0.4967141530112327);
  EXPECT_EQ(first(a, "anomaly_detector", "decoder_weights"), 0.09965136508764122);
  EXPECT_EQ(first(a, "mev_detector", "weights"), 1.2669111491866227);
  // The MEV matrix starts at the 257th normal of a stream seeded with 42.
  engine::Generator g(42);
  double v = 0.0;
  // The encoder matrix takes 8 * 16 = 128 draws and the decoder 16 * 8 = 128, so 256 are used up
  // before the MEV matrix. Another matrix or draw placed ahead of it would shift this value.
  for (int i = 0; i < 257; ++i) v = g.standard_normal();
  EXPECT_EQ(first(a, "mev_detector", "weights"), v);
  // Keys in table order, shapes and zero biases.
  std::vector<std::string> keys;
  for (const auto& [k, _] : a.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "anomaly_detector", "mev_detector",
                                            "contract_analyzer", "stability_guardian"}));
  EXPECT_EQ(a.find("version")->as_int64(), 1);
  const json::Value& an = *a.find("anomaly_detector");
  EXPECT_EQ(an.find("encoder_weights")->as_array().size(), 8u);
  EXPECT_EQ(an.find("encoder_weights")->as_array()[0].as_array().size(), 16u);
  EXPECT_EQ(an.find("decoder_weights")->as_array().size(), 16u);
  EXPECT_EQ(an.find("decoder_bias")->as_array().size(), 8u);
  for (const char* m : {"mev_detector", "contract_analyzer", "stability_guardian"}) {
    EXPECT_EQ(a.find(m)->find("weights")->as_array().size(), 8u);
    for (const auto& x : a.find(m)->find("bias")->as_array()) EXPECT_EQ(x.as_double(), 0.0);
  }
}

TEST(BaselineWeights, SavedBytesArePinnedAndReadBack) {
  TempDir dir;
  const std::string folder = dir.path().string();
  json::Value doc = generate_xavier_defaults();
  const std::string path = save_weights(doc, kBaselineFileName, folder);
  EXPECT_EQ(path, dir.file(kBaselineFileName));
  const std::string text = utils::read_file_bounded(path, 1 << 20);
  // Size and hash fix the output to the byte. A change in number format or key order fails here
  // even when the parsed document stays equal.
  EXPECT_EQ(text.size(), 11618u);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(utils::bytes_to_hex(crypto::sha256(utils::as_view(text))),
            "0xf63b1a8e33c5b5c1c370e24309a016c499fdaf346a5cb6fe7f216dc6bc09a711");
  EXPECT_EQ(get_baseline_weights(folder), doc);
}

TEST(BaselineWeights, SaveRemovesTemporariesOfAKilledSave) {
  TempDir dir;
  std::string name = ".";
  name += kBaselineFileName;
  name += ".tmp.Ab12Cd";
  const std::string stale = dir.file(name);
  { std::ofstream(stale) << "{\"anomaly"; }
  // Dates the file an hour back, so it looks abandoned and not like part of a save still running.
  std::filesystem::last_write_time(
      stale, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  save_weights(generate_xavier_defaults(), kBaselineFileName, dir.path().string());
  EXPECT_FALSE(std::filesystem::exists(stale));
  // A single directory entry means that the new save has left no temporary of its own either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(BaselineWeights, FileIsReturnedUnchanged) {
  TempDir dir;
  { std::ofstream(dir.file(kBaselineFileName)) << "{\"version\": 2}"; }
  // The document lacks the weight sections and has another version, yet nothing is filled in from
  // the defaults.
  EXPECT_EQ(get_baseline_weights(dir.path().string()), json::Value(json::Object{{"version", 2}}));
}

TEST(BaselineWeights, Refusals) {
  TempDir dir;
  { std::ofstream(dir.file(kBaselineFileName)) << "{\"version\": "; }
  EXPECT_THROW(get_baseline_weights(dir.path().string()), std::runtime_error);
  json::Value doc = json::Object{{"version", 1}};
  // The name must be a plain file name inside the folder: empty names, separators and dot entries
  // are refused.
  for (const char* bad : {"", "../x.json", "a/b.json", "..", "."})
    EXPECT_THROW(save_weights(doc, bad, dir.path().string()), std::invalid_argument) << bad;
  EXPECT_ANY_THROW(save_weights(doc, kBaselineFileName, dir.file("missing/folder")));
}

}  // namespace
}  // namespace tessaron::ai::pretrained
