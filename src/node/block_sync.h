#pragma once

// Catch-up download: asks the sync peer for batches of at most 50 blocks
// after the local head, imports them strictly in height order through the
// node, gives up on a peer that stops delivering, and answers other nodes'
// block requests from the local chain.
//
// Only answers to this sync's own requests are taken (at most 8 batches
// buffered), the target follows the sync peer alone, and the next request
// goes out as soon as a batch is imported (up to 4 outstanding, within the
// receiver's GET_BLOCKS rate limit); the 2 s turn stays for stalls. Used
// from the node's event loop only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "net/peer.h"
#include "node/task_group.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::node {

enum class SyncPhase : int {
  IDLE = 0,
  STATUS_EXCHANGE = 1,
  DOWNLOADING = 2,
  PROCESSING = 3,
  COMPLETE = 4
};
const char* phase_name(SyncPhase phase);

// Times are monotonic seconds.
struct SyncState {
  bool syncing = false;
  SyncPhase phase = SyncPhase::IDLE;
  std::int64_t target_height = 0;
  std::int64_t current_height = 0;
  std::optional<std::string> sync_peer;
  std::int64_t blocks_downloaded = 0;
  std::int64_t blocks_processed = 0;
  double start_time = 0.0;
  double last_activity = 0.0;
  std::int64_t errors = 0;

  double progress() const;
  bool is_synced() const;
  double elapsed(double now) const;
  double blocks_per_second(double now) const;
  double eta_seconds(double now) const;
};

// "37.5%": one decimal and a per-cent sign.
std::string format_percent(double fraction);

struct SyncSettings {
  double turn = 2.0;            // a stalled sync asks again after this long
  double stale_timeout = 60.0;  // without progress, a turn counts as stalled
  int max_retries = 3;          // the stalled turn after these ends the sync
  double no_peer_wait = 10.0;
  double error_wait = 5.0;
  std::size_t max_outstanding = 4;
  std::size_t max_buffered = 8;
  // Requests to one peer per window, below its GET_BLOCKS limit (50 a minute).
  std::size_t requests_per_window = 45;
  double request_window = 60.0;
  // The most block text one answer carries, under the 4 MiB frame.
  std::size_t max_answer_bytes = 4194304 - 65536;
};

struct SyncCallbacks {
  std::function<bool(const utils::json::Value& block)> add_block;
  std::function<std::optional<utils::json::Value>(std::int64_t height)> get_block;
  std::function<void(const std::string& peer, std::int64_t start, std::int64_t count)> send_request;
  std::function<void()> sync_complete;
  std::function<void(const std::string& peer)> sync_stalled;
};

class BlockSync {
 public:
  static constexpr std::int64_t BATCH_SIZE = 50;

  BlockSync(boost::asio::any_io_executor executor, net::PeerManager& peers,
            const utils::Clock& clock = utils::system_clock(), SyncSettings settings = {});
  ~BlockSync();

  void set_callbacks(SyncCallbacks callbacks) { callbacks_ = std::move(callbacks); }

  bool needs_sync(std::int64_t local_height) const;
  // {"peer_id", "target_height", "blocks_needed"}; absent when no connected
  // peer is higher.
  std::optional<utils::json::Value> get_sync_target(std::int64_t local_height) const;
  // Starts a sync towards the best peer unless one is running.
  void start_sync(std::int64_t local_height);
  // Whether a sync runs; a flag left without its task is reset here.
  bool is_sync_active();

  void on_blocks_received(const utils::json::Array& blocks, const std::string& sender);
  void on_status_received(const std::string& peer, std::int64_t height,
                          const std::string& best_hash);
  // The stored blocks from `start` on (at most 50, consecutive, within the
  // answer's byte bound and at least one); absent when the first is missing.
  std::optional<utils::json::Array> handle_sync_request(const std::string& peer,
                                                        const std::string& type, std::int64_t start,
                                                        std::int64_t count);
  void finish_sync();
  boost::asio::awaitable<void> stop();

  // Imports the buffered batches that continue the chain (the sync task
  // calls it between waits; public for tests).
  void process_buffer();
  // Sends requests until the pipeline is full (public for tests).
  void fill_requests();

  const SyncState& state() const { return state_; }
  std::size_t pending_batches() const { return buffer_.size(); }
  const SyncSettings& settings() const { return settings_; }
  utils::json::Value get_stats() const;

 private:
  boost::asio::awaitable<void> sync_loop();
  boost::asio::awaitable<void> wait(double seconds);
  void wake();
  bool may_request(double now);
  void restart_requests();
  void forget_requests();

  boost::asio::any_io_executor executor_;
  net::PeerManager& peers_;
  const utils::Clock& clock_;
  SyncSettings settings_;
  SyncCallbacks callbacks_;
  SyncState state_;
  std::map<std::int64_t, utils::json::Array> buffer_;  // by first height
  struct Request {
    std::int64_t count = 0;
    double sent = 0.0;
  };
  std::map<std::int64_t, Request> outstanding_;  // by start
  std::set<std::int64_t> asked_;                 // starts asked of the sync peer
  std::deque<double> request_times_;             // for the rate budget
  TaskGroup task_;
  boost::asio::steady_timer wake_;
  bool running_ = false;
};

}  // namespace tessaron::node
