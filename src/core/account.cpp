/*
 * Answers whether an address state is a contract or empty, and converts that state to and from its
 * object form. to_dict() builds the object, append_canonical() writes the same members straight to
 * bytes, and from_dict() reads the object back. A member added to one of the three has to be added
 * to the others, or a stored account would not come back equal.
 */
#include "core/account.h"

#include <algorithm>

#include "core/fields.h"
#include "protocol/amounts.h"
#include "utils/encoding.h"
#include "utils/json_cursor.h"

namespace tessaron::core {

namespace json = utils::json;

bool Account::is_contract() const {
  if (code_hash.empty()) return false;
  // The length counts too: 64 zero bytes give false, while 32 zero bytes still count as a
  // contract.
  bool all_zero = code_hash.size() == 64 &&
                  std::all_of(code_hash.begin(), code_hash.end(), [](auto b) { return b == 0; });
  return !all_zero;
}

bool Account::is_empty() const {
  // Only these four members decide, so an account holding just a delegation, a storage root or a
  // trust score is still empty.
  return nonce == 0 && balance == 0 && staked_amount == 0 && code_hash.empty();
}

std::string Account::address_hex() const { return "0x" + utils::to_hex(address); }

json::Value Account::to_dict() const {
  json::Object o;
  o.set("address", utils::to_hex(address));
  o.set("nonce", static_cast<long long>(nonce));
  o.set("balance", balance);
  o.set("code_hash", utils::to_hex(code_hash));
  o.set("storage_root", utils::to_hex(storage_root));
  o.set("staked_amount", staked_amount);
  o.set("delegated_to", utils::to_hex(delegated_to));
  o.set("is_validator", is_validator);
  o.set("is_nvn", is_nvn);
  o.set("ai_reputation", ai_reputation);
  o.set("quarantine_count", static_cast<long long>(quarantine_count));
  o.set("trust_score", static_cast<long long>(trust_score));
  o.set("trust_level", static_cast<long long>(trust_level));
  return json::Value(std::move(o));
}

// The members in the canonical writer's order (keys sorted), with its
// separators and number forms; a test holds it to to_json_bytes(to_dict()).
void Account::append_canonical(utils::Bytes& out) const {
  using Cursor = utils::JsonCursor<utils::Bytes>;
  // The 400 covers the parts of bounded length: 212 bytes of keys and punctuation, four integers
  // of at most 20 characters and two booleans of at most 5, which makes 302. A new member needs
  // its key and value counted here as well.
  const std::size_t room = 400 + Cursor::hex_room(address) + Cursor::hex_room(code_hash) +
                           Cursor::hex_room(storage_root) + Cursor::hex_room(delegated_to) +
                           Cursor::amount_room(balance) + Cursor::amount_room(staked_amount) +
                           Cursor::kNumberRoom;
  Cursor w(out, room);
  w.text("{\"address\": ");
  w.hex(address);
  w.text(", \"ai_reputation\": ");
  w.number(ai_reputation);
  w.text(", \"balance\": ");
  w.amount(balance);
  w.text(", \"code_hash\": ");
  w.hex(code_hash);
  w.text(", \"delegated_to\": ");
  w.hex(delegated_to);
  w.text(", \"is_nvn\": ");
  w.boolean(is_nvn);
  w.text(", \"is_validator\": ");
  w.boolean(is_validator);
  w.text(", \"nonce\": ");
  w.integer(nonce);
  w.text(", \"quarantine_count\": ");
  w.integer(quarantine_count);
  w.text(", \"staked_amount\": ");
  w.amount(staked_amount);
  w.text(", \"storage_root\": ");
  w.hex(storage_root);
  w.text(", \"trust_level\": ");
  w.integer(trust_level);
  w.text(", \"trust_score\": ");
  w.integer(trust_score);
  w.text("}");
}

Account Account::from_dict(const json::Value& obj) {
  fields::Reader r(obj, "Account");
  Account a(r.hex("address"));
  // These defaults equal the member initialisers of Account, so an object with only an address
  // reads as Account(addr).
  a.nonce = r.int64_or("nonce", 0);
  a.balance = r.bigint_or("balance", 0);
  a.code_hash = r.hex_or_empty("code_hash");
  a.storage_root = r.hex_or_empty("storage_root");
  a.staked_amount = r.bigint_or("staked_amount", 0);
  a.delegated_to = r.hex_or_empty("delegated_to");
  a.is_validator = r.boolean_or("is_validator", false);
  a.is_nvn = r.boolean_or("is_nvn", false);
  a.ai_reputation = r.number_or("ai_reputation", 1.0);
  a.quarantine_count = r.int64_or("quarantine_count", 0);
  a.trust_score = r.int64_or("trust_score", 0);
  a.trust_level = r.int64_or("trust_level", 0);
  return a;
}

std::string Account::to_string() const {
  // Ten characters are "0x" and the first four address bytes; substr returns less when the address
  // is shorter.
  return "Account(addr=" + address_hex().substr(0, 10) +
         "..., balance=" + protocol::format_tessaron(balance) + ", nonce=" + std::to_string(nonce) +
         ")";
}

}  // namespace tessaron::core
