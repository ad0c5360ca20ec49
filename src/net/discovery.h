#pragma once

// The node's book of peer URLs and the dial loop that tops the peer table
// up toward its target. Dialling goes through a callback (the P2P server's
// connect_to_peer); the book may be kept in an SQLite address book.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/address_book.h"
#include "net/nat.h"
#include "net/peer.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::net {

struct DiscoverySettings {
  // Seed hosts are deployment settings (network.seed_nodes); empty by default.
  std::vector<std::string> mainnet_seeds;
  std::vector<std::string> testnet_seeds;
  double first_pass_delay = 2.0;
  double discovery_interval = 30.0;
  double low_peer_interval = 5.0;  // below MIN_PEERS connected
  double error_pause = 10.0;
  std::size_t dials_per_pass = 5;
  std::size_t max_announced = 2000;       // entries from peer exchange
  std::size_t max_urls_per_message = 20;  // the PEERS format's cap
  NatSettings nat;
};

class PeerDiscovery {
 public:
  using ConnectCallback = std::function<boost::asio::awaitable<bool>(std::string url)>;

  // No bootstrap list (or an empty one): the seeds of the network type; any
  // type but "mainnet" and "testnet" seeds ws://127.0.0.1:9000/ws. With a
  // path the address book is opened (throws when it cannot be) and its rows
  // loaded behind the bootstrap entries. The table and clock must outlive
  // discovery.
  PeerDiscovery(boost::asio::any_io_executor executor, PeerManager& peers,
                std::optional<std::vector<std::string>> bootstrap = std::nullopt,
                std::string network_type = "local",
                std::optional<std::filesystem::path> db_path = std::nullopt,
                DiscoverySettings settings = {}, const utils::Clock& clock = utils::system_clock());
  ~PeerDiscovery();

  void set_own_url(std::string url) { own_url_ = std::move(url); }
  const std::optional<std::string>& own_url() const { return own_url_; }
  void set_connect_callback(ConnectCallback cb) { connect_ = std::move(cb); }
  // The own URL takes `scheme` ("ws", or "wss" when the listener speaks TLS).
  boost::asio::awaitable<std::optional<ExternalAddress>> setup_nat(std::uint16_t port,
                                                                   std::string scheme = "ws");

  std::vector<std::string> known_addresses() const;
  const AddressInfo* find(const std::string& url) const;
  // One URL; the own URL is ignored; a known one only has last_seen renewed.
  void add_known_address(const std::string& url, const std::string& source = "peer_exchange");
  // An announced list: its first 20 entries, only well-formed peer URLs.
  void add_known_addresses(const std::vector<std::string>& urls,
                           const std::string& source = "peer_exchange");
  void on_connect_success(const std::string& url);
  void on_connect_failure(const std::string& url);
  std::vector<std::string> get_peers_to_connect(std::size_t maximum = 0);
  std::vector<std::string> get_shareable_peers(std::size_t maximum = 10);
  boost::asio::awaitable<void> resolve_dns_seeds();

  // The dial loop's pause before its next pass, from the connected count.
  double next_period() const;
  void start();
  boost::asio::awaitable<void> stop();
  boost::asio::awaitable<void> dial_pass();
  void prune_book();
  void save_to_db();
  void close_db();
  json::Value get_stats() const;

  const std::vector<std::string>& bootstrap_nodes() const { return bootstrap_; }
  std::size_t size() const { return book_.size(); }
  std::size_t announced_count() const;
  NATTraversal* nat() { return nat_.get(); }

 private:
  AddressInfo* find_mut(const std::string& url);
  void insert(AddressInfo info);
  bool make_room_for_announced();
  void rebuild_index();
  boost::asio::awaitable<void> dial_loop();
  boost::asio::awaitable<void> dial_one(std::string url);

  boost::asio::any_io_executor executor_;
  PeerManager& peers_;
  std::string network_type_;
  DiscoverySettings settings_;
  const utils::Clock& clock_;
  std::vector<std::string> bootstrap_;
  std::vector<AddressInfo> book_;  // book order
  std::unordered_map<std::string, std::size_t> index_;
  std::unique_ptr<AddressBook> db_;
  std::optional<std::filesystem::path> db_path_;
  std::optional<std::string> own_url_;
  ConnectCallback connect_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::unique_ptr<NATTraversal> nat_;
  std::unique_ptr<boost::asio::steady_timer> sleep_;
  bool running_ = false;
  bool loop_running_ = false;
};

}  // namespace tessaron::net
