/*
 * Keeps the node's book of peer URLs and dials from it until the peer table nears its target. The
 * book is a vector with a URL-to-position index; the constructor fills it from bootstrap URLs and
 * then from the optional database, and peer announcements extend it up to a cap. start() launches
 * a seed lookup and the dial loop; a pass picks candidates, dials them side by side and writes the
 * results back by URL, and those results steer later picks and pruning. stop() has to be awaited
 * so the loop ends, the NAT mapping is released and the book is saved before destruction.
 */
#include "net/discovery.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <random>
#include <unordered_set>

#include "net/url.h"
#include "net/ws_link.h"
#include "protocol/network.h"
#include "utils/logging.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tessaron::net {

namespace asio = boost::asio;

namespace {

// With as_tuple an error comes back as a value instead of an exception, so a cancelled timer wait
// simply resumes its coroutine.
constexpr auto kDiscoveryToken = asio::as_tuple(asio::use_awaitable);
// Compared with the difference of two clock_.wall() readings in prune_book(); with a clock
// counting seconds this is one day.
constexpr double kPruneAge = 86400.0;

utils::Logger& discovery_log() { return utils::get_logger("network.discovery"); }

// A bare host gets the ws scheme, the default P2P port and the /ws path, while an entry that
// already contains "://" is kept as written. A mainnet or testnet with no configured seeds yields
// an empty list, not the loopback fallback.
std::vector<std::string> seeds_for(const std::string& type, const DiscoverySettings& s) {
  std::vector<std::string> hosts;
  if (type == "mainnet") {
    hosts = s.mainnet_seeds;
  } else if (type == "testnet") {
    hosts = s.testnet_seeds;
  } else {
    return {"ws://127.0.0.1:" + std::to_string(protocol::DEFAULT_P2P_PORT) + "/ws"};
  }
  std::vector<std::string> urls;
  for (const auto& h : hosts) {
    urls.push_back(h.find("://") != std::string::npos
                       ? h
                       : "ws://" + h + ":" + std::to_string(protocol::DEFAULT_P2P_PORT) + "/ws");
  }
  return urls;
}

}  // namespace

PeerDiscovery::PeerDiscovery(asio::any_io_executor executor, PeerManager& peers,
                             std::optional<std::vector<std::string>> bootstrap,
                             std::string network_type, std::optional<std::filesystem::path> db_path,
                             DiscoverySettings settings, const utils::Clock& clock)
    : executor_(std::move(executor)),
      peers_(peers),
      network_type_(std::move(network_type)),
      settings_(std::move(settings)),
      clock_(clock),
      db_path_(std::move(db_path)) {
  // Reads network_type_ and settings_ rather than the parameters, which were moved from in the
  // initializer list.
  bootstrap_ = bootstrap && !bootstrap->empty() ? *bootstrap : seeds_for(network_type_, settings_);
  if (db_path_) {
    db_ = std::make_unique<AddressBook>(*db_path_);
    discovery_log().info("Peer address book DB initialized: " + db_path_->string());
  }
  // Bootstrap entries go in before the database rows, so they keep the front of the book and win
  // over a stored row with the same URL. The find() check also drops repeats within the list
  // itself.
  for (const auto& url : bootstrap_) {
    if (find(url) != nullptr) continue;
    AddressInfo a;
    a.url = url;
    a.source = "bootstrap";
    insert(std::move(a));
  }
  if (db_) {
    std::size_t rows = 0;
    for (auto& a : db_->load(&rows)) {
      if (find(a.url) != nullptr) continue;  // a bootstrap entry shadows its row
      // The cap applies to announced rows only; a row stored as "bootstrap" is loaded even when
      // the book already holds max_announced others.
      if (a.source != "bootstrap" && announced_count() >= settings_.max_announced) continue;
      insert(std::move(a));
    }
    discovery_log().info("Loaded " + std::to_string(rows) + " peer addresses from database");
  }
}

// Waits for the pool's work while the members are still intact. Members die in reverse order of
// declaration, so without this nat_ would be gone before pool_ finished.
PeerDiscovery::~PeerDiscovery() {
  if (pool_) pool_->join();
}

// The pointer leads into the book_ vector, so an insertion, eviction or prune may invalidate it.
// Do not keep it across a co_await.
const AddressInfo* PeerDiscovery::find(const std::string& url) const {
  auto it = index_.find(url);
  return it == index_.end() ? nullptr : &book_[it->second];
}

AddressInfo* PeerDiscovery::find_mut(const std::string& url) {
  auto it = index_.find(url);
  return it == index_.end() ? nullptr : &book_[it->second];
}

// The caller must have checked that the URL is not in the book: emplace would keep the old
// position while push_back still added a second entry. The index is written first because
// book_.size() is then the new entry's position and info.url has not been moved away yet.
void PeerDiscovery::insert(AddressInfo info) {
  index_.emplace(info.url, book_.size());
  book_.push_back(std::move(info));
}

// Needed after an erase from book_, since later entries shift down. Removing position 2 of five
// moves entries 3 and 4 to 2 and 3, and the old index would point at the wrong peers.
void PeerDiscovery::rebuild_index() {
  index_.clear();
  for (std::size_t i = 0; i < book_.size(); ++i) index_.emplace(book_[i].url, i);
}

// Counts whatever did not come from bootstrap, including rows loaded from the database, by
// scanning the book on each call.
std::size_t PeerDiscovery::announced_count() const {
  std::size_t n = 0;
  for (const auto& a : book_) n += a.source != "bootstrap" ? 1 : 0;
  return n;
}

std::vector<std::string> PeerDiscovery::known_addresses() const {
  std::vector<std::string> urls;
  for (const auto& a : book_) urls.push_back(a.url);
  return urls;
}

// The book is bounded: a new announced URL replaces the oldest-announced
// entry that never led to a link, else it is dropped.
bool PeerDiscovery::make_room_for_announced() {
  if (announced_count() < settings_.max_announced) return true;
  std::optional<std::size_t> oldest;
  for (std::size_t i = 0; i < book_.size(); ++i) {
    const auto& a = book_[i];
    // Bootstrap entries and peers that have connected at least once are never evicted here. If the
    // book holds only such entries, the function returns false and the newcomer is dropped.
    if (a.source == "bootstrap" || a.successes > 0) continue;
    // The strict comparison keeps the earlier entry on a tie. Because a repeated announcement
    // renews last_seen, the victim is the entry not heard of for longest, not the one first added.
    if (!oldest || a.last_seen < book_[*oldest].last_seen) oldest = i;
  }
  if (!oldest) return false;
  book_.erase(book_.begin() + static_cast<std::ptrdiff_t>(*oldest));
  rebuild_index();
  return true;
}

void PeerDiscovery::add_known_address(const std::string& url, const std::string& source) {
  if (own_url_ && url == *own_url_) return;
  // A known URL keeps its source and counters, so being announced by a peer does not turn a
  // bootstrap entry into an evictable one.
  if (AddressInfo* a = find_mut(url)) {
    a->last_seen = clock_.wall();
    return;
  }
  // Room is made before the insert, so the announced count does not pass max_announced through
  // this path. Entries added with the source "bootstrap" are exempt.
  if (source != "bootstrap" && !make_room_for_announced()) return;
  AddressInfo a;
  a.url = url;
  a.source = source;
  a.last_seen = clock_.wall();
  insert(std::move(a));
}

void PeerDiscovery::add_known_addresses(const std::vector<std::string>& urls,
                                        const std::string& source) {
  // The cut comes before validation, so malformed entries use up places. With a cap of 20 and 25
  // URLs, the last five are not looked at even if some of the first 20 are refused.
  const std::size_t n = std::min(urls.size(), settings_.max_urls_per_message);
  for (std::size_t i = 0; i < n; ++i) {
    if (is_valid_peer_url(urls[i])) add_known_address(urls[i], source);
  }
}

// A URL that has left the book in the meantime is ignored. A success takes back one failure
// instead of clearing the count: three failures become two, and zero stays zero.
void PeerDiscovery::on_connect_success(const std::string& url) {
  AddressInfo* a = find_mut(url);
  if (a == nullptr) return;
  ++a->successes;
  a->last_seen = clock_.wall();
  a->failures = std::max<std::int64_t>(0, a->failures - 1);
}

void PeerDiscovery::on_connect_failure(const std::string& url) {
  AddressInfo* a = find_mut(url);
  if (a == nullptr) return;
  ++a->failures;
  a->last_attempt = clock_.wall();
}

// Chooses whom to dial next, best candidate first, and marks the chosen entries as attempted, so
// calling it changes the book. A maximum of 0 means no limit beyond the free places.
std::vector<std::string> PeerDiscovery::get_peers_to_connect(std::size_t maximum) {
  if (!peers_.needs_more_peers()) return {};
  std::unordered_set<std::string> connected;
  for (const auto& p : peers_.get_connected_peers()) connected.insert(p->url());
  const double now = clock_.wall();
  // Keys computed once per entry, so the sort compares plain values.
  struct Candidate {
    bool bootstrap;
    double score;
    double last_attempt;
    // Points into book_, which must not grow or shrink until this function is done with its
    // candidates.
    AddressInfo* entry;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(book_.size());
  for (auto& a : book_) {
    if (connected.count(a.url) != 0) continue;
    if (own_url_ && a.url == *own_url_) continue;
    if (!a.can_retry(now)) continue;
    // A peer that has never connected is given up from its eleventh failure on; one past success
    // keeps it eligible however many failures follow.
    if (a.failures > 10 && a.successes == 0) continue;
    candidates.push_back({a.source == "bootstrap", a.score(), a.last_attempt, &a});
  }
  // A bootstrap entry beats an announced one whatever their scores. Among equals in that respect
  // the higher score wins, then the older attempt, which rotates through peers of the same score.
  // Full ties stay in book order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& x, const Candidate& y) {
                     if (x.bootstrap != y.bootstrap) return x.bootstrap;
                     if (x.score != y.score) return x.score > y.score;
                     return x.last_attempt < y.last_attempt;
                   });
  // The min keeps the unsigned subtraction from wrapping: with a target of 8 and 10 connected it
  // gives 8 - 8 = 0, and with 5 connected it gives 3.
  std::size_t wanted =
      peers_.target_peers() - std::min(peers_.target_peers(), peers_.connected_count());
  if (maximum > 0) wanted = std::min(wanted, maximum);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < candidates.size() && i < wanted; ++i) {
    // Stamped when the URL is handed out, before the outcome is known, so the next selection
    // already sees the attempt.
    candidates[i].entry->last_attempt = now;
    out.push_back(candidates[i].entry->url);
  }
  return out;
}

// Draws on the peer table, not the book, so addresses merely heard of are not passed on. The own
// URL joins before the shuffle and has the same chance as the others to survive the cut to
// maximum.
std::vector<std::string> PeerDiscovery::get_shareable_peers(std::size_t maximum) {
  std::vector<std::string> urls = peers_.get_peer_urls();
  if (own_url_) urls.push_back(*own_url_);
  std::shuffle(urls.begin(), urls.end(), std::mt19937_64(std::random_device{}()));
  if (urls.size() > maximum) urls.resize(maximum);
  return urls;
}

// Drops announced entries that have failed more than 20 times without a success, or that were last
// seen too long ago. A last_seen of 0 does not count as old, and bootstrap entries stay
// regardless.
void PeerDiscovery::prune_book() {
  const double now = clock_.wall();
  const auto before = book_.size();
  book_.erase(std::remove_if(book_.begin(), book_.end(),
                             [&](const AddressInfo& a) {
                               if (a.source == "bootstrap") return false;
                               if (a.failures > 20 && a.successes == 0) return true;
                               return a.last_seen > 0.0 && now - a.last_seen > kPruneAge;
                             }),
              book_.end());
  if (book_.size() != before) rebuild_index();
}

// Takes the URL by value because the coroutine runs on after the caller's loop has moved on. The
// result is recorded by URL, not through an entry pointer, as the book may change while the dial
// is suspended. An exception counts as a failed dial.
asio::awaitable<void> PeerDiscovery::dial_one(std::string url) {
  try {
    const bool ok = co_await connect_(url);
    if (ok) {
      on_connect_success(url);
      discovery_log().info("Connected to peer at " + url);
    } else {
      on_connect_failure(url);
    }
  } catch (const std::exception& e) {
    on_connect_failure(url);
    discovery_log().debug("Failed to connect to " + url + ": " + e.what());
  }
}

asio::awaitable<void> PeerDiscovery::dial_pass() {
  // Leaves before selecting anything, so without a callback no entry is marked as attempted.
  if (!connect_) co_return;
  const auto urls = get_peers_to_connect();
  if (urls.empty()) co_return;
  discovery_log().debug("Attempting to connect to " + std::to_string(urls.size()) +
                        " peers (currently " + std::to_string(peers_.connected_count()) + ")");
  const std::size_t n = std::min(urls.size(), settings_.dials_per_pass);
  // The counter and timer are shared with the completion handlers, so they stay valid even if this
  // coroutine's frame goes away before the last dial ends.
  auto left = std::make_shared<std::size_t>(n);
  // Set to the far future, this timer serves as a signal: the last dial to finish cancels it. The
  // loop below tests the counter before each wait, so dials that finish before the wait begins
  // cannot leave it hanging.
  auto done =
      std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < n; ++i) {
    asio::co_spawn(executor_, dial_one(urls[i]), [left, done](std::exception_ptr) {
      if (--*left == 0) done->cancel();
    });
  }
  while (*left > 0) co_await done->async_wait(kDiscoveryToken);
}

// Below MIN_PEERS the short interval applies, up to TARGET_PEERS the normal one, and from there on
// twice the normal one. With the default settings that is 5, 30 or 60.
double PeerDiscovery::next_period() const {
  const auto connected = static_cast<std::int64_t>(peers_.connected_count());
  if (connected < protocol::MIN_PEERS) return settings_.low_peer_interval;
  if (connected < protocol::TARGET_PEERS) return settings_.discovery_interval;
  return 2.0 * settings_.discovery_interval;
}

asio::awaitable<void> PeerDiscovery::dial_loop() {
  loop_running_ = true;
  // Created before the first pause so that stop() can cut a sleep short by cancelling it.
  sleep_ = std::make_unique<asio::steady_timer>(executor_);
  auto pause = [this](double s) -> asio::awaitable<void> {
    sleep_->expires_after(seconds_to_duration(s));
    co_await sleep_->async_wait(kDiscoveryToken);
  };
  co_await pause(settings_.first_pass_delay);
  if (running_) co_await dial_pass();
  while (running_) {
    // co_await is not allowed inside a catch block, so the handler only sets this flag and the
    // error pause happens after it.
    bool failed = false;
    try {
      co_await pause(next_period());
      // stop() may have ended the pause early; without this test the loop would run one more dial
      // pass during shutdown.
      if (!running_) break;
      co_await dial_pass();
      peers_.clean_expired_bans();
      prune_book();
    } catch (const std::exception& e) {
      discovery_log().error(std::string("Discovery loop error: ") + e.what());
      failed = true;
    }
    if (failed && running_) co_await pause(settings_.error_pause);
  }
  loop_running_ = false;
}

// Looks up the names in the bootstrap URLs and reports the outcome in the log only; the book is
// left as it is, and dialling uses the URLs themselves.
asio::awaitable<void> PeerDiscovery::resolve_dns_seeds() {
  asio::ip::tcp::resolver resolver(executor_);
  int resolved = 0;
  for (const auto& url : bootstrap_) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) continue;
    // Strips scheme, path and port in turn: "host:9000/ws" becomes "host:9000" and then "host".
    std::string host = url.substr(scheme + 3);
    host = host.substr(0, host.find('/'));
    host = host.substr(0, host.find(':'));
    boost::system::error_code ec;
    (void)asio::ip::make_address_v4(host, ec);
    if (!ec) continue;  // already an address
    // Asynchronous, so the loop keeps serving peers while names resolve.
    auto [rec, results] =
        co_await resolver.async_resolve(asio::ip::tcp::v4(), host, "", kDiscoveryToken);
    if (rec || results.empty()) {
      discovery_log().debug("DNS resolution failed for seed: " + url);
      continue;
    }
    ++resolved;
    discovery_log().debug("Resolved seed " + host + " -> " +
                          results.begin()->endpoint().address().to_string());
  }
  if (resolved > 0)
    discovery_log().info("Resolved " + std::to_string(resolved) + " DNS seed nodes");
}

// A second call while running does nothing. The flag is set before the loop is spawned because the
// loop tests it. Both coroutines use this object through a plain pointer, so it must outlive them.
void PeerDiscovery::start() {
  if (running_) return;
  running_ = true;
  // Runs beside the dial loop, so slow name lookups do not delay the first dial pass.
  asio::co_spawn(
      executor_,
      [this]() -> asio::awaitable<void> {
        try {
          co_await resolve_dns_seeds();
        } catch (const std::exception& e) {
          discovery_log().debug(std::string("DNS seed resolution failed: ") + e.what());
        }
      },
      asio::detached);
  asio::co_spawn(executor_, dial_loop(), asio::detached);
  discovery_log().info("Peer discovery started (" + network_type_ + ") with " +
                       std::to_string(book_.size()) + " known addresses");
}

asio::awaitable<void> PeerDiscovery::stop() {
  // Cleared before the cancel, so the woken loop finds it false and leaves instead of starting
  // another pass.
  running_ = false;
  if (sleep_) sleep_->cancel();
  asio::steady_timer wait(executor_);
  // Gives the loop time to finish a pass in progress, polling 1000 times at 10 ms, about ten
  // seconds at most, and then carries on.
  for (int i = 0; i < 1000 && loop_running_; ++i) {
    wait.expires_after(std::chrono::milliseconds(10));
    co_await wait.async_wait(kDiscoveryToken);
  }
  // A mapping made without a lease would outlive the node.
  if (nat_ && nat_->has_mapping()) co_await nat_->cleanup();
  close_db();
}

asio::awaitable<std::optional<ExternalAddress>> PeerDiscovery::setup_nat(std::uint16_t port,
                                                                         std::string scheme) {
  // The single-thread pool and the NAT object are created on first use and reused afterwards.
  if (!pool_) pool_ = std::make_unique<asio::thread_pool>(1);
  if (!nat_) nat_ = std::make_unique<NATTraversal>(executor_, *pool_, port, settings_.nat);
  auto found = co_await nat_->setup();
  if (found) {
    // From now on this URL is refused by add_known_address(), skipped when dialling and offered to
    // peers as our own. If no address was found, the previous value stays.
    own_url_ = scheme + "://" + found->ip + ":" + std::to_string(found->port) + "/ws";
  }
  co_return found;
}

void PeerDiscovery::save_to_db() {
  if (!db_) return;
  std::vector<const AddressInfo*> entries;
  for (const auto& a : book_) entries.push_back(&a);
  db_->save(entries);
}

void PeerDiscovery::close_db() {
  if (!db_) return;
  // A failed save is logged and not passed on, so the database is still released below and
  // shutdown continues. A second call finds db_ empty and returns.
  try {
    save_to_db();
  } catch (const std::exception& e) {
    discovery_log().warning(std::string("Saving peer addresses failed: ") + e.what());
  }
  db_.reset();
}

json::Value PeerDiscovery::get_stats() const {
  std::int64_t bootstrap = 0;
  std::int64_t exchange = 0;
  for (const auto& a : book_) {
    bootstrap += a.source == "bootstrap" ? 1 : 0;
    // Counts only the source "peer_exchange"; entries with another source appear in
    // known_addresses alone, so the two counts need not add up to it.
    exchange += a.source == "peer_exchange" ? 1 : 0;
  }
  return json::Object{{"known_addresses", static_cast<std::int64_t>(book_.size())},
                      {"bootstrap_count", bootstrap},
                      {"exchange_count", exchange},
                      {"running", running_},
                      {"persisted", db_ != nullptr}};
}

}  // namespace tessaron::net
