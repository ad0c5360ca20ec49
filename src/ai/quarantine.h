#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/transaction.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::ai {

// One row of the chain database's quarantine_pool table.
struct QuarantineRow {
  std::string tx_hash;  // lower-case hex
  std::string tx_json;
  double ai_score = 0.0;
  std::int64_t quarantined_at_block = 0;
  std::int64_t review_count = 0;
  std::string status = "quarantined";
};

// A row read back, or the reason it could not be read.
struct LoadedQuarantineRow {
  std::optional<QuarantineRow> row;
  std::string error;
};

// Where the pool mirrors its entries. The ai module may not link storage, so
// the chain database side implements this. Every call commits its own write
// and reports failure by throwing; the pool catches and logs.
class QuarantineStore {
 public:
  virtual ~QuarantineStore() = default;
  virtual void write_entry(const QuarantineRow& row) = 0;
  virtual void update_entry(const std::string& tx_hash, std::int64_t review_count,
                            const std::string& status, double ai_score) = 0;
  virtual void delete_entry(const std::string& tx_hash) = 0;
  // Rows whose status is "quarantined".
  virtual std::vector<LoadedQuarantineRow> load_quarantined() = 0;
};

struct QuarantineEntry {
  core::Transaction tx;
  double ai_score = 0.0;
  std::int64_t quarantined_at_block = 0;
  double quarantined_at_time = 0.0;
  std::int64_t review_count = 0;
  std::int64_t appeal_votes_for = 0;
  std::int64_t appeal_votes_against = 0;
  std::set<utils::Bytes> appeal_voters;
  std::string status = "quarantined";
};

struct ReviewOutcome {
  std::vector<core::Transaction> released;
  std::vector<core::Transaction> expired;
};

// Transactions the gate quarantined, keyed by hash in insertion order.
class QuarantinePool {
 public:
  // Entries beyond this are dropped oldest first, so peers cannot grow the
  // pool without limit between expiries.
  static constexpr std::size_t MAX_ENTRIES = 10000;
  static constexpr double RELEASE_SCORE = 0.85;

  using Rescore = std::function<double(core::Transaction&)>;

  explicit QuarantinePool(QuarantineStore* db = nullptr,
                          const utils::Clock& clock = utils::system_clock());

  void set_db(QuarantineStore* db) { db_ = db; }

  void add(const core::Transaction& tx, double ai_score, std::int64_t block_height);
  std::optional<core::Transaction> remove(const utils::Bytes& tx_hash);
  const QuarantineEntry* get(const utils::Bytes& tx_hash) const;
  ReviewOutcome review(std::int64_t current_height, const Rescore& rescore = nullptr);
  bool vote_appeal(const utils::Bytes& tx_hash, bool vote_for,
                   const std::optional<utils::Bytes>& voter_id = std::nullopt);

  std::size_t size() const { return entries_.size(); }
  std::vector<const QuarantineEntry*> get_all_quarantined() const;

  void save_to_db();
  void load_from_db();

  utils::json::Object get_stats() const;

  std::int64_t released_count() const { return released_count_; }
  std::int64_t expired_count() const { return expired_count_; }
  std::int64_t appeal_count() const { return appeal_count_; }

 private:
  using EntryList = std::list<QuarantineEntry>;

  void store(QuarantineEntry entry);
  void persist(const QuarantineEntry& e);
  void persist_update(const QuarantineEntry& e);
  void persist_delete(const std::string& hash_hex);
  // Takes a released or expired entry out, with its row.
  void retire(EntryList::iterator it);

  QuarantineStore* db_;
  const utils::Clock& clock_;
  EntryList entries_;
  std::map<utils::Bytes, EntryList::iterator> index_;
  std::int64_t released_count_ = 0;
  std::int64_t expired_count_ = 0;
  std::int64_t appeal_count_ = 0;
};

}  // namespace tessaron::ai
