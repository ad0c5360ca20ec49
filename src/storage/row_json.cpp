/*
 * Produces the JSON text kept in database columns, along two paths. A generic value is walked
 * recursively by write(), which adds the spaced separators of arrays and objects and leaves keys
 * and scalars to json::append_json. An account or a transaction skips the object form and goes
 * through a JsonCursor with its keys as literals. Both paths must give the same bytes, so a member
 * added, renamed or moved in to_dict has to change here as well.
 */
#include "storage/row_json.h"

#include "utils/json_cursor.h"

namespace tessaron::storage {

namespace json = utils::json;

namespace {

// Appends to out, so nested calls share one buffer. An object with key a holding the array 1, 2
// becomes {"a": [1, 2]}; empty containers give [] and {}.
void write(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& x : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        write(out, x);
      }
      out += ']';
      break;
    }
    case json::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, x] : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        // Wrapping the key in a Value gives it the same quoting and escaping as a string scalar.
        json::append_json(out, json::Value(k));
        out += ": ";
        write(out, x);
      }
      out += '}';
      break;
    }
    default:
      json::append_json(out, v);  // scalars: canonical text
  }
}

}  // namespace

std::string row_json(const json::Value& v) {
  std::string out;
  out.reserve(512);
  write(out, v);
  return out;
}

using Cursor = utils::JsonCursor<std::string>;

// The members in to_dict's order.
std::string row_json(const core::Account& a) {
  std::string out;
  {
    // The room is summed before writing: a constant plus a share for each hex, amount and number()
    // member. A member added below needs its share here. The inner block ends the cursor's life
    // before out is returned.
    Cursor w(out, 400 + Cursor::hex_room(a.address) + Cursor::hex_room(a.code_hash) +
                      Cursor::hex_room(a.storage_root) + Cursor::hex_room(a.delegated_to) +
                      Cursor::amount_room(a.balance) + Cursor::amount_room(a.staked_amount) +
                      Cursor::kNumberRoom);
    w.text("{\"address\": ");
    w.hex(a.address);
    w.text(", \"nonce\": ");
    w.integer(a.nonce);
    w.text(", \"balance\": ");
    w.amount(a.balance);
    w.text(", \"code_hash\": ");
    w.hex(a.code_hash);
    w.text(", \"storage_root\": ");
    w.hex(a.storage_root);
    w.text(", \"staked_amount\": ");
    w.amount(a.staked_amount);
    w.text(", \"delegated_to\": ");
    w.hex(a.delegated_to);
    w.text(", \"is_validator\": ");
    w.boolean(a.is_validator);
    w.text(", \"is_nvn\": ");
    w.boolean(a.is_nvn);
    w.text(", \"ai_reputation\": ");
    w.number(a.ai_reputation);
    w.text(", \"quarantine_count\": ");
    w.integer(a.quarantine_count);
    w.text(", \"trust_score\": ");
    w.integer(a.trust_score);
    w.text(", \"trust_level\": ");
    w.integer(a.trust_level);
    w.text("}");
  }
  return out;
}

// The members in to_dict's order.
std::string row_json(const core::Transaction& tx) {
  std::string out;
  {
    Cursor w(out, 500 + Cursor::hex_room(tx.sender()) + Cursor::hex_room(tx.recipient()) +
                      Cursor::amount_room(tx.value()) + Cursor::hex_room(tx.data()) +
                      Cursor::hex_room(tx.signature()) + 2 * Cursor::kNumberRoom +
                      Cursor::hex_room(tx.tx_hash()));
    w.text("{\"tx_type\": ");
    // Type and status are stored as their enumerator numbers, so renumbering an enum changes what
    // stored rows mean.
    w.integer(static_cast<int>(tx.tx_type()));
    w.text(", \"nonce\": ");
    w.integer(tx.nonce());
    w.text(", \"sender\": ");
    w.hex(tx.sender());
    w.text(", \"recipient\": ");
    w.hex(tx.recipient());
    w.text(", \"value\": ");
    w.amount(tx.value());
    w.text(", \"gas_price\": ");
    w.integer(tx.gas_price());
    w.text(", \"gas_limit\": ");
    w.integer(tx.gas_limit());
    w.text(", \"data\": ");
    w.hex(tx.data());
    w.text(", \"signature\": ");
    w.hex(tx.signature());
    w.text(", \"timestamp\": ");
    // The timestamp writes itself into the cursor, so its own type decides its text form.
    tx.timestamp().write_to(w);
    w.text(", \"chain_id\": ");
    w.integer(tx.chain_id());
    w.text(", \"ai_score\": ");
    w.number(tx.ai_score());
    w.text(", \"ai_model_version\": ");
    w.integer(tx.ai_model_version());
    w.text(", \"status\": ");
    w.integer(static_cast<int>(tx.status()));
    w.text(", \"tx_hash\": ");
    w.hex(tx.tx_hash());
    w.text("}");
  }
  return out;
}

}  // namespace tessaron::storage
