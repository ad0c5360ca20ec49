/*
 * Keeps suspicious transactions in a list ordered by insertion, with a map from hash to list
 * position for lookup. Entries arrive through add() or load_from_db(), collect appeal votes, and
 * leave when review() releases or expires them, when a full pool pushes out the front one, or by
 * remove(). List and map must change together, since the map holds iterators into the list. The
 * database is only a mirror: without one the pool works in memory, and a failed write is logged
 * while the in-memory change stands.
 */
#include "ai/quarantine.h"

#include <exception>

#include "protocol/ai.h"
#include "utils/logging.h"
#include "utils/numeric.h"

namespace tessaron::ai {

namespace {

utils::Logger& log() {
  static utils::Logger& l = utils::get_logger("ai.quarantine");
  return l;
}

QuarantineRow row_of(const QuarantineEntry& e) {
  QuarantineRow r;
  r.tx_hash = utils::to_hex(e.tx.tx_hash());
  r.tx_json = utils::json::to_json_compact(e.tx.to_dict());
  r.ai_score = e.ai_score;
  r.quarantined_at_block = e.quarantined_at_block;
  r.review_count = e.review_count;
  r.status = e.status;
  return r;
}

}  // namespace

QuarantinePool::QuarantinePool(QuarantineStore* db, const utils::Clock& clock)
    : db_(db), clock_(clock) {}

// Changes memory only; add() writes the row afterwards, while load_from_db() has no need to.
// Replacing an entry overwrites all of it, including votes and review count.
void QuarantinePool::store(QuarantineEntry entry) {
  const utils::Bytes& hash = entry.tx.tx_hash();
  auto it = index_.find(hash);
  if (it != index_.end()) {
    *it->second = std::move(entry);  // a replaced hash keeps its place
    return;
  }
  if (entries_.size() >= MAX_ENTRIES) {
    // Full: the oldest entry leaves as an expiry does, counted and its row deleted.
    const auto oldest = entries_.begin();
    log().info("Quarantine pool full: oldest entry " + utils::to_hex(oldest->tx.tx_hash()) +
               " expired");
    oldest->status = "expired";
    ++expired_count_;
    retire(oldest);
  }
  entries_.push_back(std::move(entry));
  // The hash is read from the stored entry because the argument has been moved from. List
  // iterators stay valid while other entries come and go, so the map can keep them.
  index_.emplace(entries_.back().tx.tx_hash(), std::prev(entries_.end()));
}

void QuarantinePool::add(const core::Transaction& tx, double ai_score, std::int64_t block_height) {
  QuarantineEntry e{tx, ai_score, block_height, clock_.wall(), 0, 0, 0, {}, "quarantined"};
  store(std::move(e));
  // Looks the entry up again because e was moved into the pool.
  persist(*index_.at(tx.tx_hash()));
}

std::optional<core::Transaction> QuarantinePool::remove(const utils::Bytes& tx_hash) {
  auto it = index_.find(tx_hash);
  if (it == index_.end()) return std::nullopt;
  core::Transaction tx = std::move(it->second->tx);
  // The list node goes first, as its iterator lives in the map entry erased next. No counter
  // changes: a removal is neither a release nor an expiry.
  entries_.erase(it->second);
  index_.erase(it);
  persist_delete(utils::to_hex(tx_hash));
  return tx;
}

// The pointer refers to the list node itself, so it is valid only until that entry leaves the
// pool.
const QuarantineEntry* QuarantinePool::get(const utils::Bytes& tx_hash) const {
  auto it = index_.find(tx_hash);
  return it == index_.end() ? nullptr : &*it->second;
}

ReviewOutcome QuarantinePool::review(std::int64_t current_height, const Rescore& rescore) {
  ReviewOutcome out;
  // Finished entries are gathered and retired after the loop, so erasing does not disturb the
  // walk. The outcome holds copies, as retiring destroys the originals.
  std::vector<EntryList::iterator> done;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    QuarantineEntry& e = *it;
    const std::int64_t age = current_height - e.quarantined_at_block;
    // Expiry is tested first: an entry at the age limit leaves without a new score, whatever its
    // votes.
    if (age >= protocol::MAX_QUARANTINE_TIME) {
      e.status = "expired";
      out.expired.push_back(e.tx);
      done.push_back(it);
      ++expired_count_;
      continue;
    }
    // Due only at ages that are exact multiples of the interval, age 0 included. The caller has to
    // pass every height, since one that is skipped is not made up later.
    if (age % protocol::QUARANTINE_REVIEW_INTERVAL != 0) continue;
    ++e.review_count;
    if (rescore) {
      const double score = rescore(e.tx);
      // Strictly below: a score of exactly 0.85 stays, takes the new score and still has its votes
      // counted below.
      if (score < RELEASE_SCORE) {
        e.status = "released";
        e.tx.set_ai_score(score);
        e.tx.set_status(core::TxStatus::ACCEPTED);
        out.released.push_back(e.tx);
        done.push_back(it);
        ++released_count_;
        continue;
      }
      e.ai_score = score;
    }
    // Needs more than twice as many votes for as against: 3 to 1 releases, while 2 to 1 and 0 to 0
    // do not. Such a release raises both the release and the appeal counter.
    if (e.appeal_votes_for > 2 * e.appeal_votes_against) {
      e.status = "released";
      e.tx.set_status(core::TxStatus::ACCEPTED);
      out.released.push_back(e.tx);
      done.push_back(it);
      ++released_count_;
      ++appeal_count_;
    }
  }
  for (auto it : done) retire(it);
  return out;
}

// The hex is taken and the map entry erased while the list node still exists, because both read
// the hash from it.
void QuarantinePool::retire(EntryList::iterator it) {
  std::string hex = utils::to_hex(it->tx.tx_hash());
  index_.erase(it->tx.tx_hash());
  entries_.erase(it);
  persist_delete(hex);
}

// Only records the vote; a release waits for the entry's next due review. False means an unknown
// hash or a repeated voter.
bool QuarantinePool::vote_appeal(const utils::Bytes& tx_hash, bool vote_for,
                                 const std::optional<utils::Bytes>& voter_id) {
  auto it = index_.find(tx_hash);
  if (it == index_.end()) return false;
  QuarantineEntry& e = *it->second;
  if (voter_id) {
    // A voter id counts once per entry, so a second vote is refused even if it goes the other way.
    if (!e.appeal_voters.insert(*voter_id).second) return false;
  }
  if (vote_for) {
    ++e.appeal_votes_for;
  } else {
    ++e.appeal_votes_against;
  }
  persist_update(e);
  return true;
}

std::vector<const QuarantineEntry*> QuarantinePool::get_all_quarantined() const {
  std::vector<const QuarantineEntry*> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(&e);
  return out;
}

void QuarantinePool::persist(const QuarantineEntry& e) {
  if (db_ == nullptr) return;
  try {
    db_->write_entry(row_of(e));
  } catch (const std::exception& ex) {
    log().debug(std::string("Failed to persist quarantine entry: ") + ex.what());
  }
}

void QuarantinePool::persist_update(const QuarantineEntry& e) {
  if (db_ == nullptr) return;
  try {
    db_->update_entry(utils::to_hex(e.tx.tx_hash()), e.review_count, e.status, e.ai_score);
  } catch (const std::exception& ex) {
    log().debug(std::string("Failed to update quarantine entry: ") + ex.what());
  }
}

void QuarantinePool::persist_delete(const std::string& hash_hex) {
  if (db_ == nullptr) return;
  try {
    db_->delete_entry(hash_hex);
  } catch (const std::exception& ex) {
    log().debug(std::string("Failed to remove quarantine entry from DB: ") + ex.what());
  }
}

// The first failing write ends the loop. Rows written before it remain, as each call commits on
// its own.
void QuarantinePool::save_to_db() {
  if (db_ == nullptr) return;
  try {
    for (const auto& e : entries_) db_->write_entry(row_of(e));
    log().debug("Saved " + std::to_string(entries_.size()) + " quarantine entries to DB");
  } catch (const std::exception& ex) {
    log().warning(std::string("Failed to save quarantine pool: ") + ex.what());
  }
}

void QuarantinePool::load_from_db() {
  if (db_ == nullptr) return;
  std::vector<LoadedQuarantineRow> rows;
  try {
    rows = db_->load_quarantined();
  } catch (const std::exception& ex) {
    log().warning(std::string("Failed to load quarantine pool: ") + ex.what());
    return;
  }
  std::size_t loaded = 0;
  for (const auto& lr : rows) {
    if (!lr.row) {
      log().debug("Failed to load quarantine entry: " + lr.error);
      continue;
    }
    // Caught per row, so one malformed transaction does not stop the rest from loading.
    try {
      const QuarantineRow& r = *lr.row;
      core::Transaction tx =
          core::Transaction::from_dict(utils::json::from_json(r.tx_json), clock_);
      // The row carries neither votes nor a wall-clock time, so votes restart at zero and the time
      // is that of loading. The block height is restored, so age continues from the original
      // quarantine.
      QuarantineEntry e{std::move(tx),
                        r.ai_score,
                        r.quarantined_at_block,
                        clock_.wall(),
                        r.review_count,
                        0,
                        0,
                        {},
                        "quarantined"};
      store(std::move(e));
      ++loaded;
    } catch (const std::exception& ex) {
      log().debug(std::string("Failed to load quarantine entry: ") + ex.what());
    }
  }
  if (loaded > 0) {
    log().info("Loaded " + std::to_string(loaded) + " quarantine entries from DB");
  }
}

utils::json::Object QuarantinePool::get_stats() const {
  utils::NeumaierSum sum;
  for (const auto& e : entries_) sum.add(e.ai_score);
  // An empty pool reports an average of 0.0 instead of dividing by zero.
  const double avg = entries_.empty() ? 0.0 : sum.result() / static_cast<double>(entries_.size());
  utils::json::Object o;
  o.set("pool_size", static_cast<long long>(entries_.size()));
  o.set("released_count", static_cast<long long>(released_count_));
  o.set("expired_count", static_cast<long long>(expired_count_));
  o.set("appeal_count", static_cast<long long>(appeal_count_));
  o.set("avg_score", avg);
  o.set("persistent", db_ != nullptr);
  return o;
}

}  // namespace tessaron::ai
