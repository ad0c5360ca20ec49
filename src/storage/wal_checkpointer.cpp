#include "storage/wal_checkpointer.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>

#include "utils/logging.h"
#include "utils/sqlite.h"

namespace tessaron::storage {

namespace {

utils::Logger& wal_logger() { return utils::get_logger("tessaron.storage.checkpoint"); }

// Syncs the connection's database file (SQLITE_FCNTL_FILE_POINTER) or its
// log (SQLITE_FCNTL_JOURNAL_POINTER).
int sync_file(sqlite3* db, int which) {
  sqlite3_file* file = nullptr;
  int rc = sqlite3_file_control(db, "main", which, &file);
  if (rc != SQLITE_OK || file == nullptr || file->pMethods == nullptr) return rc;
  return file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
}

}  // namespace

WalCheckpointer::WalCheckpointer(std::string db_path, Limits limits)
    : db_path_(std::move(db_path)), limits_(limits) {
  thread_ = std::thread([this] { run(); });
}

WalCheckpointer::~WalCheckpointer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  idle_.notify_all();
  thread_.join();
}

void WalCheckpointer::attach(sqlite3* db) {
  // The hook replaces the automatic checkpoint that would run inside commit.
  sqlite3_wal_autocheckpoint(db, 0);
  sqlite3_wal_hook(db, &WalCheckpointer::on_commit, this);
  const std::string limit = "PRAGMA journal_size_limit=" + std::to_string(LOG_SIZE_LIMIT);
  sqlite3_exec(db, limit.c_str(), nullptr, nullptr, nullptr);
}

int WalCheckpointer::on_commit(void* self, sqlite3*, const char*, int log_pages) {
  static_cast<WalCheckpointer*>(self)->committed(log_pages);
  return SQLITE_OK;
}

void WalCheckpointer::committed(int log_pages) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A log shorter than before has started over.
    const int commit_pages = log_pages - (log_pages >= last_log_pages_ ? last_log_pages_ : 0);
    last_log_pages_ = log_pages;
    if (log_pages == commit_pages) largest_commit_ = 0;
    largest_commit_ = std::max(largest_commit_, commit_pages);
    committed_before_last_ = committed_total_;
    committed_total_ += commit_pages;
    if (commit_pages > limits_.restart_pages) large_commit_.store(true, std::memory_order_relaxed);
    if (log_pages < limits_.checkpoint_pages) return;
    reported_pages_ = log_pages;
    // Wait before the next transaction when the log would pass restart_pages
    // with it, and this commit is small and the checkpoint under way (or the
    // last one) is small and began at most one commit before: the wait is
    // then about one checkpoint of two commits. A checkpointer that lags
    // further (a slow disk) gets until the log is twice restart_pages. Past
    // max_log_pages, not counting its largest commit (a whole-state save),
    // wait anyway.
    const int small = limits_.restart_pages / 2;
    const bool next_passes = log_pages + commit_pages > limits_.restart_pages;
    const bool close_behind =
        log_pages >= target_ && log_pages - target_ <= 2 * commit_pages && target_work_ <= small;
    if ((next_passes && commit_pages <= small &&
         (close_behind || log_pages > 2 * limits_.restart_pages)) ||
        log_pages - largest_commit_ > limits_.max_log_pages) {
      restart_due_.store(true, std::memory_order_relaxed);
    }
  }
  wake_.notify_one();
}

bool WalCheckpointer::behind() const {
  return (busy_ || reported_pages_ != 0) && finished_total_ < committed_before_last_;
}

void WalCheckpointer::before_transaction() {
  if (!restart_due_.load(std::memory_order_relaxed)) return;
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [&] { return stop_ || !restart_due_.load(std::memory_order_relaxed); });
}

void WalCheckpointer::after_commit(sqlite3* db) {
  if (!large_commit_.exchange(false, std::memory_order_relaxed)) {
    // The next transaction waits for this commit's checkpoint, which begins
    // by syncing the log: syncing it here splits that wait in two.
    if (restart_due_.load(std::memory_order_relaxed)) {
      const int rc = sync_file(db, SQLITE_FCNTL_JOURNAL_POINTER);
      if (rc != SQLITE_OK)
        wal_logger().warning(std::string("log sync failed: ") + sqlite3_errstr(rc));
    }
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [&] { return stop_ || !behind(); });
    return;
  }
  drain();
  // Every page is back: this starts the log over and cuts the file, waiting
  // (the connection's busy timeout) for readers still on the old log.
  int log = -1;
  int done = -1;
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
    wal_logger().warning(std::string("log checkpoint failed: ") + sqlite3_errstr(rc));
  }
}

std::int64_t WalCheckpointer::checkpoints() const {
  std::lock_guard<std::mutex> lock(mu_);
  return checkpoints_;
}

void WalCheckpointer::drain() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [&] { return stop_ || (reported_pages_ == 0 && !busy_); });
}

void WalCheckpointer::run() {
  std::unique_ptr<utils::sqlite::Connection> conn;
  int backfilled = 0;  // pages copied back as of the last database sync
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || reported_pages_ != 0; });
    if (stop_) break;
    target_work_ = reported_pages_ - (reported_pages_ >= target_ ? target_ : 0);
    target_ = reported_pages_;
    reported_pages_ = 0;
    running_total_ = committed_total_;
    busy_ = true;
    lock.unlock();
    int log = -1;
    int done = -1;
    try {
      if (!conn) {
        auto c = std::make_unique<utils::sqlite::Connection>(db_path_, SQLITE_OPEN_NOMUTEX);
        // A fresh connection learns the journal mode only when it reads the file.
        c->exec("PRAGMA journal_mode=WAL");
        conn = std::move(c);
      }
      int rc = sqlite3_wal_checkpoint_v2(conn->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log,
                                         &done);
      // A checkpoint that stops short of the log's end leaves the pages it
      // copied unsynced, and the one that reaches the end syncs them all
      // while the transaction that starts the log over waits for it: synced
      // here, that wait covers the last commits only. When that transaction
      // waits already, the next checkpoint reaches the end and syncs them.
      if (rc == SQLITE_OK && done != backfilled && !restart_due_.load(std::memory_order_relaxed)) {
        backfilled = done;
        rc = sync_file(conn->handle(), SQLITE_FCNTL_FILE_POINTER);
      }
      if (rc == SQLITE_OK && done < log && log > limits_.max_log_pages) {
        // A reader holds old pages: wait for it, then start the log over.
        rc = sqlite3_wal_checkpoint_v2(conn->handle(), nullptr, SQLITE_CHECKPOINT_RESTART, &log,
                                       &done);
      }
      if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
        wal_logger().warning(std::string("log checkpoint failed: ") + sqlite3_errstr(rc));
      }
    } catch (const std::exception& e) {
      wal_logger().warning(std::string("log checkpoint failed: ") + e.what());
    }
    lock.lock();
    busy_ = false;
    finished_total_ = running_total_;
    ++checkpoints_;
    // Every page is back (or the checkpoint failed): nothing left to wait for
    // unless a commit came in meanwhile.
    if (reported_pages_ == 0) restart_due_.store(false, std::memory_order_relaxed);
    idle_.notify_all();
  }
  busy_ = false;
  restart_due_.store(false, std::memory_order_relaxed);
  idle_.notify_all();
  lock.unlock();
  conn.reset();
}

}  // namespace tessaron::storage
