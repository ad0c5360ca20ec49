/*
 * Finds an external address for this node, first by asking a UPnP gateway for its address and a
 * TCP port mapping, then by querying STUN servers over UDP. NATTraversal::setup runs the two in
 * that order and stores the first success. The UPnP calls block, so on_pool carries each to a
 * worker thread and brings the result back to the object's executor; STUN runs on the awaiting
 * coroutine's executor. mapped_ links setup with cleanup, which does nothing unless a mapping was
 * made. Expected failures are logged or passed over and end in an empty result.
 */
#include "net/nat.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ifaddrs.h>
#include <netinet/in.h>

#include <random>

#include "net/ws_link.h"
#include "utils/logging.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tessaron::net {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Errors come back as the first tuple element instead of being thrown, so one bad server does not
// end the loop in stun_query.
constexpr auto kNatToken = asio::as_tuple(asio::use_awaitable);
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;

utils::Logger& nat_log() { return utils::get_logger("network.nat"); }

std::uint16_t be16(utils::ByteView b, std::size_t i) {
  return static_cast<std::uint16_t>((b[i] << 8) | b[i + 1]);
}
std::uint32_t be32(utils::ByteView b, std::size_t i) {
  // Each byte is widened before the shift, since a byte of 0x80 or more moved up by 24 would reach
  // the sign bit of an int.
  return (std::uint32_t{b[i]} << 24) | (std::uint32_t{b[i + 1]} << 16) |
         (std::uint32_t{b[i + 2]} << 8) | std::uint32_t{b[i + 3]};
}

std::string ipv4_text(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
         std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

// Whether an IPv4 address is one of this machine's own.
bool is_local_address(const std::string& ip) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    found = ipv4_text(ntohl(sin->sin_addr.s_addr)) == ip;
  }
  freeifaddrs(list);
  return found;
}

// RAII over miniupnpc's device list and URL set.
struct DevList {
  UPNPDev* p = nullptr;
  ~DevList() {
    if (p) freeUPNPDevlist(p);
  }
};

// discover must succeed before the other calls: it fills the control URL, service type and LAN
// address they pass to miniupnpc. The object owns the strings inside urls_ and releases them on
// rediscovery or destruction.
class MiniUpnpGateway final : public UpnpGateway {
 public:
  explicit MiniUpnpGateway(NatSettings s) : s_(std::move(s)) {}
  ~MiniUpnpGateway() override {
    if (have_urls_) FreeUPNPUrls(&urls_);
  }

  bool discover(std::string& error) override {
    // A repeated call releases the earlier URLs first, because zeroing urls_ below would lose the
    // pointers to them.
    if (have_urls_) {
      FreeUPNPUrls(&urls_);
      have_urls_ = false;
    }
    urls_ = {};
    data_ = {};
    lan_[0] = '\0';
    if (s_.upnp_root_url) {
      if (UPNP_GetIGDFromUrl(s_.upnp_root_url->c_str(), &urls_, &data_, lan_, sizeof lan_) != 1) {
        error = "no gateway at " + *s_.upnp_root_url;
        return false;
      }
      have_urls_ = true;
      return true;
    }
    int err = 0;
    DevList devs;
    devs.p = upnpDiscover(s_.upnp_discovery_delay_ms, nullptr, nullptr, 0, 0, 2, &err);
    if (devs.p == nullptr) {
      error = "no UPnP device answered";
      return false;
    }
    const int r = UPNP_GetValidIGD(devs.p, &urls_, &data_, lan_, sizeof lan_);
    // Set before the result is judged, so that URLs filled in for a device that is then rejected
    // are released too.
    if (r != 0) have_urls_ = true;
    if (r != 1 && r != 2) {
      error = "no Internet Gateway Device";
      return false;
    }
    return true;
  }

  std::optional<std::string> external_ip(std::string& error) override {
    char ip[40] = {0};
    const int r = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ip);
    if (r != UPNPCOMMAND_SUCCESS || ip[0] == '\0') {
      error = std::string("external address: ") + strupnperror(r);
      return std::nullopt;
    }
    return std::string(ip);
  }

  bool add_port_mapping(std::uint16_t port, std::string& error) override {
    const std::string p = std::to_string(port);
    // External and internal port are the same number, and lan_ is the host the gateway forwards
    // to.
    const int r = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, p.c_str(),
                                      p.c_str(), lan_, "Tessaron Node", "TCP", nullptr, nullptr);
    if (r != UPNPCOMMAND_SUCCESS) {
      error = std::string("port mapping refused: ") + strupnperror(r);
      return false;
    }
    return true;
  }

  bool delete_port_mapping(std::uint16_t port, std::string& error) override {
    const std::string p = std::to_string(port);
    const int r = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, p.c_str(),
                                         "TCP", nullptr);
    if (r != UPNPCOMMAND_SUCCESS) {
      error = std::string("delete mapping: ") + strupnperror(r);
      return false;
    }
    return true;
  }

 private:
  NatSettings s_;
  UPNPUrls urls_{};
  IGDdatas data_{};
  char lan_[64] = {0};
  bool have_urls_ = false;
};

// Runs a blocking call on the pool; the awaiting coroutine resumes on
// `home`. No coroutine frame of our own: GCC 12 destroys a by-value
// coroutine argument made from a temporary twice, so callers pass named
// callables and the call travels in plain handlers.
template <class F>
auto on_pool(asio::thread_pool& pool, const asio::any_io_executor& home, const F& f) {
  using R = std::invoke_result_t<const F&>;
  // The leading exception_ptr in the signature makes co_await rethrow what the call threw; when it
  // is null, co_await yields R.
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
      [&pool, home](auto handler, F fn) {
        asio::post(pool, [handler = std::move(handler), fn = std::move(fn), home]() mutable {
          std::exception_ptr error;
          R result{};
          try {
            result = fn();
          } catch (...) {
            error = std::current_exception();
          }
          // The handler is completed from home rather than here, otherwise the coroutine would go
          // on running on the pool thread.
          asio::post(home,
                     [handler = std::move(handler), error, result = std::move(result)]() mutable {
                       std::move(handler)(error, std::move(result));
                     });
        });
      },
      asio::use_awaitable, f);
}

}  // namespace

utils::Bytes make_stun_request(const StunTransactionId& id) {
  utils::Bytes req(20, 0);
  req[0] = static_cast<std::uint8_t>(kBindingRequest >> 8);
  req[1] = static_cast<std::uint8_t>(kBindingRequest & 0xff);
  // Length 0: no attributes.
  req[4] = 0x21;
  req[5] = 0x12;
  req[6] = 0xA4;
  req[7] = 0x42;
  std::copy(id.begin(), id.end(), req.begin() + 8);
  return req;
}

std::optional<std::pair<std::string, std::uint16_t>> parse_stun_response(
    utils::ByteView a, const StunTransactionId& id) {
  if (a.size() < 20) return std::nullopt;
  if (be16(a, 0) != kBindingSuccess) return std::nullopt;
  const std::size_t length = be16(a, 2);
  // The length counts only what follows the 20-byte header: one 12-byte attribute gives 12 in a
  // 32-byte datagram. With a multiple of four, the padded steps below finish exactly at the end of
  // the data.
  if (length % 4 != 0 || 20 + length != a.size()) return std::nullopt;
  if (be32(a, 4) != kStunMagicCookie) return std::nullopt;
  if (!std::equal(id.begin(), id.end(), a.begin() + 8)) return std::nullopt;
  std::optional<std::pair<std::string, std::uint16_t>> mapped, xor_mapped;
  std::size_t i = 20;
  while (i + 4 <= a.size()) {
    const std::uint16_t type = be16(a, i);
    const std::size_t len = be16(a, i + 2);
    const std::size_t value = i + 4;
    // A value running past the end rejects the whole answer, even if an address was already read.
    if (value + len > a.size()) return std::nullopt;
    // Family 0x01 is IPv4. The length is tested first because the reads reach value + 7.
    if ((type == kMappedAddress || type == kXorMappedAddress) && len >= 8 && a[value + 1] == 0x01) {
      std::uint16_t port = be16(a, value + 2);
      std::uint32_t addr = be32(a, value + 4);
      if (type == kXorMappedAddress) {
        // The port is masked with the cookie's upper half: 0x2EB3 ^ 0x2112 = 0x0FA1, which is port
        // 4001.
        port ^= static_cast<std::uint16_t>(kStunMagicCookie >> 16);
        addr ^= kStunMagicCookie;
        xor_mapped = std::make_pair(ipv4_text(addr), port);
      } else {
        mapped = std::make_pair(ipv4_text(addr), port);
      }
    }
    // Values are padded to four bytes: a length of 5 advances by (5 + 3) & ~3 = 8, and a length of
    // 8 also by 8.
    i = value + ((len + 3) & ~std::size_t{3});
  }
  // The XOR form wins wherever it stood in the message; if an attribute is repeated, the last one
  // counts.
  return xor_mapped ? xor_mapped : mapped;
}

// A server gets up to retries + 1 tries, so 2 retries and a timeout of 1.0 can mean three seconds
// of waiting before the next is asked. The list is taken by value so the coroutine holds its own
// copy across suspensions.
asio::awaitable<StunResult> stun_query(std::vector<std::string> servers, double timeout,
                                       int retries) {
  auto ex = co_await asio::this_coro::executor;
  udp::resolver resolver(ex);
  std::random_device rd;
  for (const auto& server : servers) {
    const auto colon = server.rfind(':');
    const std::string host = colon == std::string::npos ? server : server.substr(0, colon);
    const std::string port = colon == std::string::npos ? "3478" : server.substr(colon + 1);
    auto [rec, results] = co_await resolver.async_resolve(udp::v4(), host, port, kNatToken);
    if (rec || results.empty()) continue;
    // Shared so that the timer handler can hold a weak reference and do nothing if the socket is
    // gone.
    auto sock = std::make_shared<udp::socket>(ex);
    boost::system::error_code ec;
    sock->open(udp::v4(), ec);
    if (ec) continue;
    // Connecting a UDP socket makes the kernel drop datagrams from other senders.
    sock->connect(results.begin()->endpoint(), ec);
    if (ec) continue;
    for (int attempt = 0; attempt <= retries; ++attempt) {
      // With a fresh id per try, a late answer to an earlier try is treated as stray.
      StunTransactionId id{};
      for (auto& b : id) b = static_cast<std::uint8_t>(rd());
      const auto request = make_stun_request(id);
      auto [serr, sent] = co_await sock->async_send(asio::buffer(request), kNatToken);
      (void)sent;
      // A send error gives up on this server; a receive error or time-out only ends the current
      // try.
      if (serr) break;
      asio::steady_timer timer(ex);
      timer.expires_after(seconds_to_duration(timeout));
      timer.async_wait([weak = std::weak_ptr<udp::socket>(sock)](boost::system::error_code e) {
        // An error here means the wait was cancelled, by the answer arriving or by the timer's
        // destruction, so the socket is left alone.
        if (e) return;
        if (auto s = weak.lock()) {
          boost::system::error_code ignored;
          s->cancel(ignored);
        }
      });
      std::array<std::uint8_t, 1024> buf{};
      // Stray datagrams (another id, junk) are skipped until the time-out.
      for (;;) {
        auto [rerr, n] = co_await sock->async_receive(asio::buffer(buf), kNatToken);
        if (rerr) break;
        if (auto found = parse_stun_response(utils::ByteView(buf.data(), n), id)) {
          timer.cancel();
          StunResult r;
          r.ip = found->first;
          r.port = found->second;
          r.nat_type = is_local_address(r.ip) ? "open" : "nat";
          co_return r;
        }
      }
    }
  }
  co_return StunResult{};
}

std::unique_ptr<UpnpGateway> make_miniupnp_gateway(const NatSettings& settings) {
  return std::make_unique<MiniUpnpGateway>(settings);
}

NATTraversal::NATTraversal(asio::any_io_executor executor, asio::thread_pool& pool,
                           std::uint16_t port, NatSettings settings)
    : executor_(std::move(executor)), pool_(pool), port_(port), settings_(std::move(settings)) {}

asio::awaitable<std::optional<ExternalAddress>> NATTraversal::try_upnp() {
  if (!settings_.upnp) {
    nat_log().debug("UPnP not available, skipped");
    co_return std::nullopt;
  }
  // The callables below share ownership of the gateway and error string and copy the port, so work
  // on the pool reads neither this object nor the coroutine's locals.
  std::shared_ptr<UpnpGateway> gw = make_miniupnp_gateway(settings_);
  auto error = std::make_shared<std::string>();
  const std::uint16_t port = port_;
  const auto discover = [gw, error] { return gw->discover(*error); };
  const auto ask_ip = [gw, error] { return gw->external_ip(*error); };
  const auto map = [gw, error, port] { return gw->add_port_mapping(port, *error); };
  if (!co_await on_pool(pool_, executor_, discover)) {
    nat_log().debug("UPnP failed: " + *error);
    co_return std::nullopt;
  }
  // Asked before the mapping is made, so a gateway that cannot tell its address is not left with a
  // mapping.
  const std::optional<std::string> ip = co_await on_pool(pool_, executor_, ask_ip);
  if (!ip) {
    nat_log().debug("UPnP failed: " + *error);
    co_return std::nullopt;
  }
  if (!co_await on_pool(pool_, executor_, map)) {
    nat_log().debug("UPnP failed: " + *error);
    co_return std::nullopt;
  }
  mapped_ = true;
  nat_log().info("UPnP: mapped " + *ip + ":" + std::to_string(port_));
  co_return ExternalAddress{*ip, port_, "upnp"};
}

asio::awaitable<std::optional<ExternalAddress>> NATTraversal::try_stun() {
  if (settings_.stun_servers.empty()) {
    nat_log().debug("STUN not available, skipped");
    co_return std::nullopt;
  }
  try {
    const StunResult r =
        co_await stun_query(settings_.stun_servers, settings_.stun_timeout, settings_.stun_retries);
    if (r.ip.empty()) co_return std::nullopt;
    nat_log().info("STUN: " + r.ip + ":" + std::to_string(r.port) + " (NAT: " + r.nat_type + ")");
    co_return ExternalAddress{r.ip, r.port != 0 ? r.port : port_, "stun"};
  } catch (const std::exception& e) {
    nat_log().debug(std::string("STUN failed: ") + e.what());
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<ExternalAddress>> NATTraversal::setup() {
  std::optional<ExternalAddress> found;
  try {
    found = co_await try_upnp();
  } catch (const std::exception& e) {
    // Caught here so that an exception from the UPnP path still leaves STUN its turn.
    nat_log().debug(std::string("UPnP failed: ") + e.what());
  }
  if (!found) found = co_await try_stun();
  if (!found) {
    nat_log().info("NAT: no external address found, outbound-only mode");
    co_return std::nullopt;
  }
  external_ = found;
  co_return found;
}

asio::awaitable<void> NATTraversal::cleanup() {
  if (!mapped_) co_return;
  // The gateway used by try_upnp was local to it, so a new one must discover the device again
  // before it can delete.
  std::shared_ptr<UpnpGateway> gw = make_miniupnp_gateway(settings_);
  auto error = std::make_shared<std::string>();
  const std::uint16_t port = port_;
  const auto unmap = [gw, error, port] {
    // The chain stops at the first failure, so error holds that step's message.
    return gw->discover(*error) && gw->delete_port_mapping(port, *error);
  };
  const bool ok = co_await on_pool(pool_, executor_, unmap);
  if (!ok) {
    // mapped_ stays true after a failure, so a later call tries again.
    nat_log().debug("UPnP cleanup: " + *error);
    co_return;
  }
  mapped_ = false;
  nat_log().info("UPnP mapping removed");
}

}  // namespace tessaron::net
