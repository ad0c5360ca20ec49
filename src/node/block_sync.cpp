/*
 * Runs a download as one coroutine that alternates between sending requests, sleeping and
 * importing. Arriving batches are only checked and buffered by the message handler, which then
 * wakes the coroutine to import them. The current height in the shared state is the pivot:
 * requests are planned from it, and it moves only when the node accepts a block. Two records of
 * requests are kept apart: one says which heights are still awaited, the other which batch starts
 * may be accepted, including late ones. Callbacks must be set before starting, since requests and
 * imports are skipped without them.
 */
#include "node/block_sync.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "net/message.h"
#include "utils/logging.h"

// GCC 12 sees the coroutine frame's sized operator delete as mismatched with
// its operator new; Asio pairs them correctly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tessaron::node {

namespace asio = boost::asio;
namespace json = utils::json;

namespace {

utils::Logger& sync_log() { return utils::get_logger("network.sync"); }

std::string short_peer_id(const std::string& id) { return id.substr(0, 8); }

std::string one_decimal(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  return buf;
}

// A peer's block whose height cannot be read has height 0: never the next one.
std::int64_t block_height(const json::Value& block) {
  if (!block.is_object()) return 0;
  try {
    const json::Object* header = net::object_field(block.as_object(), "header");
    return header ? net::int_field(*header, "height", 0) : 0;
  } catch (const std::invalid_argument&) {
    return 0;
  }
}

// Batches are identified by this height throughout, so an unreadable first block makes the whole
// batch count as starting at 0.
std::int64_t first_height(const json::Array& blocks) {
  return blocks.empty() ? 0 : block_height(blocks.front());
}

}  // namespace

const char* phase_name(SyncPhase phase) {
  switch (phase) {
    case SyncPhase::IDLE:
      return "IDLE";
    case SyncPhase::STATUS_EXCHANGE:
      return "STATUS_EXCHANGE";
    case SyncPhase::DOWNLOADING:
      return "DOWNLOADING";
    case SyncPhase::PROCESSING:
      return "PROCESSING";
    case SyncPhase::COMPLETE:
      return "COMPLETE";
  }
  return "IDLE";
}

std::string format_percent(double fraction) { return one_decimal(fraction * 100.0) + "%"; }

// The starting height is not stored but recovered as current minus processed. A sync from 100 to
// 300 that has imported 50 blocks stands at 150: total is 300 - (150 - 50) = 200, so progress is
// 0.25.
double SyncState::progress() const {
  if (target_height <= current_height) return 1.0;
  // In doubles: a peer's claimed target may sit at the integer limit.
  const double total = static_cast<double>(target_height) - (static_cast<double>(current_height) -
                                                             static_cast<double>(blocks_processed));
  if (total <= 0.0) return 1.0;
  return std::min(1.0, static_cast<double>(blocks_processed) / total);
}

// Also true whenever no sync is running, whatever the heights say.
bool SyncState::is_synced() const { return !syncing || current_height >= target_height; }

// A start time of exactly 0.0 stands for "never started".
double SyncState::elapsed(double now) const { return start_time == 0.0 ? 0.0 : now - start_time; }

// Counts blocks received, not imported, so it can run ahead of the chain's real growth.
double SyncState::blocks_per_second(double now) const {
  const double e = elapsed(now);
  return e <= 0.0 ? 0.0 : static_cast<double>(blocks_downloaded) / e;
}

// Zero means either nothing left or no rate yet. With 100 blocks received in 4 seconds and 500
// heights to go, the estimate is 500 / 25 = 20 seconds.
double SyncState::eta_seconds(double now) const {
  const double rate = blocks_per_second(now);
  return rate <= 0.0
             ? 0.0
             : (static_cast<double>(target_height) - static_cast<double>(current_height)) / rate;
}

// The peer manager and the clock are kept by reference and must outlive this object. No task
// starts here.
BlockSync::BlockSync(asio::any_io_executor executor, net::PeerManager& peers,
                     const utils::Clock& clock, SyncSettings settings)
    : executor_(executor),
      peers_(peers),
      clock_(clock),
      settings_(settings),
      task_(executor),
      wake_(executor) {}

BlockSync::~BlockSync() = default;

bool BlockSync::needs_sync(std::int64_t local_height) const {
  net::PeerPtr best = peers_.get_best_peer();
  return best && best->chain_height > local_height;
}

std::optional<json::Value> BlockSync::get_sync_target(std::int64_t local_height) const {
  net::PeerPtr best = peers_.get_best_peer();
  if (!best || best->chain_height <= local_height) return std::nullopt;
  return json::Value(json::Object{{"peer_id", best->peer_id},
                                  {"target_height", best->chain_height},
                                  {"blocks_needed", best->chain_height - local_height}});
}

bool BlockSync::is_sync_active() {
  if (!state_.syncing) return false;
  // The flag alone is not proof: if the loop ended without clearing it, start_sync would refuse
  // every later sync. Resetting it here lets a new one begin.
  if (task_.size() > 0) return true;
  sync_log().warning(utils::strprintf(
      "Sync flag was True but sync task is not running — resetting stale sync state "
      "(height=%lld, target=%lld, peer=%s)",
      static_cast<long long>(state_.current_height), static_cast<long long>(state_.target_height),
      state_.sync_peer ? short_peer_id(*state_.sync_peer).c_str() : "None"));
  state_.syncing = false;
  state_.phase = SyncPhase::IDLE;
  return false;
}

void BlockSync::start_sync(std::int64_t local_height) {
  if (is_sync_active()) {
    sync_log().debug("Sync already in progress");
    return;
  }
  std::optional<json::Value> target = get_sync_target(local_height);
  if (!target) {
    sync_log().debug("No sync target found");
    return;
  }
  const json::Object& t = target->as_object();
  const std::string peer = net::text_field(t, "peer_id");
  const std::int64_t height = net::int_field(t, "target_height", 0);
  sync_log().info(utils::strprintf(
      "Starting sync from peer %s: height %lld -> %lld (%lld blocks)", short_peer_id(peer).c_str(),
      static_cast<long long>(local_height), static_cast<long long>(height),
      static_cast<long long>(height - local_height)));
  const double now = clock_.monotonic();
  // A fresh state drops the counters of the previous sync. Setting last_activity below gives the
  // new peer the full stale time before its first stall is counted.
  state_ = SyncState{};
  state_.syncing = true;
  state_.phase = SyncPhase::DOWNLOADING;
  state_.target_height = height;
  state_.current_height = local_height;
  state_.sync_peer = peer;
  state_.start_time = now;
  state_.last_activity = now;
  forget_requests();
  if (net::PeerPtr p = peers_.get_peer(peer)) p->state = net::PeerState::SYNCING;
  // A loop whose flag was cleared during its wait may still be alive. It finds syncing set again
  // and carries on, so spawning another would give two loops over the same state.
  if (task_.size() == 0) {
    running_ = true;
    task_.reopen();
    task_.spawn(sync_loop(), "sync loop");
  }
}

// For a new sync or a new peer: answers to earlier requests are no longer accepted.
void BlockSync::forget_requests() {
  outstanding_.clear();
  asked_.clear();
}

// Leaves asked_ alone, so a slow answer to the first request is still welcome after the range has
// been asked for again.
void BlockSync::restart_requests() { outstanding_.clear(); }

// A sliding window: times older than the window fall off the front. It only tests the budget;
// fill_requests records each send. The times survive a peer switch, so changing peers does not
// renew the budget.
bool BlockSync::may_request(double now) {
  while (!request_times_.empty() && now - request_times_.front() >= settings_.request_window) {
    request_times_.pop_front();
  }
  return request_times_.size() < settings_.requests_per_window;
}

// Walks upwards from the head and requests each uncovered stretch. With head 100, target 330 and
// nothing pending, the defaults send 101, 151, 201 and 251 with 50 blocks each; 301 waits until
// one of them is answered.
void BlockSync::fill_requests() {
  if (!state_.syncing || !state_.sync_peer || !callbacks_.send_request) return;
  const double now = clock_.monotonic();
  // Requests wholly below the head are done with.
  std::erase_if(outstanding_, [&](const auto& e) {
    return e.first + e.second.count - 1 <= state_.current_height;
  });
  std::int64_t h = state_.current_height + 1;
  while (outstanding_.size() < settings_.max_outstanding && h <= state_.target_height) {
    // Skip what a buffered batch or an outstanding request already covers.
    bool covered = false;
    for (const auto& [start, batch] : buffer_) {
      // Coverage uses the blocks actually received. If 50 were asked at 101 but only 30 came, the
      // batch ends at 130 and the walk goes on at 131, so the shortfall is requested again.
      const std::int64_t end = start + static_cast<std::int64_t>(batch.size()) - 1;
      if (start <= h && end >= h) {
        h = end + 1;
        covered = true;
        break;
      }
    }
    // The height has moved, so both maps must be searched again before it can be called uncovered.
    // It grows on every such pass, which ends the loop.
    if (covered) continue;
    for (const auto& [start, req] : outstanding_) {
      if (start <= h && start + req.count - 1 >= h) {
        h = start + req.count;
        covered = true;
        break;
      }
    }
    if (covered) continue;
    // A claimed height near the integer limit must not overflow the count.
    const std::int64_t remaining = state_.target_height - h;
    // The target itself is included, hence the plus one: from 301 to 330 remaining is 29 and count
    // is 30.
    std::int64_t count = remaining >= BATCH_SIZE ? BATCH_SIZE : remaining + 1;
    for (const auto& [start, batch] : buffer_) {
      // Stops short of the next known range so that no height is fetched twice: at 131 with a
      // batch starting at 151, count becomes 20.
      if (start > h) count = std::min(count, start - h);
    }
    for (const auto& [start, req] : outstanding_) {
      if (start > h) count = std::min(count, start - h);
    }
    // With the budget spent, the remaining heights are left to a later turn.
    if (!may_request(now)) break;
    request_times_.push_back(now);
    outstanding_[h] = Request{count, now};
    // The set is ordered by height, so trimming it to 256 entries discards the lowest starts
    // first.
    asked_.insert(h);
    while (asked_.size() > 256) asked_.erase(asked_.begin());
    callbacks_.send_request(*state_.sync_peer, h, count);
    h += count;
  }
}

void BlockSync::wake() { wake_.cancel(); }

// Returns when the time is up or when wake() cancels the timer, and throws when the task itself is
// cancelled.
asio::awaitable<void> BlockSync::wait(double seconds) {
  wake_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
      std::chrono::duration<double>(seconds)));
  boost::system::error_code ec;
  co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Both wake() and a task cancellation can end the wait with the same aborted error. The
  // cancellation state tells them apart; without this check stop() would look like an ordinary
  // wake-up and the loop would go on.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// Each turn checks for completion, secures a peer, judges stalls, sends requests, waits, then
// imports. Completion is tested first, so a target that has dropped to the head ends the sync
// without needing a peer.
asio::awaitable<void> BlockSync::sync_loop() {
  int stalled = 0;
  while (running_ && state_.syncing) {
    try {
      if (state_.current_height >= state_.target_height) {
        finish_sync();
        break;
      }
      net::PeerPtr peer = state_.sync_peer ? peers_.get_peer(*state_.sync_peer) : nullptr;
      if (!peer || peer->state == net::PeerState::DISCONNECTED) {
        std::optional<json::Value> t = get_sync_target(state_.current_height);
        if (!t) {
          sync_log().warning("No sync peers available, pausing sync");
          // A missing peer is not counted as a stall, because continue skips that check; the
          // search is repeated after each wait.
          co_await wait(settings_.no_peer_wait);
          continue;
        }
        const std::string id = net::text_field(t->as_object(), "peer_id");
        state_.sync_peer = id;
        state_.target_height = net::int_field(t->as_object(), "target_height", 0);
        // The new peer has been asked for nothing yet, so the old starts must not let its batches
        // in.
        forget_requests();
        if (net::PeerPtr p = peers_.get_peer(id)) p->state = net::PeerState::SYNCING;
        sync_log().info("Switched sync peer to " + short_peer_id(id));
      }
      const double now = clock_.monotonic();
      // last_activity is not touched by a retry, so each further silent turn counts again. With
      // the defaults the first stall comes after 60 seconds, and the fourth, about 6 seconds
      // later, gives up.
      if (now - state_.last_activity > settings_.stale_timeout) {
        ++stalled;
        if (stalled > settings_.max_retries) {
          sync_log().error("Sync stalled after max retries");
          ++state_.errors;
          // Copied before the reset because the callback needs the id of the peer that failed.
          const std::string gone = state_.sync_peer.value_or("");
          state_.sync_peer.reset();
          state_.syncing = false;
          if (callbacks_.sync_stalled) {
            try {
              callbacks_.sync_stalled(gone);
            } catch (const std::exception& e) {
              sync_log().debug(std::string("on_sync_stalled callback error: ") + e.what());
            }
          }
          break;
        }
        sync_log().warning(
            utils::strprintf("Sync stalled, retrying (%d/%d)", stalled, settings_.max_retries));
      }
      // A whole turn without a batch or an import: ask again, one request.
      if (now - state_.last_activity >= settings_.turn) {
        // Unanswered entries would keep counting as coverage, so their heights would not be asked
        // for again. Clearing them makes the first gap eligible.
        restart_requests();
        const std::size_t depth = settings_.max_outstanding;
        settings_.max_outstanding = 1;
        fill_requests();
        settings_.max_outstanding = depth;
      } else {
        fill_requests();
      }
      co_await wait(settings_.turn);
      process_buffer();
    } catch (const boost::system::system_error& e) {
      // An abort must leave the coroutine, or cancelling the task would not end it. Other errors
      // are counted and the loop continues.
      if (e.code() == asio::error::operation_aborted) throw;
      sync_log().error(std::string("Sync loop error: ") + e.what());
      ++state_.errors;
    } catch (const std::exception& e) {
      sync_log().error(std::string("Sync loop error: ") + e.what());
      ++state_.errors;
    }
  }
}

void BlockSync::process_buffer() {
  if (!callbacks_.add_block) return;
  std::int64_t next = state_.current_height + 1;
  while (!buffer_.empty()) {
    auto it = buffer_.begin();
    // The map is ordered, so if the lowest batch starts beyond the next height there is a gap, and
    // everything buffered has to wait for it.
    if (it->first > next) break;
    // Taken out before the import: the batch is consumed even if a block in it fails, and its
    // heights become uncovered for fill_requests.
    json::Array batch = std::move(it->second);
    buffer_.erase(it);
    for (const json::Value& block : batch) {
      const std::int64_t h = block_height(block);
      // Skips blocks already imported and also everything after a failure, since next then stays
      // put. If 120 fails in a batch of 101 to 150, the head stays at 119, blocks 121 to 150 are
      // passed over, and the next request starts at 120.
      if (h != next) continue;
      try {
        if (callbacks_.add_block(block)) {
          state_.current_height = h;
          ++state_.blocks_processed;
          state_.last_activity = clock_.monotonic();
          ++next;
          if (h % 100 == 0) {
            sync_log().info(utils::strprintf("Sync progress: block #%lld (%s)",
                                             static_cast<long long>(h),
                                             format_percent(state_.progress()).c_str()));
          }
        } else {
          sync_log().warning(
              utils::strprintf("Failed to add block #%lld", static_cast<long long>(h)));
          ++state_.errors;
        }
      } catch (const std::exception& e) {
        sync_log().error(utils::strprintf("Error processing block #%lld: %s",
                                          static_cast<long long>(h), e.what()));
        ++state_.errors;
      }
    }
  }
}

void BlockSync::on_blocks_received(const json::Array& blocks, const std::string& sender) {
  if (blocks.empty()) return;
  const std::int64_t first = first_height(blocks);
  // Tests asked_ rather than outstanding_, so an answer that arrives after a restart is still
  // taken. The sender must be the current sync peer.
  if (!state_.syncing || !state_.sync_peer || sender != *state_.sync_peer ||
      !asked_.contains(first)) {
    sync_log().debug(utils::strprintf("Ignored %zu unrequested blocks from %s", blocks.size(),
                                      short_peer_id(sender).c_str()));
    return;
  }
  // A batch for a start already buffered replaces the old one without growing the map, so it is
  // let in even when the buffer is full.
  if (!buffer_.contains(first) && buffer_.size() >= settings_.max_buffered) {
    sync_log().debug("Sync buffer full; batch from " + short_peer_id(sender) + " dropped");
    return;
  }
  state_.blocks_downloaded += static_cast<std::int64_t>(blocks.size());
  state_.last_activity = clock_.monotonic();
  buffer_[first] = blocks;
  outstanding_.erase(first);
  sync_log().debug(utils::strprintf("Received %zu blocks from %s (starting at height %lld)",
                                    blocks.size(), short_peer_id(sender).c_str(),
                                    static_cast<long long>(first)));
  if (net::PeerPtr p = peers_.get_peer(sender)) p->adjust_score(2.0);
  // Ends the loop's wait early; otherwise the batch would lie in the buffer until the turn is
  // over.
  wake();
}

void BlockSync::on_status_received(const std::string& peer, std::int64_t height,
                                   const std::string& best_hash) {
  if (net::PeerPtr p = peers_.get_peer(peer)) {
    p->chain_height = height;
    p->best_hash = best_hash;
  }
  // Only the sync peer moves the target: a higher claim from anyone else
  // would stall an honest sync peer and get it cut.
  if (state_.syncing && state_.sync_peer && peer == *state_.sync_peer &&
      height != state_.target_height) {
    // The target can go down as well as up. If it falls to the current height or below, the loop
    // finishes the sync on its next pass.
    state_.target_height = height;
    sync_log().debug(utils::strprintf("Updated sync target to height %lld from %s",
                                      static_cast<long long>(height), short_peer_id(peer).c_str()));
  }
}

std::optional<json::Array> BlockSync::handle_sync_request(const std::string& /*peer*/,
                                                          const std::string& /*type*/,
                                                          std::int64_t start, std::int64_t count) {
  if (!callbacks_.get_block) return std::nullopt;
  count = std::min(count, BATCH_SIZE);
  if (count <= 0) return std::nullopt;  // a peer's count below 1 asks for nothing
  // Keeps start + count in the loop below from overflowing when a peer names a start near the
  // integer limit.
  if (start > std::numeric_limits<std::int64_t>::max() - count) return std::nullopt;
  json::Array out;
  std::size_t bytes = 0;
  for (std::int64_t h = start; h < start + count; ++h) {
    std::optional<json::Value> block = callbacks_.get_block(h);
    // Stopping at the first missing height keeps the answer consecutive.
    if (!block) break;
    const std::size_t size = json::to_json_compact(*block).size() + 1;
    // The first block goes out whatever its size, so the asker can get past it. With blocks
    // counted at 1,500,001 bytes each, two fit into the default 4,128,768 and the third is held
    // back.
    if (!out.empty() && bytes + size > settings_.max_answer_bytes) break;
    bytes += size;
    out.push_back(std::move(*block));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void BlockSync::finish_sync() {
  state_.syncing = false;
  state_.phase = SyncPhase::COMPLETE;
  buffer_.clear();
  forget_requests();
  if (state_.sync_peer) {
    // Only a peer still marked as syncing is set back, so a disconnected one is not shown as
    // connected.
    if (net::PeerPtr p = peers_.get_peer(*state_.sync_peer);
        p && p->state == net::PeerState::SYNCING) {
      p->state = net::PeerState::CONNECTED;
    }
  }
  const double now = clock_.monotonic();
  sync_log().info("Sync complete: " + std::to_string(state_.blocks_processed) + " blocks in " +
                  one_decimal(state_.elapsed(now)) + "s (" +
                  one_decimal(state_.blocks_per_second(now)) + " blocks/s)");
  if (callbacks_.sync_complete) {
    // The sync is already complete at this point, so a throwing callback is only logged.
    try {
      callbacks_.sync_complete();
    } catch (const std::exception& e) {
      sync_log().debug(std::string("on_sync_complete callback error: ") + e.what());
    }
  }
}

asio::awaitable<void> BlockSync::stop() {
  // The loop must have ended before the buffer and requests are cleared, because it works on both;
  // hence the join comes first.
  running_ = false;
  co_await task_.cancel_and_join();
  state_.syncing = false;
  buffer_.clear();
  forget_requests();
}

// Progress, elapsed time and rate are display text, while heights and counters stay numbers. The
// peer id is shortened, and null when there is no sync peer.
json::Value BlockSync::get_stats() const {
  const double now = clock_.monotonic();
  return json::Object{{"syncing", state_.syncing},
                      {"phase", phase_name(state_.phase)},
                      {"progress", format_percent(state_.progress())},
                      {"target_height", state_.target_height},
                      {"current_height", state_.current_height},
                      {"blocks_downloaded", state_.blocks_downloaded},
                      {"blocks_processed", state_.blocks_processed},
                      {"errors", state_.errors},
                      {"sync_peer", state_.sync_peer ? json::Value(short_peer_id(*state_.sync_peer))
                                                     : json::Value()},
                      {"elapsed", one_decimal(state_.elapsed(now)) + "s"},
                      {"rate", one_decimal(state_.blocks_per_second(now)) + " blocks/s"},
                      {"pending_batches", static_cast<std::int64_t>(buffer_.size())}};
}

}  // namespace tessaron::node
