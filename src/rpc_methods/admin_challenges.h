#pragma once

// The challenges for which the admin key was handed out, kept as SHA-256
// digests in a file of their own (one hex line each, owner-only), so a
// captured (key, challenge, signature) cannot be replayed, also after a
// restart. A digest is on disk before accept answers true.

#include <filesystem>
#include <set>
#include <string>

#include "utils/bytes.h"

namespace tessaron::rpc_methods {

class AdminChallenges {
 public:
  explicit AdminChallenges(std::filesystem::path path) : path_(std::move(path)) {}

  // False when the challenge was accepted before. Throws std::runtime_error
  // when the record cannot be read or written (the challenge is then not
  // accepted).
  bool accept(utils::ByteView challenge);

 private:
  void load();

  std::filesystem::path path_;
  bool loaded_ = false;
  std::set<std::string> digests_;  // hex
};

}  // namespace tessaron::rpc_methods
