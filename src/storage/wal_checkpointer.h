#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace tessaron::storage {

// Copies a database's write-ahead log back into the file from a background
// connection of its own, so no commit pays for it. Connections attached here
// stop checkpointing themselves; after each of their commits the log size is
// handed over, and a passive checkpoint (one that never waits for a reader or
// writer) follows once the log holds `checkpoint_pages`.
//
// The log starts over only when a transaction begins with every page copied
// back. Back-to-back commits never leave such a moment, so once the log passes
// `restart_pages`, the next transaction waits for the checkpoint under way
// (when it covers no more than the last two commits) and restarts the log.
// When a reader keeps passive checkpoints from finishing past `max_log_pages`,
// a restarting checkpoint waits for it. Either way the log stays bounded.
//
// Commits faster than the disk takes their pages back would leave the
// checkpointer ever further behind, and the transaction that restarts the log
// would wait for all of it. So after a commit the committing thread waits
// until every commit before it was checkpointed: back-to-back commits go at
// the disk's pace, each a little slower, and a restart waits for about one
// commit's pages.
class WalCheckpointer {
 public:
  struct Limits {
    int checkpoint_pages = 1000;
    int restart_pages = 16384;
    int max_log_pages = 65536;
  };
  // The log file is cut back to this size whenever it starts over. Above
  // the log's usual size at a restart (restart_pages and a few commits), so
  // a restart neither cuts the file nor makes it grow again block by block.
  static constexpr std::int64_t LOG_SIZE_LIMIT = 128ll << 20;

  explicit WalCheckpointer(std::string db_path) : WalCheckpointer(std::move(db_path), Limits{}) {}
  WalCheckpointer(std::string db_path, Limits limits);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Turns off the connection's own checkpoints and reports its commits here.
  // The checkpointer must outlive the connection.
  void attach(sqlite3* db);
  // Call before a statement on an attached connection that holds no
  // transaction snapshot: waits when the log is due to start over.
  void before_transaction();
  // The log is due to start over: kept read snapshots should end.
  bool restart_due() const { return restart_due_.load(std::memory_order_relaxed); }
  // Call on the committing thread after a commit on the attached connection
  // db. When that one commit was larger than restart_pages (a whole-state
  // save), waits for its checkpoint and starts the log over cut to nothing,
  // so the cost of copying back and cutting a log of that size lands on the
  // commit that made it, not on the next commit. Otherwise waits while a
  // commit before this one is not checkpointed yet.
  void after_commit(sqlite3* db);

  // Checkpoints finished so far (for inspection).
  std::int64_t checkpoints() const;
  // Waits until every reported commit was checkpointed (tests, shutdown).
  void drain();

 private:
  static int on_commit(void* self, sqlite3* db, const char* name, int log_pages);
  void committed(int log_pages);
  // The checkpointer has work left from before the last commit (under mu_).
  bool behind() const;
  void run();

  const std::string db_path_;
  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  int reported_pages_ = 0;  // log size at the latest commit not yet checkpointed
  int last_log_pages_ = 0;  // log size at the latest commit
  int target_ = 0;          // log size the running (or last) checkpoint started at
  int target_work_ = 0;     // pages it added to the checkpoint before it
  int largest_commit_ = 0;  // since the log started over
  // Pages committed since the start, over every log, and the count as of the
  // commit before the last; the count at the start of the checkpoint under way
  // (or the last one), and of the last one that finished.
  std::int64_t committed_total_ = 0;
  std::int64_t committed_before_last_ = 0;
  std::int64_t running_total_ = 0;
  std::int64_t finished_total_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  std::atomic<bool> restart_due_{false};
  std::atomic<bool> large_commit_{false};
  std::int64_t checkpoints_ = 0;
  std::thread thread_;
};

}  // namespace tessaron::storage
