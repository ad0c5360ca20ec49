// A state proof from untrusted JSON: parsing refuses with
// std::invalid_argument, and verification never throws or reads out of
// bounds, whatever the node entries declare.
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "core/trie.h"
#include "crypto/hash.h"
#include "utils/json.h"

namespace json = tessaron::utils::json;
using namespace tessaron;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  core::StateProof proof;
  try {
    proof = core::StateProof::from_dict(
        json::from_json(std::string_view(reinterpret_cast<const char*>(data), size)));
  } catch (const std::invalid_argument&) {
    return 0;
  }
  // Against the root its first entry claims, so the walk goes past step one.
  utils::Bytes root = proof.nodes.empty() ? utils::Bytes(64, 0) : crypto::sha512(proof.nodes[0]);
  (void)core::MerklePatriciaTrie::verify_proof(root, proof.key, proof);
  return 0;
}
