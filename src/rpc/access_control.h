#pragma once

// Access levels of the JSON-RPC methods and the check that every call passes
// before it runs: public methods always, administrative ones with the admin
// key (wrong keys lock an address out for doubling times), two authenticated
// ones under per-address quotas.
//
// Every table fed by clients has a bound: quota keys are SHA-256 digests of
// the texts sent, at most `max_tracked` per table (a new key in a full table
// gets the quota's refusal); wrong-key records are at most `max_tracked`
// addresses, the least recently seen one without a lock-out giving way.
//
// Used from one thread (the node's event loop); the clock must outlive it.

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/network.h"
#include "rpc/admin_key.h"
#include "rpc/http_types.h"
#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::rpc {

enum class AccessLevel { PUBLIC = 0, AUTHENTICATED = 1, ADMIN = 2 };

// An allowed flag and the refusal reason (empty when allowed).
struct AccessDecision {
  bool allowed = true;
  std::string reason;
};

// True when the environment variable TESSARON_STRESS_TEST is "1".
bool stress_test_from_env();

struct AccessControlOptions {
  // Used unchanged when given; nothing is written then.
  std::optional<std::string> admin_api_key{};
  std::string key_file = "admin.key";
  // Who the key file is sealed for; this host and user when absent.
  std::optional<KeyFileIdentity> identity{};
  // Raises the faucet quota to 100 per client address and the game quota to
  // 1,000 per player. (The server sets this and max_tracked from its own options.)
  bool stress_test = false;
  std::size_t max_tracked = 100000;
};

class RPCAccessControl {
 public:
  static constexpr int kLockoutThreshold = 5;
  static constexpr double kCleanupInterval = 300.0;
  static constexpr double kDripWindow = 86400.0;  // a client address's faucet day
  static constexpr double kRecipientCooldown = static_cast<double>(protocol::GIFT_COOLDOWN);
  static constexpr double kGameWindow = 3600.0;

  explicit RPCAccessControl(AccessControlOptions options,
                            const utils::Clock& clock = utils::system_clock());
  ~RPCAccessControl();  // wipes the key
  RPCAccessControl(const RPCAccessControl&) = delete;
  RPCAccessControl& operator=(const RPCAccessControl&) = delete;

  const std::string& admin_key() const { return admin_key_; }
  // Constant-time comparison with the admin key; false for an empty text.
  bool is_admin_key(std::string_view candidate) const;

  static AccessLevel get_method_level(std::string_view method);
  // Names of each level, in their table order.
  static const std::vector<std::string_view>& admin_methods();
  static const std::vector<std::string_view>& authenticated_methods();

  // Throws std::invalid_argument when a quota method's params are not an
  // array (the caller answers that as an internal error).
  AccessDecision check_access(std::string_view method, const utils::json::Value& params,
                              const Headers& headers, std::string_view client);

  std::int64_t faucet_quota() const { return faucet_quota_; }
  std::int64_t game_quota() const { return game_quota_; }

  // Table sizes, for tests and monitoring.
  std::size_t tracked_recipients() const { return recipients_.size(); }
  std::size_t tracked_drip_clients() const { return drip_clients_.size(); }
  std::size_t tracked_players() const { return players_.size(); }
  std::size_t tracked_key_clients() const { return key_index_.size(); }

 private:
  using Digest = std::array<std::uint8_t, 32>;
  struct KeyRecord {
    std::string client;
    std::int64_t failures = 0;
    double locked_until = 0.0;  // 0: not locked
  };
  using KeyList = std::list<KeyRecord>;

  AccessDecision admin_check(const Headers& headers, std::string_view client, double now);
  AccessDecision faucet_check(const utils::json::Value& params, std::string_view client,
                              double now);
  AccessDecision game_check(const utils::json::Value& params, double now);
  void cleanup(double now);
  KeyList::iterator key_record(std::string_view client, double now);  // end() when full
  void unlock(KeyList::iterator it);

  const utils::Clock& clock_;
  std::string admin_key_;
  std::int64_t faucet_quota_;
  std::int64_t game_quota_;
  std::size_t max_tracked_;
  double last_cleanup_;

  std::map<Digest, double> recipients_;                 // last drip per recipient
  std::map<Digest, std::vector<double>> drip_clients_;  // drip times per client
  std::map<Digest, std::vector<double>> players_;       // result times per player

  // Wrong-key records: unlocked ones most recent first, locked ones apart, so
  // a full table gives way in O(1).
  KeyList unlocked_;
  KeyList locked_;
  std::map<std::string, KeyList::iterator, std::less<>> key_index_;
  std::set<std::pair<double, std::string>> lock_ends_;
};

}  // namespace tessaron::rpc
