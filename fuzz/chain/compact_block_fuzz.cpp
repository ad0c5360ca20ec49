// Compact blocks from arbitrary JSON, then the availability check and the
// rebuild, with and without a mempool view. Bad input may be refused
// (std::invalid_argument), never crash or throw anything else.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "chain/compact_block.h"
#include "utils/json.h"
#include "utils/logging.h"

using namespace tessaron;

namespace {

// Holds every hash of even length, as an empty object form.
struct EvenView final : chain::MempoolView {
  bool has_transaction(std::string_view h) const override { return h.size() % 2 == 0; }
  std::optional<utils::json::Value> get_transaction(std::string_view h) const override {
    if (h.size() % 2 != 0) return std::nullopt;
    return utils::json::Value(utils::json::Object{{"hash", std::string(h)}});
  }
};

}  // namespace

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
  chain::CompactBlock block;
  try {
    block = chain::CompactBlock::from_dict(doc);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  (void)block.height();
  (void)block.bandwidth_savings();
  (void)block.to_dict();
  static const EvenView view;
  chain::CompactBlockHandler bare;
  chain::CompactBlockHandler viewed(&view);
  for (chain::CompactBlockHandler* h : {&bare, &viewed}) {
    h->record_compaction(block);
    (void)h->can_reconstruct(block);
    (void)h->reconstruct_txs(block);
    (void)h->get_stats();
  }
  return 0;
}
