/*
 * Pins the generated training dataset down to its bytes and then checks the contents of the parsed
 * file. One test writes the file into a temporary folder, compares its size, digest and a repeat
 * run, and counts samples and trait ranges per class. The other checks that a folder which cannot
 * be created leads to an exception.
 */
#include "ai/training/synthetic.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "crypto/hash.h"
#include "support/temp_dir.h"
#include "utils/encoding.h"
#include "utils/files.h"

namespace tessaron::ai::training {
namespace {

TEST(SyntheticData, FileIsPinnedAndClassesHoldTheirRanges) {
  test_support::TempDir dir;
  std::ostringstream out;
  // Neither "nested" nor "data" exists yet, so the call has to create both folders.
  const std::string path = generate_and_save(dir.file("nested/data"), &out);
  EXPECT_EQ(path, dir.file("nested/data/synthetic_training_data.json"));
  EXPECT_EQ(out.str(), "Generated 8000 samples -> " + path + "\n");
  const std::string text = utils::read_file_bounded(path, 8 << 20);
  EXPECT_EQ(text.size(), 1854962u);
  // The file ends without a newline, which the size and the digest below also depend on.
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(utils::bytes_to_hex(crypto::sha256(utils::as_view(text))),
            "0x1312b1262e11148c2638917b491ffb186f39dab270ad7e395a3fa1838ba32cbe");
  // A second run replaces the file with the same bytes.
  generate_and_save(dir.file("nested/data"));
  EXPECT_EQ(utils::read_file_bounded(path, 8 << 20), text);

  utils::json::Value ds = utils::json::from_json(text);
  const auto& samples = ds.find("samples")->as_array();
  ASSERT_EQ(samples.size(), 8000u);
  EXPECT_EQ(samples[0].find("value_normalized")->as_double(), 0.22819840260708193);
  // Indexed directly by label, so labels have to be 0, 1 or 2. The expected totals are 5000 + 2000
  // + 1000 = 8000.
  int counts[3] = {0, 0, 0};
  bool mixed = false;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto& s = samples[i];
    const auto label = s.find("label")->as_int64();
    ++counts[label];
    if (i > 0 && label != samples[i - 1].find("label")->as_int64()) mixed = true;
    // Normal samples have fixed values for these two traits. Class 2 is the opposite on
    // recipient_known, and class 1 is not checked here.
    if (label == 0) {
      EXPECT_EQ(s.find("nonce_gap")->as_int64(), 0);
      EXPECT_EQ(s.find("recipient_known")->as_int64(), 1);
    }
    if (label == 2) {
      EXPECT_EQ(s.find("recipient_known")->as_int64(), 0);
      EXPECT_EQ(s.find("contract_call")->as_int64(), 1);
      EXPECT_GE(s.find("data_size")->as_int64(), 5000);
    }
  }
  EXPECT_EQ(counts[0], 5000);
  EXPECT_EQ(counts[1], 2000);
  EXPECT_EQ(counts[2], 1000);
  EXPECT_TRUE(mixed);
  EXPECT_EQ(ds.find("class_distribution")->find("suspicious")->as_int64(), 2000);
}

// "file" is a regular file, so no folder can be made beneath it. The inner braces close the stream
// at once, so the file is on disk before the call.
TEST(SyntheticData, UnwritableFolderFails) {
  test_support::TempDir dir;
  { std::ofstream(dir.file("file")) << "x"; }
  EXPECT_ANY_THROW(generate_and_save(dir.file("file/sub")));
}

}  // namespace
}  // namespace tessaron::ai::training
