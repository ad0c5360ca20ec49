/*
 * Reads and writes whole files in binary mode, so their bytes pass through unchanged, and builds
 * paths to wallet fixtures under the configured test data directory.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

using tessaron::test_support::TempDir;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string data_file(const std::string& name) {
  return std::string(TESSARON_TEST_DATA_DIR) + "/wallet/" + name;
}
