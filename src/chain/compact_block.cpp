/*
 * Converts blocks to their compact form and back. from_block builds the form, to_dict and
 * from_dict carry it through JSON, and the handler resolves each hash against the prefilled
 * transactions first and the mempool second. can_reconstruct reports what is missing without
 * touching the counters, while reconstruct_txs does the rebuild and counts the outcome. The
 * counters are plain integers without a lock, so calls that change them must not overlap.
 */
#include "chain/compact_block.h"

#include <algorithm>
#include <exception>
#include <map>
#include <stdexcept>

#include "utils/logging.h"

namespace tessaron::chain {

namespace json = utils::json;

namespace {

utils::Logger& logger() { return utils::get_logger("tessaron.network.compact_block"); }

// Marked noreturn because from_dict goes on to use the entry right after its kind check.
[[noreturn]] void refuse(std::string_view key, std::string_view what) {
  throw std::invalid_argument("Compact block: \"" + std::string(key) + "\" " + std::string(what));
}

}  // namespace

CompactBlock CompactBlock::from_block(const core::Block& block) {
  try {
    CompactBlock cb;
    cb.header = block.header.to_dict().as_object();
    cb.tx_hashes.reserve(block.transactions.size());
    for (const core::Transaction& tx : block.transactions) {
      cb.tx_hashes.push_back(utils::to_hex(tx.tx_hash()));
      // A system transaction appears in both lists: its hash keeps its place in the block order,
      // and its full form supplies the content.
      if (core::is_system_tx_type(tx.tx_type())) cb.prefilled_txs.push_back(tx.to_dict());
    }
    return cb;
  } catch (const std::exception& e) {
    logger().warning(std::string("Failed to create compact block from block: ") + e.what());
    // Drops whatever was built before the error. An empty hash list alone does not signal failure,
    // since a block without transactions has one too.
    return {};
  }
}

json::Object CompactBlock::to_dict() const {
  json::Array hashes;
  hashes.reserve(tx_hashes.size());
  for (const std::string& h : tx_hashes) hashes.emplace_back(h);
  json::Object o;
  o.set("header", header);
  o.set("tx_hashes", std::move(hashes));
  o.set("prefilled_txs", prefilled_txs);
  return o;
}

// Checks kinds only. Hash text is kept exactly as received, and prefilled entries are not examined
// until prefilled_hash reads them.
CompactBlock CompactBlock::from_dict(const json::Value& v) {
  if (!v.is_object()) throw std::invalid_argument("Compact block: expected a JSON object");
  CompactBlock cb;
  if (const json::Value* h = v.find("header")) {
    if (!h->is_object()) refuse("header", "must be an object");
    cb.header = h->as_object();
  }
  if (const json::Value* hashes = v.find("tx_hashes")) {
    if (!hashes->is_array()) refuse("tx_hashes", "must be a list");
    cb.tx_hashes.reserve(hashes->as_array().size());
    for (const json::Value& item : hashes->as_array()) {
      if (!item.is_string()) refuse("tx_hashes", "must hold text");
      cb.tx_hashes.push_back(item.as_string());
    }
  }
  if (const json::Value* txs = v.find("prefilled_txs")) {
    if (!txs->is_array()) refuse("prefilled_txs", "must be a list");
    cb.prefilled_txs = txs->as_array();
  }
  return cb;
}

std::int64_t CompactBlock::height() const {
  const json::Value* h = header.find("height");
  // A result of 0 can therefore also be a real height of 0.
  return h != nullptr && h->is_small_int() ? h->small_int() : 0;
}

double CompactBlock::bandwidth_savings() const {
  if (tx_hashes.empty()) return 0.0;
  // With 2 prefilled out of 10 hashes the result is 1 - 0.2 - 0.05 = 0.75; with 10 out of 10 it
  // would be -0.05 and is raised to 0.
  const double share =
      static_cast<double>(prefilled_txs.size()) / static_cast<double>(tx_hashes.size());
  return std::max(0.0, 1.0 - share - 0.05);
}

std::optional<std::string> prefilled_hash(const json::Value& tx) {
  // A "hash" of another kind does not end the search; "tx_hash" is still tried.
  for (const char* key : {"hash", "tx_hash"}) {
    const json::Value* v = tx.find(key);
    if (v == nullptr) continue;
    if (v->is_string()) return v->as_string();
    if (v->is_bytes()) return utils::to_hex(v->as_bytes());
  }
  return std::nullopt;
}

void CompactBlockHandler::record_compaction(const CompactBlock& block) {
  ++blocks_compacted_;
  // Signed arithmetic, because a block read from JSON may list more prefilled entries than hashes.
  // 10 hashes with 2 prefilled add 8 * 468 = 3744 bytes; a negative difference adds nothing.
  const auto sent_as_hash = static_cast<std::int64_t>(block.tx_hashes.size()) -
                            static_cast<std::int64_t>(block.prefilled_txs.size());
  total_bytes_saved_ +=
      std::max<std::int64_t>(0, sent_as_hash) * CompactBlock::kBytesPerTransaction;
}

// A failing lookup makes the hash count as missing instead of aborting the whole check.
bool CompactBlockHandler::held(const std::string& hash) const {
  if (mempool_ == nullptr) return false;
  try {
    return mempool_->has_transaction(hash);
  } catch (const std::exception& e) {
    logger().debug(std::string("Mempool TX lookup failed: ") + e.what());
    return false;
  }
}

// The answer holds only for the moment of the call: a transaction may leave the mempool before
// reconstruct_txs asks for it.
std::pair<bool, std::vector<std::string>> CompactBlockHandler::can_reconstruct(
    const CompactBlock& block) const {
  std::vector<std::string> missing;
  if (block.tx_hashes.empty()) return {true, missing};
  std::map<std::string, bool, std::less<>> prefilled;
  for (const json::Value& tx : block.prefilled_txs) {
    if (auto h = prefilled_hash(tx)) prefilled.emplace(std::move(*h), true);
  }
  for (const std::string& hash : block.tx_hashes) {
    if (!prefilled.contains(hash) && !held(hash)) missing.push_back(hash);
  }
  // The emptiness test is evaluated to a bool before the pair's constructor moves the vector.
  return {missing.empty(), std::move(missing)};
}

json::Array CompactBlockHandler::reconstruct_txs(const CompactBlock& block) {
  try {
    // Points into block.prefilled_txs to avoid copying entries that go unused. When two entries
    // share a hash, emplace keeps the first.
    std::map<std::string, const json::Value*, std::less<>> prefilled;
    for (const json::Value& tx : block.prefilled_txs) {
      if (auto h = prefilled_hash(tx)) prefilled.emplace(std::move(*h), &tx);
    }
    json::Array out;
    out.reserve(block.tx_hashes.size());
    for (const std::string& hash : block.tx_hashes) {
      if (auto it = prefilled.find(hash); it != prefilled.end()) {
        out.push_back(*it->second);
        continue;
      }
      std::optional<json::Value> tx;
      if (mempool_ != nullptr) {
        // Caught here so that a lookup error ends in the same path as a transaction not held, and
        // is counted once.
        try {
          tx = mempool_->get_transaction(hash);
        } catch (const std::exception& e) {
          logger().debug(std::string("Failed to get tx from mempool: ") + e.what());
        }
      }
      // One gap fails the whole rebuild and discards the partial list. The empty result looks like
      // that of a block without hashes, so callers must compare it with tx_count().
      if (!tx) {
        ++reconstruction_failures_;
        return {};
      }
      out.push_back(std::move(*tx));
    }
    ++blocks_reconstructed_;
    return out;
  } catch (const std::exception& e) {
    logger().warning(std::string("Compact block reconstruction failed: ") + e.what());
    ++reconstruction_failures_;
    return {};
  }
}

json::Object CompactBlockHandler::get_stats() const {
  json::Object o;
  o.set("mempool_available", mempool_ != nullptr);
  o.set("blocks_compacted", blocks_compacted_);
  o.set("blocks_reconstructed", blocks_reconstructed_);
  o.set("reconstruction_failures", reconstruction_failures_);
  o.set("total_bytes_saved", total_bytes_saved_);
  return o;
}

}  // namespace tessaron::chain
