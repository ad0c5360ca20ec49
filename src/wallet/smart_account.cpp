/*
 * Keeps the spending rules of smart accounts: session keys with limits, a daily limit per wallet,
 * a lock, and guardians who approve a new owner key. A registry finds wallets by address through
 * an index into a deque. Limits work in two steps, a check that may restart the time window and a
 * record that adds the amount; use_session_key does both for a session, while for the wallet's own
 * limit the caller calls can_spend and then record_spending. Wallets read time from the clock they
 * were given, and sessions take it as an argument.
 */
#include "wallet/smart_account.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/amount_check.h"
#include "core/fields.h"
#include "crypto/keys.h"
#include "utils/bytes.h"
#include "utils/record_fixed.h"

namespace tessaron::wallet {

namespace json = utils::json;
using core::require_non_negative;
using utils::BigInt;
using utils::Bytes;
using utils::ByteView;

namespace {

// The four-iterator form of std::equal also compares lengths, so a key that is only a prefix of
// another does not match.
bool same(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Restarts a spending window that began more than a window's length before now.
bool window_restarts(double& start, double now) {
  // The comparison is strict: a window begun at 1000 still holds at 87400 and restarts at 87401.
  // On true the caller must zero its own counter, since only the start is changed here.
  if (now - start > SMART_WALLET_WINDOW_SECONDS) {
    start = now;
    return true;
  }
  return false;
}

// An absent member reads as 0, which for the limits means no limit.
BigInt non_negative_amount(const core::fields::Reader& r, std::string_view key) {
  BigInt v = r.bigint_or(key, 0);
  require_non_negative(v);
  return v;
}

}  // namespace

// ---- SessionKey ----

bool SessionKey::can_spend(const BigInt& amount, double now) {
  // A negative amount would slip under both limits, so it is refused first.
  if (amount < 0) return false;
  if (is_expired(now)) return false;
  if (max_value_per_tx > 0 && amount > max_value_per_tx) return false;
  // The window is touched only when a daily limit is set. With a limit of 100 and 70 spent, 30 is
  // allowed because the sum may equal the limit, and 31 is refused. Nothing is counted until
  // record_spend.
  if (daily_limit > 0) {
    if (last_daily_reset == 0.0) last_daily_reset = now;
    if (window_restarts(last_daily_reset, now)) daily_spent = 0;
    if (daily_spent + amount > daily_limit) return false;
  }
  return true;
}

void SessionKey::record_spend(const BigInt& amount, double now) {
  // Comes before the first counter changes, so a refused amount leaves the totals as they were.
  require_non_negative(amount);
  total_spent += amount;
  // Repeats the window steps of can_spend, which skips them for a session without a daily limit.
  // Spending is counted for those sessions too.
  if (last_daily_reset == 0.0) last_daily_reset = now;
  if (window_restarts(last_daily_reset, now)) daily_spent = 0;
  daily_spent += amount;
}

// is_valid is worked out for the given time and not stored, so it can differ between two calls on
// an unchanged session.
json::Object SessionKey::to_dict(double now) const {
  json::Array perms;
  for (const std::string& p : permissions) perms.emplace_back(p);
  return json::Object{{"key", utils::to_hex(key)},  {"permissions", std::move(perms)},
                      {"expires_at", expires_at},   {"max_value_per_tx", max_value_per_tx},
                      {"daily_limit", daily_limit}, {"total_spent", total_spent},
                      {"daily_spent", daily_spent}, {"last_daily_reset", last_daily_reset},
                      {"created_at", created_at},   {"is_valid", is_valid(now)}};
}

SessionKey SessionKey::from_dict(const json::Value& v) {
  const core::fields::Reader r(v, "SessionKey");
  SessionKey s;
  s.key = r.hex("key");
  s.permissions = r.text_list_or("permissions", {});
  s.expires_at = r.number_or("expires_at", 0.0);
  s.max_value_per_tx = non_negative_amount(r, "max_value_per_tx");
  s.daily_limit = non_negative_amount(r, "daily_limit");
  s.total_spent = non_negative_amount(r, "total_spent");
  s.daily_spent = non_negative_amount(r, "daily_spent");
  // Restored together with daily_spent, so a window already running goes on after a reload instead
  // of starting afresh.
  s.last_daily_reset = r.number_or("last_daily_reset", 0.0);
  s.created_at = r.number_or("created_at", 0.0);
  return s;
}

// ---- SmartWallet ----

SmartWallet::SmartWallet(const crypto::Address& address, Bytes owner_key, double created_at,
                         const utils::Clock& clock)
    : clock_(&clock),
      address_(address),
      owner_key_(std::move(owner_key)),
      created_at_(created_at) {}

// A plain scan, short because a wallet holds at most kMaxSessionKeys sessions. The pointer leads
// into the vector, so adding or removing a session can invalidate it.
SessionKey* SmartWallet::session(ByteView key) {
  for (SessionKey& s : sessions_) {
    if (same(s.key, key)) return &s;
  }
  return nullptr;
}

const SessionKey* SmartWallet::find_session_key(ByteView key) const {
  // The cast only reuses the lookup: session() changes nothing, and the result is handed out as
  // pointer to const.
  return const_cast<SmartWallet*>(this)->session(key);
}

const SessionKey* SmartWallet::add_session_key(ByteView key, std::vector<std::string> permissions,
                                               double duration, const BigInt& max_value,
                                               const BigInt& daily_limit) {
  // All checks that throw run before the lookup, so a bad argument leaves the existing sessions
  // untouched.
  require_non_negative(max_value);
  require_non_negative(daily_limit);
  // With an expiry of NaN or infinity, now > expires_at would never be true and the session would
  // never expire. A negative duration is accepted and gives a session that has already expired.
  if (!std::isfinite(duration)) throw std::invalid_argument("Invalid session duration");
  // A key already held reuses its slot, so replacing a session works even when the wallet is full.
  SessionKey* slot = session(key);
  if (slot == nullptr) {
    if (sessions_.size() >= kMaxSessionKeys) return nullptr;
    slot = &sessions_.emplace_back();
  }
  // The slot is then reset as a whole before it is filled, so replacing a session also clears its
  // spent totals and its window.
  const double now = clock_->wall();
  *slot = SessionKey{};
  slot->key.assign(key.begin(), key.end());
  slot->permissions = std::move(permissions);
  slot->expires_at = now + duration;
  slot->max_value_per_tx = max_value;
  slot->daily_limit = daily_limit;
  slot->created_at = now;
  return slot;
}

bool SmartWallet::remove_session_key(ByteView key) {
  const auto it = std::find_if(sessions_.begin(), sessions_.end(),
                               [&](const SessionKey& s) { return same(s.key, key); });
  if (it == sessions_.end()) return false;
  sessions_.erase(it);
  return true;
}

bool SmartWallet::is_session_key_valid(ByteView key) const {
  const SessionKey* s = find_session_key(key);
  return s != nullptr && s->is_valid(clock_->wall());
}

bool SmartWallet::use_session_key(ByteView key, const BigInt& amount) {
  // A locked wallet may not spend, through a session neither.
  if (is_locked_) return false;
  SessionKey* s = session(key);
  // One clock reading serves both the check and the record, so the window cannot restart between
  // them.
  const double now = clock_->wall();
  if (s == nullptr || !s->can_spend(amount, now)) return false;
  s->record_spend(amount, now);
  return true;
}

// True means the key is a guardian after the call. The duplicate test precedes the capacity test,
// so a key already held gets true even from a full list. This also keeps the list free of
// duplicates, which can_recover relies on.
bool SmartWallet::add_guardian(const crypto::PublicKey& guardian) {
  if (guardian == ByteView(owner_key_)) return false;
  if (std::find(guardians_.begin(), guardians_.end(), guardian) != guardians_.end()) return true;
  if (guardians_.size() >= kMaxGuardians) return false;
  guardians_.push_back(guardian);
  return true;
}

// The recovery threshold is not adjusted: with a threshold of 2 and one guardian left, can_recover
// answers false until another is added.
bool SmartWallet::remove_guardian(const crypto::PublicKey& guardian) {
  const auto it = std::find(guardians_.begin(), guardians_.end(), guardian);
  if (it == guardians_.end()) return false;
  guardians_.erase(it);
  return true;
}

// Guardians must sign exactly these bytes, so renaming a member would void signatures already
// collected. The wallet's address is included so that an approval for one wallet does not verify
// for another address.
Bytes SmartWallet::recovery_message(ByteView new_owner_key) const {
  return json::to_json_bytes(
      json::Object{{"address", address_.to_hex()}, {"owner_key", utils::to_hex(new_owner_key)}});
}

bool SmartWallet::can_recover(
    ByteView new_owner_key, const std::vector<std::pair<Bytes, Bytes>>& guardian_signatures) const {
  if (new_owner_key.size() != crypto::kPublicKeySize || recovery_threshold_ < 1) return false;
  const Bytes message = recovery_message(new_owner_key);
  // One flag per guardian, so a guardian counts once however many pairs carry its key. With a
  // threshold of 2, two valid signatures from the same guardian give one approval and the answer
  // is false.
  std::vector<bool> counted(guardians_.size(), false);
  std::int64_t approvals = 0;
  for (const auto& [key, signature] : guardian_signatures) {
    for (std::size_t i = 0; i < guardians_.size(); ++i) {
      if (counted[i] || guardians_[i] != ByteView(key)) continue;
      // A failed signature does not set the flag, so a later pair with the same key and a good
      // signature still counts.
      if (crypto::KeyPair::verify(key, signature, message)) {
        counted[i] = true;
        ++approvals;
      }
      // Guardians are distinct, so once a key has matched no other entry can.
      break;
    }
  }
  return approvals >= recovery_threshold_;
}

// Setting 0 removes the limit; either way the earlier spending is forgotten.
void SmartWallet::set_spending_limit(const BigInt& daily_max) {
  require_non_negative(daily_max);
  daily_spending_limit_ = daily_max;
  daily_spent_ = 0;
  last_spending_reset_ = clock_->wall();
}

bool SmartWallet::can_spend(const BigInt& amount) {
  if (amount < 0) return false;
  if (is_locked_) return false;
  // Without a limit the window is not looked at. With a limit of 500 and 450 spent, 50 is allowed
  // and 51 refused.
  if (daily_spending_limit_ == 0) return true;
  if (window_restarts(last_spending_reset_, clock_->wall())) daily_spent_ = 0;
  return daily_spent_ + amount <= daily_spending_limit_;
}

// The window is not checked here. Call can_spend first: it restarts an elapsed window, and
// otherwise the amount joins the old window's total.
void SmartWallet::record_spending(const BigInt& amount) {
  require_non_negative(amount);
  daily_spent_ += amount;
}

// Uses the same strict test as is_expired, so a session whose expires_at equals now stays. The
// others keep their order, but pointers from find_session_key may no longer be valid.
std::size_t SmartWallet::clean_expired_sessions() {
  const double now = clock_->wall();
  const auto before = sessions_.size();
  std::erase_if(sessions_, [&](const SessionKey& s) { return s.is_expired(now); });
  return before - sessions_.size();
}

json::Object SmartWallet::to_dict() const {
  // Taken once, so that active_session_keys agrees with the is_valid flags of the listed sessions.
  const double now = clock_->wall();
  json::Object sessions;
  std::uint64_t active = 0;
  for (const SessionKey& s : sessions_) {
    sessions.set(utils::to_hex(s.key), s.to_dict(now));
    if (s.is_valid(now)) ++active;
  }
  json::Array guardians;
  for (const crypto::PublicKey& g : guardians_) guardians.emplace_back(g.to_hex());
  return json::Object{{"address", address_.to_hex()},
                      {"owner_key", utils::to_hex(owner_key_)},
                      {"session_keys", std::move(sessions)},
                      {"session_keys_count", static_cast<std::uint64_t>(sessions_.size())},
                      {"active_session_keys", active},
                      {"guardian_count", static_cast<std::uint64_t>(guardians_.size())},
                      {"guardians", std::move(guardians)},
                      {"recovery_threshold", recovery_threshold_},
                      {"daily_spending_limit", daily_spending_limit_},
                      {"daily_spent", daily_spent_},
                      {"is_locked", is_locked_},
                      {"created_at", created_at_}};
}

// The owner key is set by the constructor before any guardian is added, because add_guardian
// compares against it. The threshold may not exceed kMaxGuardians, as no wallet could gather more
// approvals than that.
SmartWallet SmartWallet::from_dict(const json::Value& v, const utils::Clock& clock) {
  const core::fields::Reader r(v, "SmartWallet");
  SmartWallet w(utils::record::fixed_member<crypto::Address>(r, "address"), r.hex("owner_key"),
                r.number_or("created_at", 0.0), clock);
  // Below 1, no guardian's approval would be needed to recover.
  w.recovery_threshold_ = r.int64_or("recovery_threshold", kDefaultRecoveryThreshold, 1,
                                     static_cast<std::int64_t>(kMaxGuardians));
  w.daily_spending_limit_ = non_negative_amount(r, "daily_spending_limit");
  w.daily_spent_ = non_negative_amount(r, "daily_spent");
  w.is_locked_ = r.boolean_or("is_locked", false);
  if (const json::Value* sessions = r.find("session_keys")) {
    if (!sessions->is_object()) r.fail("session_keys", "must be an object");
    // The member name is ignored; the "key" inside each form decides. Two forms with the same key
    // leave one session, the later one in the place of the earlier, and so do not count twice
    // towards the maximum.
    for (const auto& [ignored, form] : sessions->as_object()) {
      SessionKey s = SessionKey::from_dict(form);
      if (SessionKey* held = w.session(s.key)) {
        *held = std::move(s);
      } else if (w.sessions_.size() < kMaxSessionKeys) {
        w.sessions_.push_back(std::move(s));
      } else {
        r.fail("session_keys", "holds too many sessions");
      }
    }
  }
  for (const std::string& hex : r.text_list_or("guardians", {})) {
    const auto key = crypto::PublicKey::from_hex(hex, utils::HexPrefix::kNone);
    if (!key) r.fail("guardians", "must hold 32-byte hex keys");
    // add_guardian also answers false for the owner key. Below the maximum such an entry is
    // skipped; once the list is full, a false answer ends the load with an error.
    if (!w.add_guardian(*key) && w.guardians_.size() >= kMaxGuardians) {
      r.fail("guardians", "holds too many keys");
    }
  }
  return w;
}

// ---- SmartWalletRegistry ----

SmartWalletRegistry::SmartWalletRegistry(const utils::Clock& clock) : clock_(&clock) {}

SmartWallet* SmartWalletRegistry::create(const crypto::Address& address, ByteView owner_key) {
  if (SmartWallet* held = get(address)) return held;
  // Tested after the lookup, so a full registry still returns the wallets it already holds.
  if (wallets_.size() >= kMaxWallets) return nullptr;
  bool inserted = false;
  // The stored number is the deque position the next line fills, so it must be taken before the
  // wallet is appended. The numbers stay right because wallets are only added at the end and not
  // removed.
  index_.find_or_insert(address, static_cast<std::uint32_t>(wallets_.size()), inserted);
  // A deque keeps references to its elements valid when it grows at the end, so pointers returned
  // earlier survive later creations.
  return &wallets_.emplace_back(address, Bytes(owner_key.begin(), owner_key.end()), clock_->wall(),
                                *clock_);
}

// The returned pointer is into the registry, which keeps ownership; null means the address has no
// wallet.
SmartWallet* SmartWalletRegistry::get(const crypto::Address& address) {
  const std::uint32_t at = index_.find(address);
  return at == crypto::AddressIndex::kAbsent ? nullptr : &wallets_[at];
}

const SmartWallet* SmartWalletRegistry::get(const crypto::Address& address) const {
  const std::uint32_t at = index_.find(address);
  return at == crypto::AddressIndex::kAbsent ? nullptr : &wallets_[at];
}

bool SmartWalletRegistry::exists(const crypto::Address& address) const {
  return index_.find(address) != crypto::AddressIndex::kAbsent;
}

void SmartWalletRegistry::clean_all_expired_sessions() {
  for (SmartWallet& w : wallets_) w.clean_expired_sessions();
}

json::Object SmartWalletRegistry::get_stats() const {
  std::uint64_t locked = 0;
  std::uint64_t guarded = 0;
  std::uint64_t sessions = 0;
  for (const SmartWallet& w : wallets_) {
    locked += w.is_locked() ? 1 : 0;
    // Counts wallets that have at least one guardian, not the guardians themselves.
    guarded += w.recovery_guardians().empty() ? 0 : 1;
    sessions += w.session_keys().size();
  }
  return json::Object{{"total_wallets", static_cast<std::uint64_t>(wallets_.size())},
                      {"locked_wallets", locked},
                      {"wallets_with_guardians", guarded},
                      {"total_session_keys", sessions}};
}

}  // namespace tessaron::wallet
