/*
 * Decides whether a JSON-RPC call may run, from its method name, parameters, headers and client
 * address. check_access finds the name's level in two fixed lists, then leads to the admin-key
 * check, a faucet or game quota check, or straight through. The quota checks record a call as they
 * allow it, so each call must be checked once. Wrong admin keys are kept in two lists of records,
 * an index by client and a set ordered by lock-out end, which must change together. A periodic
 * pass drops expired quota entries.
 */
#include "rpc/access_control.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "crypto/hash.h"
#include "crypto/secret.h"
#include "protocol/network.h"
#include "rpc/envelope.h"
#include "utils/bytes.h"
#include "utils/logging.h"
#include "utils/numeric.h"

namespace tessaron::rpc {
namespace {

namespace json = utils::json;

utils::Logger& access_logger() {
  static utils::Logger& l = utils::get_logger("rpc.security");
  return l;
}

// A name in neither list counts as public, so a new administrative method is open to every caller
// until it is added here.
const std::vector<std::string_view> kAdmin = {
    "tessaron_generateCourtReport",
    "tessaron_getEvidencePackage",
    "tessaron_adminTransfer",
    "tessaron_adminGetPeers",
    "tessaron_adminBanPeer",
    "tessaron_adminGetValidators",
    "tessaron_createGovernanceProposal",
    "tessaron_voteGovernanceProposal",
    "tessaron_executeGovernanceProposal",
    "tessaron_telegramRegisterBot",
    "tessaron_emergencyPause",
    "tessaron_emergencyResume",
    "tessaron_emergencyHalt",
    "tessaron_emergencyPauseGame",
    "tessaron_upgradeSchedule",
    "tessaron_hdCreateWallet",
    "tessaron_hdDeriveAddress",
    "tessaron_generateGameAPIKey",
    "tessaron_registerGame",
    "tessaron_bridgeLock",
    "tessaron_bridgeMint",
    "tessaron_bridgeBurn",
    "tessaron_bridgeRelease",
    "tessaron_agentExecuteAction",
    "tessaron_agentSetLimits",
    // Its voter is the caller's word: public, anyone naming a trusted
    // address could unblock any address on this node.
    "tessaron_resolveImmuneAppeal",
};

const std::vector<std::string_view> kAuthenticated = {
    "tessaron_faucetDrip",
    "tessaron_submitGameResult",
    "tessaron_optInAutoPromotion",
    "tessaron_createToken",
    "tessaron_tokenMint",
    "tessaron_createNFTCollection",
    "tessaron_mintNFT",
    "tessaron_registerPaymaster",
    "tessaron_createSmartWallet",
    "tessaron_registerAgent",
    "tessaron_createIdentity",
    "tessaron_registerDevice",
    "tessaron_claimDeviceRewards",
    "tessaron_startGameSession",
    "tessaron_addGameEvent",
    "tessaron_submitGameSession",
    "tessaron_startOnChainGame",
    "tessaron_bridgeConfirmLock",
};

constexpr std::string_view kFaucetDrip = "tessaron_faucetDrip";
constexpr std::string_view kSubmitGameResult = "tessaron_submitGameResult";

std::array<std::uint8_t, 32> digest_of(std::string_view text) {
  std::array<std::uint8_t, 32> d{};
  utils::ByteView parts[] = {utils::as_view(text)};
  crypto::sha256_into(parts, d);
  return d;
}

// The values a client language would call false.
bool falsy(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return true;
    case json::Kind::Bool:
      return !v.as_bool();
    case json::Kind::Int:
      // An integer too large for small_int cannot be zero, so it counts as true; the size test
      // must come first.
      return v.is_small_int() && v.small_int() == 0;
    case json::Kind::Double:
      return v.as_double() == 0.0;
    case json::Kind::String:
      return v.as_string().empty();
    case json::Kind::Bytes:
      return v.as_bytes().empty();
    case json::Kind::Array:
      return v.as_array().empty();
    case json::Kind::Object:
      return v.as_object().empty();
  }
  return false;
}

// Null, false, 0 and empty values all become empty text, which the quota checks take as no address
// given.
std::string key_text(const json::Value& v) { return falsy(v) ? std::string() : text_of(v); }

// Keeps only the times later than `since`.
void keep_after(std::vector<double>& times, double since) {
  // A time exactly at `since` is dropped: with a window of 3,600 s, a result stored at 1,000 no
  // longer counts at 4,600.
  std::erase_if(times, [since](double t) { return t <= since; });
}

std::string rounds_text(double seconds) { return utils::double_text(seconds); }

}  // namespace

bool stress_test_from_env() {
  const char* v = std::getenv("TESSARON_STRESS_TEST");
  return v != nullptr && std::string_view(v) == "1";
}

// Starting last_cleanup_ at the current time lets the first regular clean-up wait more than 300 s.
// The key file is opened only when the options hold no key.
RPCAccessControl::RPCAccessControl(AccessControlOptions options, const utils::Clock& clock)
    : clock_(clock),
      faucet_quota_(options.stress_test ? 100 : protocol::RPC_FAUCET_MAX_PER_IP),
      game_quota_(options.stress_test ? 1000 : protocol::RPC_GAME_MAX_PER_HOUR),
      max_tracked_(options.max_tracked),
      last_cleanup_(clock.wall()) {
  if (options.admin_api_key) {
    admin_key_ = *options.admin_api_key;
  } else {
    admin_key_ = obtain_admin_key(options.key_file,
                                  options.identity ? *options.identity : current_identity());
  }
}

RPCAccessControl::~RPCAccessControl() { crypto::secure_wipe(admin_key_); }

bool RPCAccessControl::is_admin_key(std::string_view candidate) const {
  if (candidate.empty()) return false;
  return crypto::constant_time_equal(utils::as_view(candidate), utils::as_view(admin_key_));
}

const std::vector<std::string_view>& RPCAccessControl::admin_methods() { return kAdmin; }
const std::vector<std::string_view>& RPCAccessControl::authenticated_methods() {
  return kAuthenticated;
}

AccessLevel RPCAccessControl::get_method_level(std::string_view method) {
  static const std::map<std::string_view, AccessLevel, std::less<>> table = [] {
    std::map<std::string_view, AccessLevel, std::less<>> t;
    // emplace keeps an existing entry, so loading kAdmin first makes the stricter level win for a
    // name in both lists.
    for (auto n : kAdmin) t.emplace(n, AccessLevel::ADMIN);
    for (auto n : kAuthenticated) t.emplace(n, AccessLevel::AUTHENTICATED);
    return t;
  }();
  auto it = table.find(method);
  return it == table.end() ? AccessLevel::PUBLIC : it->second;
}

AccessDecision RPCAccessControl::check_access(std::string_view method, const json::Value& params,
                                              const Headers& headers, std::string_view client) {
  const double now = clock_.wall();
  // A clock set back also triggers the pass, so it never stalls for long.
  if (now - last_cleanup_ > kCleanupInterval || now < last_cleanup_) cleanup(now);
  switch (get_method_level(method)) {
    case AccessLevel::PUBLIC:
      return {};
    case AccessLevel::ADMIN:
      return admin_check(headers, client, now);
    case AccessLevel::AUTHENTICATED:
      if (method == kFaucetDrip) return faucet_check(params, client, now);
      if (method == kSubmitGameResult) return game_check(params, now);
      return {};
  }
  return {};
}

// Drops quota entries too old to affect a decision. Wrong-key records are left alone: key_record
// bounds their number, and their failure counts must outlast a lock-out for the next one to be
// longer.
void RPCAccessControl::cleanup(double now) {
  std::erase_if(recipients_,
                [now](const auto& kv) { return now - kv.second > kRecipientCooldown; });
  for (auto it = drip_clients_.begin(); it != drip_clients_.end();) {
    keep_after(it->second, now - kDripWindow);
    it = it->second.empty() ? drip_clients_.erase(it) : std::next(it);
  }
  for (auto it = players_.begin(); it != players_.end();) {
    keep_after(it->second, now - kGameWindow);
    it = it->second.empty() ? players_.erase(it) : std::next(it);
  }
  last_cleanup_ = now;
}

// Expects a record in locked_. Its end time is part of the key in lock_ends_, so that entry is
// erased before the field is reset. The failure count stays, so the next wrong key locks for twice
// as long. splice moves the node itself, which keeps the iterator in key_index_ valid.
void RPCAccessControl::unlock(KeyList::iterator it) {
  lock_ends_.erase({it->locked_until, it->client});
  it->locked_until = 0.0;
  unlocked_.splice(unlocked_.begin(), locked_, it);
}

// Finds or creates a client's record and keeps unlocked_ ordered with the latest wrong key in
// front. Only a new client needs room. The result is unlocked_.end() when no unlocked record can
// give way, so callers must test for it before use.
RPCAccessControl::KeyList::iterator RPCAccessControl::key_record(std::string_view client,
                                                                 double now) {
  if (auto f = key_index_.find(client); f != key_index_.end()) {
    if (f->second->locked_until == 0.0) unlocked_.splice(unlocked_.begin(), unlocked_, f->second);
    return f->second;
  }
  if (key_index_.size() >= max_tracked_) {
    // Lock-outs that have ended first become ordinary records, then the least
    // recently seen ordinary record gives way.
    while (!lock_ends_.empty() && lock_ends_.begin()->first <= now) {
      unlock(key_index_.find(lock_ends_.begin()->second)->second);
    }
    if (unlocked_.empty()) return unlocked_.end();
    // The index entry goes first, because its key text is read from the record that pop_back
    // destroys.
    key_index_.erase(unlocked_.back().client);
    unlocked_.pop_back();
  }
  unlocked_.push_front(KeyRecord{std::string(client), 0, 0.0});
  key_index_.emplace(std::string(client), unlocked_.begin());
  return unlocked_.begin();
}

// The lock-out is tested before the key, so while it lasts even the right key is refused. A
// missing header is refused but not counted as a failure. An empty client text still needs the
// right key but gets no record.
AccessDecision RPCAccessControl::admin_check(const Headers& headers, std::string_view client,
                                             double now) {
  auto known = client.empty() ? key_index_.end() : key_index_.find(client);
  if (known != key_index_.end() && known->second->locked_until != 0.0) {
    if (now < known->second->locked_until) {
      return {false, "Too many failed attempts. Try again later."};
    }
    // Moving the record back now is what lets a further failure below splice it out of unlocked_.
    unlock(known->second);
  }
  const std::string_view key = headers.get("X-Admin-Key");
  if (key.empty()) return {false, "Admin API key required. Provide X-Admin-Key header."};
  if (!is_admin_key(key)) {
    if (!client.empty()) {
      auto rec = key_record(client, now);
      if (rec != unlocked_.end()) {
        rec->failures += 1;
        // Failure 5 locks for 60 × 2^0 = 60 s, failure 6 for 120 s and failure 10 for 60 × 2^5 =
        // 1,920 s.
        if (rec->failures >= kLockoutThreshold) {
          // Doubles without a cap; a huge count gives infinity, never an overflow.
          const double seconds =
              std::ldexp(60.0, static_cast<int>(std::min<std::int64_t>(rec->failures - 5, 4096)));
          rec->locked_until = now + seconds;
          lock_ends_.emplace(rec->locked_until, rec->client);
          locked_.splice(locked_.end(), unlocked_, rec);
          access_logger().warning("Admin brute-force from " + utils::log_text(client) + ": " +
                                  std::to_string(rec->failures) + " failures, locked for " +
                                  rounds_text(seconds) + "s");
        }
      }
    }
    return {false, "Invalid admin API key."};
  }
  if (known != key_index_.end()) {
    // A right key clears the client's history, so its next wrong key counts as the first again.
    // The list iterator is copied out before the index entry that holds it is erased.
    auto rec = known->second;
    key_index_.erase(known);
    if (rec->locked_until != 0.0) {
      lock_ends_.erase({rec->locked_until, rec->client});
      locked_.erase(rec);
    } else {
      unlocked_.erase(rec);
    }
  }
  return {};
}

// Applies two limits: one drip per recipient within the cooldown, and a daily number per client.
// Both limits and the room in both tables are checked before anything is stored, so a refused call
// uses up no quota.
AccessDecision RPCAccessControl::faucet_check(const json::Value& params, std::string_view client,
                                              double now) {
  if (!params.is_array()) throw std::invalid_argument("params must be an array");
  const json::Array& p = params.as_array();
  const std::string recipient = p.empty() ? std::string() : key_text(p.front());
  if (recipient.empty()) return {};  // the method itself refuses it

  const std::string per_client =
      "IP rate limit: max " + std::to_string(faucet_quota_) + " faucet requests per day.";
  const Digest rd = digest_of(recipient);
  auto last = recipients_.find(rd);
  if (last != recipients_.end() && now - last->second < kRecipientCooldown) {
    // With 5,000 s left the message says 1h 23m: 5,000 / 3,600 gives 1, and the other 1,400 s hold
    // 23 whole minutes.
    const auto remaining = static_cast<std::int64_t>(kRecipientCooldown - (now - last->second));
    return {false, "Faucet cooldown: try again in " + std::to_string(remaining / 3600) + "h " +
                       std::to_string((remaining % 3600) / 60) + "m."};
  }
  const Digest cd = digest_of(client);
  auto times = drip_clients_.find(cd);
  if (times != drip_clients_.end()) {
    keep_after(times->second, now - kDripWindow);
    if (static_cast<std::int64_t>(times->second.size()) >= faucet_quota_) {
      return {false, per_client};
    }
  }
  // A known recipient or client needs no new entry, so a full table refuses only newcomers.
  if ((last == recipients_.end() && recipients_.size() >= max_tracked_) ||
      (times == drip_clients_.end() && drip_clients_.size() >= max_tracked_)) {
    return {false, per_client};
  }
  if (last != recipients_.end()) {
    last->second = now;
  } else {
    recipients_.emplace(rd, now);
  }
  if (times == drip_clients_.end()) times = drip_clients_.emplace(cd, std::vector<double>{}).first;
  times->second.push_back(now);
  return {};
}

// Counts results per player over a sliding hour. The player is the first parameter itself or, when
// that is an object, its "player" member; "address" is read only if "player" is absent, not if it
// is empty.
AccessDecision RPCAccessControl::game_check(const json::Value& params, double now) {
  if (!params.is_array()) throw std::invalid_argument("params must be an array");
  const json::Array& p = params.as_array();
  std::string player;
  if (!p.empty()) {
    const json::Value& first = p.front();
    if (first.is_object()) {
      const json::Value* v = first.find("player");
      if (v == nullptr) v = first.find("address");
      if (v != nullptr) player = key_text(*v);
    } else {
      player = key_text(first);
    }
  }
  if (player.empty()) return {};

  const std::string refusal =
      "Game rate limit: max " + std::to_string(game_quota_) + " submissions per hour.";
  const Digest pd = digest_of(player);
  auto times = players_.find(pd);
  if (times == players_.end()) {
    if (players_.size() >= max_tracked_) return {false, refusal};
    times = players_.emplace(pd, std::vector<double>{}).first;
  }
  // Old times go before the count is taken, so places free up one by one as results reach an hour
  // old, not all at once.
  keep_after(times->second, now - kGameWindow);
  if (static_cast<std::int64_t>(times->second.size()) >= game_quota_) return {false, refusal};
  times->second.push_back(now);
  return {};
}

}  // namespace tessaron::rpc
