/*
 * Measures how far the local wall clock is from NTP servers and applies the result as a correction
 * on top of it, without changing the clock itself. Servers are asked one after another, each
 * usable reply becomes an offset, and the median of those offsets goes into the object's state.
 * The blocking and the coroutine sync share these steps and differ only in who runs the event
 * loop. Network time and block timestamp checks then read the stored offset, while peer offsets
 * are kept only for the statistics. No lock guards this state, so callers must keep syncs, updates
 * and reads from overlapping across threads.
 */
#include "utils/network_time.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "utils/logging.h"
#include "utils/numeric.h"

// GCC 12 sees the coroutine frame's sized operator delete as mismatched with
// its operator new when sanitizers are on; Asio pairs them correctly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tessaron::utils {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::size_t kPacketSize = 48;
// Leaves room for replies longer than the basic packet; bytes past the first 48 are not read.
constexpr std::size_t kMaxDatagram = 1024;
constexpr std::size_t kOriginateAt = 24;  // words 6 and 7
constexpr std::size_t kTransmitAt = 40;   // words 10 and 11

Logger& log() { return get_logger("utils.time_sync"); }

// Reads a big-endian word; index counts 4-byte words, so index 11 needs bytes 44 to 47 and the
// caller must have checked the size. Each byte is widened before shifting, because a shift by 24
// in a signed int could reach the sign bit.
std::uint32_t word_at(ByteView b, std::size_t index) {
  const std::size_t i = index * 4;
  return (std::uint32_t{b[i]} << 24) | (std::uint32_t{b[i + 1]} << 16) |
         (std::uint32_t{b[i + 2]} << 8) | std::uint32_t{b[i + 3]};
}

// Rounded to `digits` decimals, ties to even on the exact binary value.
double round_to(double x, int digits) {
  if (!std::isfinite(x)) return x;
  return std::strtod(strprintf("%.*f", digits, x).c_str(), nullptr);
}

asio::steady_timer::duration to_duration(double seconds) {
  // Written as a negation so that NaN also becomes zero, along with negative values.
  if (!(seconds > 0.0)) return asio::steady_timer::duration::zero();
  // A day is far beyond any sensible time-out and keeps the cast in range.
  seconds = std::min(seconds, 86400.0);
  return std::chrono::duration_cast<asio::steady_timer::duration>(
      std::chrono::duration<double>(seconds));
}

}  // namespace

NetworkTimeSynchronizer::NetworkTimeSynchronizer(std::vector<std::string> servers,
                                                 const Clock& clock, std::uint16_t port)
    : servers_(servers.empty() ? DEFAULT_NTP_SERVERS : std::move(servers)),
      clock_(clock),
      port_(port) {}

// Builds the 8-byte big-endian NTP form: 32 bits of seconds, then 32 bits of fraction. A
// fractional part of .5 becomes 0.5 * 2^32 = 2147483648, stored as 80 00 00 00. Requests and reply
// checks both use this function, so its result must depend on the input alone.
std::array<std::uint8_t, 8> NetworkTimeSynchronizer::ntp_timestamp(double unix_time) {
  std::array<std::uint8_t, 8> out{};
  const double ntp = unix_time + static_cast<double>(NTP_DELTA);
  // The negated test also catches NaN, which would otherwise reach the integer casts.
  if (!(ntp >= 0.0 && ntp < 1e18)) return out;  // no clock reading, nothing to echo
  const double whole = std::floor(ntp);
  // Seconds wrap at 2^32, as the field does: 4294967296 becomes 0. Without the remainder the cast
  // would be out of range and undefined.
  const auto seconds = static_cast<std::uint32_t>(std::fmod(whole, 4294967296.0));
  const auto fraction =
      static_cast<std::uint32_t>(std::min(std::ldexp(ntp - whole, 32), 4294967295.0));
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(seconds >> (24 - 8 * i));
    out[4 + i] = static_cast<std::uint8_t>(fraction >> (24 - 8 * i));
  }
  return out;
}

// The send time goes into the transmit field, which a server copies into the originate field of
// its reply. offset_from_reply relies on that echo to match the two.
Bytes NetworkTimeSynchronizer::make_request(double send_time) {
  Bytes req(kPacketSize, 0);
  req[0] = 0x1B;  // leap indicator 0, version 3, mode 3 (client)
  const auto transmit = ntp_timestamp(send_time);
  std::copy(transmit.begin(), transmit.end(), req.begin() + kTransmitAt);
  return req;
}

// Returns how far the server is ahead of the local clock, negative when it is behind, or nullopt
// for a reply that cannot be used. send_time must be the very value given to make_request, since
// its encoded bytes are compared exactly.
std::optional<double> NetworkTimeSynchronizer::offset_from_reply(ByteView reply, double send_time,
                                                                 double receive_time) {
  // Must come first: the fixed positions read below all lie within these 48 bytes.
  if (reply.size() < kPacketSize) return std::nullopt;
  // Only a synchronised server's answer to this very request may move the
  // clock: anything else (another mode, an alarm, a kiss-o'-death, a forged
  // or stale reply) would shift it arbitrarily.
  const unsigned leap = reply[0] >> 6;
  const unsigned mode = reply[0] & 0x07;
  const unsigned stratum = reply[1];
  // A first byte of 0x1C is 00 011 100 in binary, so leap is 0 and mode is 4, which passes.
  // Stratum must be 1 to 15.
  if (mode != 4 || leap == 3 || stratum == 0 || stratum > 15) return std::nullopt;
  const auto expected = ntp_timestamp(send_time);
  if (!std::equal(expected.begin(), expected.end(), reply.begin() + kOriginateAt)) {
    return std::nullopt;
  }
  const std::uint32_t seconds = word_at(reply, 10);
  const std::uint32_t fraction = word_at(reply, 11);
  // A transmit time of zero means the server gave none.
  if (seconds == 0 && fraction == 0) return std::nullopt;
  const double t = static_cast<double>(seconds) + static_cast<double>(fraction) / 4294967296.0 -
                   static_cast<double>(NTP_DELTA);
  // Assumes the reply left the server halfway through the round trip. Sent at 100.0, received at
  // 100.2 with server time 105.1: 105.1 - 100.2 + 0.1 = 5.0 seconds ahead.
  const double round_trip = receive_time - send_time;
  return t - receive_time + round_trip / 2;
}

// Asks one server and gives nullopt on a network error, a time-out or an unusable reply. The
// timeout limits only the wait for the reply, as the timer starts after resolving and sending.
// server is held by reference, so the string must outlive the coroutine.
asio::awaitable<std::optional<double>> NetworkTimeSynchronizer::query(const std::string& server,
                                                                      double timeout) const {
  auto ex = co_await asio::this_coro::executor;
  // Delivers errors as values in a tuple, so an ordinary network failure does not throw.
  constexpr auto token = asio::as_tuple(asio::use_awaitable);

  udp::resolver resolver(ex);
  auto [rerr, results] =
      co_await resolver.async_resolve(udp::v4(), server, std::to_string(port_), token);
  if (rerr || results.empty()) co_return std::nullopt;

  // Connected, so the kernel only delivers datagrams from the server asked.
  auto sock = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  sock->open(udp::v4(), ec);
  if (ec) co_return std::nullopt;
  sock->connect(results.begin()->endpoint(), ec);
  if (ec) co_return std::nullopt;

  // Read just before sending, because any delay after it counts as round trip and half of that
  // goes into the offset.
  const double send_time = clock_.wall();
  const Bytes request = make_request(send_time);
  auto [serr, sent] = co_await sock->async_send(asio::buffer(request), token);
  if (serr || sent != request.size()) co_return std::nullopt;

  asio::steady_timer timer(ex);
  timer.expires_after(to_duration(timeout));
  // On expiry, cancelling the socket ends the pending receive with an error. The handler may
  // already be queued when the coroutine finishes, so it holds only a weak pointer and does
  // nothing once the socket is gone. A cancelled timer arrives here with an error and returns at
  // once.
  timer.async_wait([weak = std::weak_ptr<udp::socket>(sock)](boost::system::error_code e) {
    if (e) return;
    if (auto s = weak.lock()) {
      boost::system::error_code ignored;
      s->cancel(ignored);
    }
  });

  std::array<std::uint8_t, kMaxDatagram> buf{};
  auto [rcverr, n] = co_await sock->async_receive(asio::buffer(buf), token);
  // Taken before the clean-up so that the clean-up does not lengthen the round trip.
  const double receive_time = clock_.wall();
  timer.cancel();
  sock->close(ec);
  if (rcverr) co_return std::nullopt;
  co_return offset_from_reply(ByteView(buf.data(), n), send_time, receive_time);
}

// Queries run in list order, so a silent server can cost a full timeout before the next one is
// tried. An exception from one server is logged and does not end the round.
asio::awaitable<std::vector<double>> NetworkTimeSynchronizer::collect_offsets(
    double timeout) const {
  std::vector<double> offsets;
  for (const std::string& server : servers_) {
    try {
      if (auto off = co_await query(server, timeout)) {
        // An extreme value is dropped here rather than left to the median, which gives little
        // protection when only one or two servers answer.
        if (std::fabs(*off) <= MAX_ADOPTED_OFFSET) {
          offsets.push_back(*off);
        } else {
          log().warning(strprintf(
              "Large clock drift detected: %.3fs. Consider syncing your system clock.", *off));
          log().debug("NTP reply from " + server + " ignored: offset beyond one day");
        }
      }
    } catch (const std::exception& e) {
      log().debug("NTP query to " + server + " failed: " + e.what());
    }
    // Stops as soon as enough offsets are in, so later servers are contacted only when earlier
    // ones fail or are ignored.
    if (offsets.size() >= OFFSETS_WANTED) break;
  }
  co_return offsets;
}

// Takes the list by value because it sorts it. With no offsets only ntp_available changes: the
// earlier offset and sync time stay in force.
bool NetworkTimeSynchronizer::adopt(std::vector<double> offsets) {
  if (offsets.empty()) {
    log().warning("NTP sync failed: no servers reachable");
    state_.ntp_available = false;
    return false;
  }
  // The median: with an odd count the middle reply, else the mean of the
  // two middle ones.
  std::sort(offsets.begin(), offsets.end());
  const std::size_t mid = offsets.size() / 2;
  // For -0.1, 0.02 and 5.0 the result is 0.02, so the outlier has no pull; for 0.1 and 0.3 it is
  // 0.05 + 0.15 = 0.2. An even count here is at least 2, so mid - 1 is valid.
  const double offset =
      offsets.size() % 2 == 1 ? offsets[mid] : offsets[mid - 1] / 2 + offsets[mid] / 2;
  state_.offset_seconds = offset;
  state_.last_sync = clock_.wall();
  state_.sync_count += 1;
  state_.ntp_available = true;
  state_.synced = true;
  state_.max_drift = std::max(state_.max_drift, std::fabs(offset));
  // Only the log message differs: a large offset has already been adopted above.
  if (std::fabs(offset) > MAX_CLOCK_DRIFT) {
    log().warning(strprintf(
        "Large clock drift detected: %.3fs. Consider syncing your system clock.", offset));
  } else {
    log().debug(strprintf("NTP sync: offset=%.3fs", offset));
  }
  return true;
}

// Blocks the calling thread on a private event loop. Inside a coroutine use async_sync_ntp, as
// this would stall the loop that runs it.
bool NetworkTimeSynchronizer::sync_ntp(double timeout) {
  asio::io_context io;
  auto result = asio::co_spawn(io, collect_offsets(timeout), asio::use_future);
  // Drives the coroutine to its end, so get() below finds the result ready; without it the future
  // would not complete.
  io.run();
  return adopt(result.get());
}

// The state changes only after the queries finish, so the object must outlive the coroutine.
asio::awaitable<bool> NetworkTimeSynchronizer::async_sync_ntp(double timeout) {
  std::vector<double> offsets = co_await collect_offsets(timeout);
  co_return adopt(std::move(offsets));
}

double NetworkTimeSynchronizer::network_time() const {
  return clock_.wall() + state_.offset_seconds;
}

// Judges the timestamp against corrected network time and returns the first rule broken, or true
// with an empty text. A timestamp exactly at either limit passes; one equal to its parent does
// not.
std::pair<bool, std::string> NetworkTimeSynchronizer::validate_block_timestamp(
    double block_timestamp, double parent_timestamp) const {
  const double b = block_timestamp;
  const double p = parent_timestamp;
  const double now = network_time();
  // A parent timestamp of zero or less switches off the order check.
  if (p > 0 && b <= p)
    return {false, strprintf("Block timestamp %.0f is not after parent %.0f", b, p)};
  // The limits shown in these messages are literal text, so a change to BLOCK_FUTURE_LIMIT or
  // BLOCK_PAST_LIMIT needs the wording changed too.
  if (b > now + BLOCK_FUTURE_LIMIT)
    return {false,
            strprintf("Block timestamp %.0f is %.1fs in the future (limit: 15.0s)", b, b - now)};
  if (b < now - BLOCK_PAST_LIMIT)
    return {false,
            strprintf("Block timestamp %.0f is %.0fs in the past (limit: 3600.0s)", b, now - b)};
  return {true, ""};
}

bool NetworkTimeSynchronizer::update_peer_offset(double peer_timestamp) {
  // A single NaN or infinity would spoil the average in get_stats for as long as it stayed in the
  // list.
  if (!std::isfinite(peer_timestamp)) return false;
  // Measured against the raw local clock, not against network_time().
  state_.peer_offsets.push_back(peer_timestamp - clock_.wall());
  if (state_.peer_offsets.size() > MAX_PEER_OFFSETS) {
    // Drops the oldest entries from the front, leaving the newest MAX_PEER_OFFSETS.
    state_.peer_offsets.erase(state_.peer_offsets.begin(),
                              state_.peer_offsets.end() - MAX_PEER_OFFSETS);
  }
  return true;
}

bool NetworkTimeSynchronizer::should_resync() const {
  if (!state_.synced) return true;
  // A failed sync leaves last_sync alone, so it does not postpone the next attempt.
  return clock_.wall() - state_.last_sync > NTP_SYNC_INTERVAL;
}

json::Value NetworkTimeSynchronizer::get_stats() const {
  json::Object o;
  o.set("synced", state_.synced);
  o.set("ntp_available", state_.ntp_available);
  o.set("offset_seconds", round_to(state_.offset_seconds, 4));
  o.set("max_drift", round_to(state_.max_drift, 4));
  o.set("sync_count", static_cast<long long>(state_.sync_count));
  // Zero stands for "not synced yet", which is reported as an empty value instead of a huge age.
  o.set("last_sync_ago", state_.last_sync != 0.0
                             ? json::Value(round_to(clock_.wall() - state_.last_sync, 1))
                             : json::Value());
  o.set("peer_offsets_count", static_cast<unsigned long long>(state_.peer_offsets.size()));
  double avg = 0.0;
  // Without peers the average stays 0.0, which avoids dividing by zero.
  if (!state_.peer_offsets.empty()) {
    avg = neumaier_sum(state_.peer_offsets) / static_cast<double>(state_.peer_offsets.size());
  }
  o.set("avg_peer_offset", round_to(avg, 4));
  return json::Value(std::move(o));
}

}  // namespace tessaron::utils
