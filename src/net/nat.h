#pragma once

// Learning an address under which peers outside a NAT reach us: a UPnP port
// mapping on the gateway (miniupnpc, each blocking step on a worker thread),
// else the mapped address a STUN server reports (our own small RFC 8489
// client over Asio UDP).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/bytes.h"

namespace tessaron::net {

struct ExternalAddress {
  std::string ip;
  std::int64_t port = 0;
  std::string method;  // "upnp" or "stun"
};

struct NatSettings {
  bool upnp = true;
  // The gateway's root description URL; when set, no SSDP discovery is made
  // (tests point it at a fake gateway on loopback).
  std::optional<std::string> upnp_root_url;
  int upnp_discovery_delay_ms = 2000;
  // "host:port" (port 3478 when absent); none: STUN is skipped.
  std::vector<std::string> stun_servers;
  double stun_timeout = 1.0;  // per try
  int stun_retries = 2;       // tries after the first
};

// --- STUN (RFC 8489) ---
inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
using StunTransactionId = std::array<std::uint8_t, 12>;

// The 20-byte Binding request.
utils::Bytes make_stun_request(const StunTransactionId& id);
// (ip, port) from a Binding success answer to `id`: XOR-MAPPED-ADDRESS,
// else MAPPED-ADDRESS; nothing for anything else (type, cookie, id or a
// length that does not add up).
std::optional<std::pair<std::string, std::uint16_t>> parse_stun_response(
    utils::ByteView answer, const StunTransactionId& id);

struct StunResult {
  std::string nat_type;  // "open" when the mapped address is one of ours, else "nat"
  std::string ip;        // empty: not found
  std::uint16_t port = 0;
};

// Asks the servers in turn (each with its retries) on the caller's executor.
boost::asio::awaitable<StunResult> stun_query(std::vector<std::string> servers, double timeout,
                                              int retries);

// --- UPnP ---
// One gateway session; every call blocks (run them off the event loop).
class UpnpGateway {
 public:
  virtual ~UpnpGateway() = default;
  // Steps 2 and 3: finds gateways and selects the Internet Gateway Device.
  virtual bool discover(std::string& error) = 0;
  virtual std::optional<std::string> external_ip(std::string& error) = 0;
  virtual bool add_port_mapping(std::uint16_t port, std::string& error) = 0;
  virtual bool delete_port_mapping(std::uint16_t port, std::string& error) = 0;
};

// miniupnpc: SSDP discovery, or the root description URL when given.
std::unique_ptr<UpnpGateway> make_miniupnp_gateway(const NatSettings& settings);

class NATTraversal {
 public:
  // The pool runs the blocking UPnP steps and must outlive this object.
  NATTraversal(boost::asio::any_io_executor executor, boost::asio::thread_pool& pool,
               std::uint16_t port, NatSettings settings = {});

  boost::asio::awaitable<std::optional<ExternalAddress>> setup();
  boost::asio::awaitable<void> cleanup();
  const std::optional<ExternalAddress>& external_address() const { return external_; }
  bool has_mapping() const { return mapped_; }

 private:
  boost::asio::awaitable<std::optional<ExternalAddress>> try_upnp();
  boost::asio::awaitable<std::optional<ExternalAddress>> try_stun();

  boost::asio::any_io_executor executor_;
  boost::asio::thread_pool& pool_;
  std::uint16_t port_;
  NatSettings settings_;
  bool mapped_ = false;
  std::optional<ExternalAddress> external_;
};

}  // namespace tessaron::net
