#pragma once

// Smart accounts: account-abstraction rules beside an address (short-lived session keys with
// their own spending limits, a daily spending limit, a lock, and recovery guardians who can
// jointly approve a new owner key). The rules only answer and count: the caller acts on the
// answers, no coins move here, and neither the executor nor the rule checks read them.
//
// Node-local and in memory on the injected clock. Wallets are created over RPC by anyone, so the
// registry, and each wallet's sessions and guardians, are bounded. Event loop only; no locks.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/address_index.h"
#include "crypto/types.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::wallet {

// Length of the spending windows, which restart strictly after it.
inline constexpr double SMART_WALLET_WINDOW_SECONDS = 86400.0;

struct SessionKey {
  utils::Bytes key;
  std::vector<std::string> permissions;  // stored and returned, not interpreted
  double expires_at = 0.0;
  utils::BigInt max_value_per_tx = 0;  // 0: no limit
  utils::BigInt daily_limit = 0;       // 0: no limit
  utils::BigInt total_spent = 0;
  utils::BigInt daily_spent = 0;
  double last_daily_reset = 0.0;  // 0.0 until the first use
  double created_at = 0.0;

  // Still valid at exactly expires_at.
  bool is_expired(double now) const { return now > expires_at; }
  bool is_valid(double now) const { return !is_expired(now); }
  // False when expired, above the per-transaction maximum, beyond the window's limit or
  // negative; may start or restart the window.
  bool can_spend(const utils::BigInt& amount, double now);
  // Counts the amount (the window started or restarted first). Throws std::invalid_argument
  // "Negative amount: <v>" for a negative amount.
  void record_spend(const utils::BigInt& amount, double now);

  // {"key", "permissions", "expires_at", "max_value_per_tx", "daily_limit", "total_spent",
  // "daily_spent", "last_daily_reset", "created_at", "is_valid"}.
  utils::json::Object to_dict(double now) const;
  // "key" required, the rest default; "is_valid" ignored. Throws std::invalid_argument on a
  // malformed form or a negative amount.
  static SessionKey from_dict(const utils::json::Value& v);
};

class SmartWallet {
 public:
  static constexpr std::size_t kMaxSessionKeys = 64;
  static constexpr std::size_t kMaxGuardians = 32;
  static constexpr std::int64_t kDefaultRecoveryThreshold = 2;

  // The clock must outlive the wallet.
  SmartWallet(const crypto::Address& address, utils::Bytes owner_key, double created_at = 0.0,
              const utils::Clock& clock = utils::system_clock());

  const crypto::Address& address() const { return address_; }
  const utils::Bytes& owner_key() const { return owner_key_; }
  // In order of addition; a replaced session keeps its place.
  const std::vector<SessionKey>& session_keys() const { return sessions_; }
  const std::vector<crypto::PublicKey>& recovery_guardians() const { return guardians_; }
  std::int64_t recovery_threshold() const { return recovery_threshold_; }
  const utils::BigInt& daily_spending_limit() const { return daily_spending_limit_; }
  const utils::BigInt& daily_spent() const { return daily_spent_; }
  double last_spending_reset() const { return last_spending_reset_; }
  double created_at() const { return created_at_; }
  bool is_locked() const { return is_locked_; }

  // A session expiring `duration` seconds from now, replacing any of the same key. Null when
  // the wallet holds kMaxSessionKeys other sessions. Throws std::invalid_argument "Negative
  // amount: <v>" for a negative limit, and for a duration that is not finite.
  const SessionKey* add_session_key(utils::ByteView key, std::vector<std::string> permissions,
                                    double duration = 3600.0, const utils::BigInt& max_value = 0,
                                    const utils::BigInt& daily_limit = 0);
  bool remove_session_key(utils::ByteView key);
  const SessionKey* find_session_key(utils::ByteView key) const;
  bool is_session_key_valid(utils::ByteView key) const;
  // False while the wallet is locked, without a session, or when the session's can_spend
  // refuses; otherwise the spend is recorded on the session. The wallet's own daily limit is
  // not consulted.
  bool use_session_key(utils::ByteView key, const utils::BigInt& amount);

  // False for the owner key, or when kMaxGuardians are held; a second addition changes nothing.
  bool add_guardian(const crypto::PublicKey& guardian);
  bool remove_guardian(const crypto::PublicKey& guardian);
  // True when at least recovery_threshold distinct guardians signed recovery_message for the
  // new owner key; pairs of other keys or bad signatures do not count. A pure check: it
  // changes no owner, and the approvals bind no chain id, nonce or delay.
  bool can_recover(
      utils::ByteView new_owner_key,
      const std::vector<std::pair<utils::Bytes, utils::Bytes>>& guardian_signatures) const;
  // The canonical bytes of {"address": 40 hex digits, "owner_key": hex}.
  utils::Bytes recovery_message(utils::ByteView new_owner_key) const;

  // Sets the limit and starts a new window now with nothing spent. Throws on a negative limit.
  void set_spending_limit(const utils::BigInt& daily_max);
  // False when locked or negative; true without a limit; else within the window's limit (the
  // window restarts when more than a day has passed since its start).
  bool can_spend(const utils::BigInt& amount);
  // Adds to the window's spending, no checks. Throws on a negative amount.
  void record_spending(const utils::BigInt& amount);
  void lock() { is_locked_ = true; }
  void unlock() { is_locked_ = false; }
  // Removes every expired session; returns how many.
  std::size_t clean_expired_sessions();

  // {"address", "owner_key", "session_keys", "session_keys_count", "active_session_keys",
  // "guardian_count", "guardians", "recovery_threshold", "daily_spending_limit",
  // "daily_spent", "is_locked", "created_at"}.
  utils::json::Object to_dict() const;
  // "address" and "owner_key" required. Throws std::invalid_argument on a malformed form, a
  // negative amount, a recovery threshold below 1, or more sessions or guardians than a
  // wallet holds.
  static SmartWallet from_dict(const utils::json::Value& v,
                               const utils::Clock& clock = utils::system_clock());

 private:
  SessionKey* session(utils::ByteView key);

  const utils::Clock* clock_;
  crypto::Address address_;
  utils::Bytes owner_key_;
  std::vector<SessionKey> sessions_;
  std::vector<crypto::PublicKey> guardians_;
  std::int64_t recovery_threshold_ = kDefaultRecoveryThreshold;
  utils::BigInt daily_spending_limit_ = 0;  // 0: no limit
  utils::BigInt daily_spent_ = 0;
  double last_spending_reset_ = 0.0;
  double created_at_ = 0.0;
  bool is_locked_ = false;
};

class SmartWalletRegistry {
 public:
  static constexpr std::size_t kMaxWallets = 100000;

  // The clock must outlive the registry.
  explicit SmartWalletRegistry(const utils::Clock& clock = utils::system_clock());

  // The address's wallet: an existing one unchanged (the owner key ignored), else a new one
  // created now. Null when the registry is full. Wallets never move.
  SmartWallet* create(const crypto::Address& address, utils::ByteView owner_key);
  SmartWallet* get(const crypto::Address& address);
  const SmartWallet* get(const crypto::Address& address) const;
  bool exists(const crypto::Address& address) const;
  // Every wallet's expired sessions go (the chain calls it every 100 blocks).
  void clean_all_expired_sessions();
  // {"total_wallets", "locked_wallets", "wallets_with_guardians", "total_session_keys"}
  // (expired sessions counted until cleaned). A pass over the bounded registry.
  utils::json::Object get_stats() const;
  std::size_t size() const { return wallets_.size(); }

 private:
  const utils::Clock* clock_;
  std::deque<SmartWallet> wallets_;  // in order of creation
  crypto::AddressIndex index_;
};

}  // namespace tessaron::wallet
