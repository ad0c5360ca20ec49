// Untrusted JSON text read as a Transaction, a Block and an Account: every
// refusal must be a std::invalid_argument, and whatever is accepted must
// survive its own object form with the same hash.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "core/account.h"
#include "core/block.h"
#include "core/transaction.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace json = tessaron::utils::json;
using namespace tessaron::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tessaron::utils::ManualClock clock;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Value v;
  try {
    // Screens out text that is not JSON. The parsed value is used only for the Account below;
    // Transaction and Block parse the text again themselves.
    v = json::from_json(text);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  try {
    Transaction tx = Transaction::from_json(text, clock);
    // The trip goes through written text and not just the object form, so number and string
    // formatting are exercised too.
    Transaction back = Transaction::from_dict(json::from_json(json::to_json(tx.to_dict())), clock);
    if (back.tx_hash() != tx.tx_hash()) std::abort();
    (void)tx.verify_signature();
    (void)tx.to_string();
  } catch (const std::invalid_argument&) {
  }
  try {
    Block b = Block::from_json(text, clock);
    Block back = Block::from_dict(json::from_json(json::to_json(b.to_dict())), clock);
    if (back.hash() != b.hash()) std::abort();
    // Recomputed from the transactions on both sides, so it also compares the bodies and not only
    // the block hash.
    if (back.compute_transactions_root() != b.compute_transactions_root()) std::abort();
    (void)b.header.verify_signature();
    (void)b.size();
    try {
      (void)b.compute_ai_score_root();
    } catch (const std::invalid_argument&) {
    }
  } catch (const std::invalid_argument&) {
  }
  try {
    Account a = Account::from_dict(v);
    // A NaN ai_reputation is unequal to itself, so a faithful copy could still compare as
    // different. The second condition is false for NaN and exempts such accounts.
    if (!(Account::from_dict(json::from_json(json::to_json(a.to_dict()))) == a) &&
        a.ai_reputation == a.ai_reputation) {
      std::abort();
    }
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
