// Trust scores, gas sponsors, smart wallets and post-quantum key
// registrations: the ledger layer's registries the chain object owns.

#include <algorithm>
#include <stdexcept>
#include <string>

#include "chain/blockchain.h"
#include "core/sponsors.h"
#include "core/trust.h"
#include "crypto/post_quantum.h"
#include "rpc_methods/families.h"
#include "rpc_methods/methods.h"
#include "wallet/smart_account.h"

namespace tessaron::rpc_methods {

namespace json = utils::json;

namespace {

// The type argument selects the registry and the name only feeds the error text, so the two must
// be kept in step at each call. A missing chain throws from chain() first, with its own message.
// The reference is to an object the chain owns; use it within the call and don't store it.
template <typename T>
T& registry(RPCMethods& t, const char* name) {
  T* r = t.chain().component<T>();
  if (r == nullptr) throw std::runtime_error(std::string(name) + " not available");
  return *r;
}

// Adds the length rule that the general hex reader leaves out: 40 hex digits pass, with or without
// "0x", and any other length throws.
crypto::Address trust_address_param(const Params& p, std::size_t i) {
  std::optional<crypto::Address> a = crypto::Address::from_bytes(p.bytes(i));
  if (!a) throw std::invalid_argument("address must be 20 bytes");
  return *a;
}

// Only the sponsor address is required. Omitted numbers become balance 0, max_gas 100000 and daily
// 1000000, but an explicit null is not an omission and throws. All arguments are read before the
// registry is touched, so a malformed one leaves nothing registered.
json::Value register_paymaster(RPCMethods& t, const Params& p) {
  if (!p.has(0)) return json::Object{{"error", "Sponsor address required"}};
  const crypto::Address sponsor = trust_address_param(p, 0);
  const utils::BigInt balance = p.integer_or(1).value_or(0);
  const utils::BigInt max_gas = p.integer_or(2).value_or(100000);
  const utils::BigInt daily = p.integer_or(3).value_or(1000000);
  const core::PaymasterConfig* c = registry<core::PaymasterRegistry>(t, "Paymaster registry")
                                       .register_sponsor(sponsor, balance, max_gas, daily);
  // A null result is the registry's refusal and is answered as an error object, unlike malformed
  // input, which throws.
  if (c == nullptr) return json::Object{{"error", "Paymaster limit reached"}};
  return c->to_dict();
}

// Fewer than two parameters and a refused creation give error objects, while an address or key
// that cannot be read throws before create is called.
json::Value create_smart_wallet(RPCMethods& t, const Params& p) {
  if (p.size() < 2) return json::Object{{"error", "Address and owner key required"}};
  const crypto::Address address = trust_address_param(p, 0);
  const utils::Bytes owner = p.bytes(1);
  wallet::SmartWallet* w =
      registry<wallet::SmartWalletRegistry>(t, "Smart wallet registry").create(address, owner);
  if (w == nullptr) return json::Object{{"error", "Smart wallet limit reached"}};
  return w->to_dict();
}

}  // namespace

// Each handler finds its registry when it is called, so registration succeeds even without a chain
// or with a component absent; only the calls then fail.
void add_trust_methods(RPCMethods& t) {
  t.add("tessaron_getTrustScore", [&t](const Params& p) -> json::Value {
    // A missing address answers null here and in the other single-item lookups below, before any
    // registry is looked up.
    if (!p.has(0)) return nullptr;
    const core::TrustProfile profile =
        registry<core::TrustManager>(t, "Trust manager").get_profile(trust_address_param(p, 0));
    // The address is echoed as the caller wrote it, while the multiplier is looked up by the
    // parsed address held in the profile.
    return json::Object{
        {"address", p.at(0)},
        {"score", profile.score},
        {"level", std::string(core::trust_level_name(profile.level))},
        {"mining_multiplier",
         registry<core::TrustManager>(t, "Trust manager").get_mining_multiplier(profile.address)}};
  });
  t.add("tessaron_getTrustProfile", [&t](const Params& p) -> json::Value {
    if (!p.has(0)) return nullptr;
    return registry<core::TrustManager>(t, "Trust manager")
        .get_profile(trust_address_param(p, 0))
        .to_dict();
  });
  t.add("tessaron_getTrustLeaderboard", [&t](const Params& p) -> json::Value {
    const core::TrustManager& trust = registry<core::TrustManager>(t, "Trust manager");
    // A count -k means all but the last k: bounded like any other count.
    std::int64_t count = p.int64(0, 20);
    // With 30 profiles, -5 gives 25 and -40 gives -10, which is raised to 0. The size is cast to a
    // signed type first, so that adding a negative count cannot wrap around. The cap of
    // kMaxListing applies afterwards to either kind of count.
    if (count < 0)
      count = std::max<std::int64_t>(0, static_cast<std::int64_t>(trust.size()) + count);
    return trust.get_leaderboard(std::min(count, kMaxListing));
  });
  t.add("tessaron_getTrustStats", [&t](const Params&) -> json::Value {
    return registry<core::TrustManager>(t, "Trust manager").get_stats();
  });
  t.add("tessaron_registerPaymaster", [&t](const Params& p) { return register_paymaster(t, p); });
  t.add("tessaron_getPaymasterInfo", [&t](const Params& p) -> json::Value {
    if (!p.has(0)) return nullptr;
    const core::PaymasterConfig* c =
        registry<core::PaymasterRegistry>(t, "Paymaster registry").get(trust_address_param(p, 0));
    // An unknown sponsor also answers null, so the caller cannot tell it from a missing parameter.
    if (c == nullptr) return nullptr;
    return c->to_dict();
  });
  t.add("tessaron_getPaymasterStats", [&t](const Params&) -> json::Value {
    return registry<core::PaymasterRegistry>(t, "Paymaster registry").get_stats();
  });
  t.add("tessaron_createSmartWallet", [&t](const Params& p) { return create_smart_wallet(t, p); });
  t.add("tessaron_getSmartWallet", [&t](const Params& p) -> json::Value {
    if (!p.has(0)) return nullptr;
    // Bound as const, so this lookup can call only const members of the registry.
    const auto& r = registry<wallet::SmartWalletRegistry>(t, "Smart wallet registry");
    const wallet::SmartWallet* w = r.get(trust_address_param(p, 0));
    if (w == nullptr) return nullptr;
    return w->to_dict();
  });
  t.add("tessaron_getSmartWalletStats", [&t](const Params&) -> json::Value {
    return registry<wallet::SmartWalletRegistry>(t, "Smart wallet registry").get_stats();
  });
  t.add("tessaron_getPQStats", [&t](const Params&) -> json::Value {
    return registry<crypto::PostQuantumManager>(t, "Post-quantum manager").get_stats();
  });
  // Reads the parameter as plain bytes and not through trust_address_param, so a length other than
  // 20 is passed on to the lookup instead of throwing here.
  t.add("tessaron_hasPQKey", [&t](const Params& p) -> json::Value {
    if (!p.has(0)) return json::Object{{"has_key", false}};
    const bool has =
        registry<crypto::PostQuantumManager>(t, "Post-quantum manager").has_pq_key(p.bytes(0));
    return json::Object{{"address", p.at(0)}, {"has_pq_key", has}};
  });
}

}  // namespace tessaron::rpc_methods
