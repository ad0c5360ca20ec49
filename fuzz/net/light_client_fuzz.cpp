// Merkle proofs and light-client headers from arbitrary JSON, then verify and
// verify_transaction against a client holding what the input gives. Bad input
// may be refused (std::invalid_argument), never crash or throw anything else.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "net/light_client.h"
#include "utils/json.h"
#include "utils/logging.h"

using namespace tessaron;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    utils::get_logger("fuzz");
    utils::set_level(utils::LogLevel::CRITICAL);
    return true;
  }();
  (void)quiet;
  utils::json::Value doc;
  try {
    doc = utils::json::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  // {"proof": ..., "headers": [...]} or a bare proof or header.
  const utils::json::Value* proof_doc = doc.find("proof");
  const utils::json::Value* headers_doc = doc.find("headers");
  net::LightClient client;
  std::vector<net::LightClientHeader> headers;
  if (headers_doc != nullptr && headers_doc->is_array()) {
    for (const utils::json::Value& h : headers_doc->as_array()) {
      try {
        headers.push_back(net::LightClientHeader::from_dict(h));
      } catch (const std::invalid_argument&) {
      }
    }
  } else {
    try {
      headers.push_back(net::LightClientHeader::from_dict(doc));
    } catch (const std::invalid_argument&) {
    }
  }
  client.add_headers_batch(headers);
  for (const net::LightClientHeader& h : headers) (void)h.to_dict();
  (void)client.get_headers_range(-5, 20);
  try {
    const net::MerkleProof proof = net::MerkleProof::from_dict(proof_doc ? *proof_doc : doc);
    (void)proof.to_dict();
    try {
      (void)proof.verify();
    } catch (const std::invalid_argument&) {
    }
    (void)client.verify_transaction(proof);
    (void)client.is_tx_finalized(proof.tx_hash);
  } catch (const std::invalid_argument&) {
  }
  (void)client.get_stats();
  return 0;
}
