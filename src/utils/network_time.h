#pragma once

// How far the local clock is from public time, estimated with a minimal SNTP
// client. Local matter only: consensus never reads it.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::utils {

inline constexpr std::uint16_t NTP_PORT = 123;
// Seconds from 1900-01-01 (NTP epoch) to 1970-01-01 (Unix epoch).
inline constexpr std::int64_t NTP_DELTA = 2208988800;
inline const std::vector<std::string> DEFAULT_NTP_SERVERS = {
    "pool.ntp.org", "time.google.com", "time.cloudflare.com", "time.nist.gov"};

struct TimeSyncState {
  double offset_seconds = 0.0;  // network time minus local time
  double last_sync = 0.0;       // local wall time of the last success; 0.0 before
  std::int64_t sync_count = 0;
  bool ntp_available = false;
  std::vector<double> peer_offsets;  // last MAX_PEER_OFFSETS, oldest first
  double max_drift = 0.0;
  bool synced = false;
};

// Used from one thread (the node's event loop). sync_ntp blocks its caller;
// async_sync_ntp runs the same queries asynchronously on the caller's
// executor, so the loop keeps serving while it waits.
class NetworkTimeSynchronizer {
 public:
  static constexpr double MAX_CLOCK_DRIFT = 15.0;
  static constexpr double BLOCK_FUTURE_LIMIT = 15.0;
  static constexpr double BLOCK_PAST_LIMIT = 3600.0;
  static constexpr double NTP_SYNC_INTERVAL = 600.0;
  static constexpr double PEER_SYNC_INTERVAL = 60.0;
  static constexpr std::size_t MAX_PEER_OFFSETS = 20;
  // A reply that puts the clock further off than this is not believed.
  static constexpr double MAX_ADOPTED_OFFSET = 86400.0;
  // Good replies collected before the median is taken, so one lying server
  // cannot set the clock.
  static constexpr std::size_t OFFSETS_WANTED = 3;

  // No servers or an empty list: DEFAULT_NTP_SERVERS. The port and clock are
  // there for tests (a fake server on loopback, a manual clock).
  explicit NetworkTimeSynchronizer(std::vector<std::string> servers = {},
                                   const Clock& clock = system_clock(),
                                   std::uint16_t port = NTP_PORT);

  // Asks the servers in list order until OFFSETS_WANTED good replies are in
  // and adopts their median. True when at least one server answered and the
  // offset was adopted.
  bool sync_ntp(double timeout = 3.0);
  boost::asio::awaitable<bool> async_sync_ntp(double timeout = 3.0);

  double network_time() const;
  // (valid, reason); the reason is empty when valid.
  std::pair<bool, std::string> validate_block_timestamp(double block_timestamp,
                                                        double parent_timestamp = 0.0) const;
  // Records peer time minus local time. A value that is not finite cannot be
  // a clock reading and is ignored (false).
  bool update_peer_offset(double peer_timestamp);
  bool should_resync() const;
  json::Value get_stats() const;

  const TimeSyncState& state() const { return state_; }
  const std::vector<std::string>& servers() const { return servers_; }

  // The offset a reply gives, or nothing for a datagram that cannot be a
  // good answer to the request sent at send_time, by the standard client
  // rules: shorter than 48 bytes, mode not 4 (server), leap indicator 3
  // (clock not synchronised), stratum 0 (kiss-o'-death) or above 15, zero
  // transmit time, or an originate time that does not echo the request's
  // transmit time.
  static std::optional<double> offset_from_reply(ByteView reply, double send_time,
                                                 double receive_time);
  // The 48-byte client request sent at send_time (Unix seconds): version 3,
  // mode 3, the send time as its transmit time for the server to echo.
  static Bytes make_request(double send_time);
  // NTP timestamp (seconds since 1900 and fraction in units of 2^-32) of a
  // Unix time, as 8 big-endian bytes.
  static std::array<std::uint8_t, 8> ntp_timestamp(double unix_time);

 private:
  boost::asio::awaitable<std::optional<double>> query(const std::string& server,
                                                      double timeout) const;
  boost::asio::awaitable<std::vector<double>> collect_offsets(double timeout) const;
  bool adopt(std::vector<double> offsets);

  std::vector<std::string> servers_;
  const Clock& clock_;
  std::uint16_t port_;
  TimeSyncState state_;
};

}  // namespace tessaron::utils
