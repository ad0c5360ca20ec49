/*
 * Turns typed peer messages into one-line JSON envelopes and back. Outgoing messages start in a
 * make_* builder, pass through build and NetworkMessage::make, which settle time, nonce and id,
 * and become text in serialize_into. Incoming text goes through deserialize to from_value, which
 * checks the envelope before it hands out a message; the typed field readers then check single
 * payload members on demand. The type table and the code index derived from it serve both
 * directions. The only mutable state shared between calls is the nonce counter, which is atomic.
 */
#include "net/message.h"

#include <array>
#include <atomic>
#include <cmath>
#include <random>

#include "crypto/hash.h"
#include "utils/bytes.h"

namespace tessaron::net {

namespace {

struct TypeEntry {
  MessageType type;
  const char* name;
};

// The position of a row is the number type_index returns, so reordering rows changes which slot of
// a per-type array a type uses. The array's length is fixed by kMessageTypeCount: a surplus row
// does not compile, while a missing one leaves an entry with code 0 and a null name. A new type
// therefore needs its enum member, a row here and a higher count together.
constexpr std::array<TypeEntry, kMessageTypeCount> kTypes{{
    {MessageType::HELLO, "HELLO"},
    {MessageType::HELLO_ACK, "HELLO_ACK"},
    {MessageType::DISCONNECT, "DISCONNECT"},
    {MessageType::NEW_BLOCK, "NEW_BLOCK"},
    {MessageType::GET_BLOCKS, "GET_BLOCKS"},
    {MessageType::BLOCKS, "BLOCKS"},
    {MessageType::NEW_BLOCK_HASH, "NEW_BLOCK_HASH"},
    {MessageType::NEW_TX, "NEW_TX"},
    {MessageType::GET_TXS, "GET_TXS"},
    {MessageType::TXS, "TXS"},
    {MessageType::STATUS, "STATUS"},
    {MessageType::GET_HEADERS, "GET_HEADERS"},
    {MessageType::HEADERS, "HEADERS"},
    {MessageType::SYNC_REQUEST, "SYNC_REQUEST"},
    {MessageType::SYNC_RESPONSE, "SYNC_RESPONSE"},
    {MessageType::REQUEST_STATUS, "REQUEST_STATUS"},
    {MessageType::ATTESTATION, "ATTESTATION"},
    {MessageType::PROPOSAL, "PROPOSAL"},
    {MessageType::AI_SCORE_GOSSIP, "AI_SCORE_GOSSIP"},
    {MessageType::GET_PEERS, "GET_PEERS"},
    {MessageType::PEERS, "PEERS"},
    {MessageType::PING, "PING"},
    {MessageType::PONG, "PONG"},
    {MessageType::GET_MERKLE_PROOF, "GET_MERKLE_PROOF"},
    {MessageType::MERKLE_PROOF, "MERKLE_PROOF"},
    {MessageType::GET_LIGHT_HEADERS, "GET_LIGHT_HEADERS"},
    {MessageType::LIGHT_HEADERS, "LIGHT_HEADERS"},
    {MessageType::GET_CHECKPOINT, "GET_CHECKPOINT"},
    {MessageType::CHECKPOINT, "CHECKPOINT"},
    {MessageType::MULTISIG_PROPOSAL, "MULTISIG_PROPOSAL"},
    {MessageType::MULTISIG_SIGNATURE, "MULTISIG_SIGNATURE"},
    {MessageType::COMPACT_BLOCK, "COMPACT_BLOCK"},
    {MessageType::GET_BLOCK_TXS, "GET_BLOCK_TXS"},
}};

// Codes run to 161; a direct table keeps the lookup branch-free.
constexpr std::array<signed char, 162> kIndexByCode = [] {
  // Maps a code to its row in kTypes: 1 (HELLO) gives 0, 16 (NEW_BLOCK) gives 3, 161
  // (GET_BLOCK_TXS) gives 32. It is evaluated at compile time, so a row whose code lies past the
  // array's end stops the build instead of writing out of bounds; the length must grow with the
  // highest code.
  std::array<signed char, 162> t{};
  // Zero is a valid row, so the gaps between codes need a mark of their own. Left at zero, an
  // unassigned code such as 4 would be taken for HELLO.
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kTypes.size(); ++i) {
    t[static_cast<std::size_t>(kTypes[i].type)] = static_cast<signed char>(i);
  }
  return t;
}();

// The one form in which a timestamp becomes text. The id hash and the envelope both use it, so the
// digits that were hashed are the digits that are sent.
std::string shortest(double d) { return json::to_json_compact(json::Value(d)); }

// Appends s as a quoted JSON string. The scan stops at the first quote, backslash, control byte or
// byte of 0x80 and above; such text is left to the JSON writer, while the rest needs no escaping
// and is copied straight in. An empty string is plain and yields just the two quotes.
void append_text(std::string& out, const std::string& s) {
  // Ids are plain hex almost always; anything else goes through the writer.
  bool plain = true;
  for (char c : s) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ||
        static_cast<unsigned char>(c) >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
  } else {
    out.append(json::to_json_compact(json::Value(s)));
  }
}

// Reports the kind that was found beside the one wanted. It never returns, which is what lets the
// readers below go on to read the value right after their check. The exception is a plain
// std::invalid_argument, so a handler for MessageError alone does not catch it.
[[noreturn]] void field_error(std::string_view key, const char* want, const json::Value& v) {
  throw std::invalid_argument("Payload field '" + std::string(key) + "' must be " + want +
                              ", got " + json::kind_name(v.kind()));
}

}  // namespace

const char* type_name(MessageType t) {
  const auto code = static_cast<std::size_t>(t);
  // A negative enum value turns into a huge unsigned number above, so this one bound covers both
  // ends. It has to come before the table is indexed.
  if (code < kIndexByCode.size() && kIndexByCode[code] >= 0) {
    return kTypes[static_cast<std::size_t>(kIndexByCode[code])].name;
  }
  return "UNKNOWN";
}

// The range test is done on the signed 64-bit code, before any narrowing, so a large code from the
// wire cannot wrap into a valid one. Code 97 gives PONG; 98 falls in a gap and 162 lies past the
// table, and both give nothing.
std::optional<MessageType> type_from_code(std::int64_t code) {
  if (code < 0 || code >= static_cast<std::int64_t>(kIndexByCode.size())) return std::nullopt;
  if (kIndexByCode[static_cast<std::size_t>(code)] < 0) return std::nullopt;
  return static_cast<MessageType>(code);
}

// Requires a type listed in kTypes, since neither the range nor the gap mark is checked here.
// Types obtained from type_from_code meet this.
std::size_t type_index(MessageType t) {
  return static_cast<std::size_t>(kIndexByCode[static_cast<std::size_t>(t)]);
}

bool is_handshake_type(MessageType t) {
  return t == MessageType::HELLO || t == MessageType::HELLO_ACK || t == MessageType::DISCONNECT;
}
bool is_health_type(MessageType t) { return t == MessageType::PING || t == MessageType::PONG; }

// Joins the three parts without separators: type 96, a timestamp written as 1.5 and nonce 7 hash
// the text "961.57". Only the first 8 digest bytes are kept, hence 16 hex digits. Sender and
// payload play no part, so messages that agree in type, time and nonce share an id whatever they
// carry.
std::string compute_message_id(MessageType type, double timestamp, std::int64_t nonce) {
  const std::string text =
      std::to_string(static_cast<int>(type)) + shortest(timestamp) + std::to_string(nonce);
  std::array<std::uint8_t, crypto::kSha512Size> digest{};
  crypto::sha512_into(utils::as_view(text), digest);
  return utils::to_hex(utils::ByteView(digest.data(), 8));
}

std::int64_t next_nonce() {
  // Seeded once, on the first call; the language makes that initialisation thread-safe. Two 32-bit
  // draws form 64 bits and the mask keeps the low 53, so the start is non-negative and far from
  // the signed 64-bit limit.
  static std::atomic<std::int64_t> counter = [] {
    std::random_device rd;
    const std::uint64_t r = (static_cast<std::uint64_t>(rd()) << 32) | rd();
    return static_cast<std::int64_t>(r & ((std::uint64_t{1} << 53) - 1));
  }();
  // Returns the value before the increment, so concurrent callers get different nonces. Relaxed
  // order is enough because no other data is published through the counter.
  return counter.fetch_add(1, std::memory_order_relaxed);
}

NetworkMessage NetworkMessage::make(MessageType type, json::Object payload, std::string sender_id,
                                    double timestamp, std::int64_t nonce, std::string msg_id,
                                    const utils::Clock& clock) {
  NetworkMessage m;
  m.msg_type = type;
  m.payload = json::Value(std::move(payload));
  m.sender_id = std::move(sender_id);
  // Must be settled before the id, which hashes m.timestamp and not the argument. With a timestamp
  // of 0.0 the id is thus computed from the clock time that is also sent. A caller's own non-empty
  // id is kept as given.
  m.timestamp = timestamp == 0.0 ? clock.wall() : timestamp;
  m.nonce = nonce;
  m.msg_id = msg_id.empty() ? compute_message_id(type, m.timestamp, nonce) : std::move(msg_id);
  return m;
}

// Appends to out without clearing it, so a caller can put text in front. The keys are written by
// hand to fix their order. The magic and version are part of the literal: changing kNetworkMagic
// alone would make from_value refuse what this writes.
void NetworkMessage::serialize_into(std::string& out) const {
  const std::string body = json::to_json_compact(payload);
  // The 128 is room for keys, punctuation and numbers. It is only an estimate; a longer text just
  // makes the string grow again.
  out.reserve(out.size() + body.size() + 128 + sender_id.size() + msg_id.size());
  out.append(R"({"magic":"TESRN","version":1,"type":)");
  out.append(std::to_string(static_cast<int>(msg_type)));
  out.append(R"(,"payload":)");
  out.append(body);
  out.append(R"(,"sender_id":)");
  append_text(out, sender_id);
  out.append(R"(,"timestamp":)");
  out.append(shortest(timestamp));
  out.append(R"(,"nonce":)");
  out.append(std::to_string(nonce));
  out.append(R"(,"msg_id":)");
  append_text(out, msg_id);
  out.push_back('}');
}

std::string NetworkMessage::serialize() const {
  std::string out;
  serialize_into(out);
  return out;
}

NetworkMessage NetworkMessage::deserialize(std::string_view text, const utils::Clock& clock) {
  json::Value doc;
  // Only the parse sits inside the try, so a caller of deserialize sees malformed JSON as the same
  // exception type as a malformed envelope.
  try {
    doc = json::from_json(text);
  } catch (const json::ParseError& e) {
    throw MessageError(e.what());
  }
  return from_value(std::move(doc), clock);
}

// Takes the document by value and empties it as it goes. The pointers found in o point into doc,
// so they hold until the return as long as nothing is added to or removed from the object. The
// checks run in order and the first failure decides the error text.
NetworkMessage NetworkMessage::from_value(json::Value doc, const utils::Clock& clock) {
  if (!doc.is_object()) throw MessageError("Envelope must be a JSON object");
  json::Object& o = doc.as_object();

  // An envelope without a magic key is accepted; one that is present must be a string and match
  // exactly.
  if (const json::Value* magic = o.find("magic")) {
    if (!magic->is_string() || magic->as_string() != kNetworkMagic) {
      const std::string shown =
          magic->is_string() ? magic->as_string() : json::to_json_compact(*magic);
      throw MessageError("Invalid network magic: " + shown);
    }
  }
  const json::Value* type = o.find("type");
  if (type == nullptr) throw MessageError("Missing message type");
  if (!type->is_small_int()) throw MessageError("Invalid message type");
  const auto t = type_from_code(type->small_int());
  if (!t) throw MessageError("Unknown message type: " + std::to_string(type->small_int()));
  json::Value* payload = o.find("payload");
  if (payload == nullptr) throw MessageError("Missing payload");
  if (!payload->is_object()) throw MessageError("Payload must be a JSON object");

  // The remaining fields are optional, but a present one of the wrong kind is refused and not
  // replaced by its default.
  std::string sender;
  if (json::Value* v = o.find("sender_id")) {
    if (!v->is_string()) throw MessageError("Invalid sender_id");
    // The document is ours and about to go: take its text instead of copying.
    sender = std::move(const_cast<std::string&>(v->as_string()));
  }
  double timestamp = 0.0;
  if (const json::Value* v = o.find("timestamp")) {
    if (!v->is_number()) throw MessageError("Invalid timestamp");
    try {
      timestamp = v->as_number();
    } catch (const json::TypeError&) {  // an integer beyond the double range
      throw MessageError("Invalid timestamp");
    }
    // A non-finite time would never expire and cannot be written back.
    if (!std::isfinite(timestamp)) throw MessageError("Invalid timestamp");
  }
  std::int64_t nonce = 0;
  if (const json::Value* v = o.find("nonce")) {
    if (!v->is_small_int()) throw MessageError("Invalid nonce");
    nonce = v->small_int();
  }
  std::string id;
  if (json::Value* v = o.find("msg_id")) {
    if (!v->is_string()) throw MessageError("Invalid msg_id");
    id = std::move(const_cast<std::string&>(v->as_string()));
  }
  NetworkMessage m;
  m.msg_type = *t;
  // Steals the payload from doc, which is destroyed on return; the payload pointer must not be
  // read for its contents after this.
  m.payload = std::move(*payload);
  m.sender_id = std::move(sender);
  // The same defaults as in make. A missing or zero timestamp becomes the local receive time, so
  // the message's age counts from its arrival.
  m.timestamp = timestamp == 0.0 ? clock.wall() : timestamp;
  m.nonce = nonce;
  // An id that came with the frame is kept as it stands. One computed here depends on the
  // timestamp just settled, so two nodes that receive the same frame without id and timestamp
  // generally arrive at different ids.
  m.msg_id = id.empty() ? compute_message_id(*t, m.timestamp, nonce) : std::move(id);
  return m;
}

// Negative when the sender's clock runs ahead: at local time 1000, a stamp of 1010 gives -10.
double NetworkMessage::age(const utils::Clock& clock) const { return clock.wall() - timestamp; }

bool NetworkMessage::is_expired(const utils::Clock& clock) const {
  // The comparison is strict, so a message aged exactly 300 seconds still counts as current.
  return age(clock) > kMaxMessageAge;
}

std::string NetworkMessage::to_string() const {
  // substr from position 0 is valid for any length, so a short or empty id is shown whole; the
  // dots after the sender appear either way.
  return std::string("NetworkMessage(type=") + type_name(msg_type) +
         ", sender=" + sender_id.substr(0, 8) + "..., id=" + msg_id.substr(0, 8) + ")";
}

// The fallback stands for an absent key only. A key that is present with another kind of value
// throws, so a peer's malformed field is not mistaken for an omitted one. The readers below follow
// the same rule.
std::int64_t int_field(const json::Object& p, std::string_view key, std::int64_t fallback) {
  const json::Value* v = p.find(key);
  if (v == nullptr) return fallback;
  if (!v->is_small_int()) field_error(key, "an integer", *v);
  return v->small_int();
}

double double_field(const json::Object& p, std::string_view key, double fallback) {
  const json::Value* v = p.find(key);
  if (v == nullptr) return fallback;
  if (!v->is_number()) field_error(key, "a number", *v);
  try {
    return v->as_number();
  } catch (const json::TypeError&) {
    throw std::invalid_argument("Payload field '" + std::string(key) +
                                "' must be a number within the double range");
  }
}

std::string text_field(const json::Object& p, std::string_view key, std::string_view fallback) {
  const json::Value* v = p.find(key);
  if (v == nullptr) return std::string(fallback);
  if (!v->is_string()) field_error(key, "a string", *v);
  return v->as_string();
}

bool bool_field(const json::Object& p, std::string_view key, bool fallback) {
  const json::Value* v = p.find(key);
  if (v == nullptr) return fallback;
  if (!v->is_bool()) field_error(key, "a boolean", *v);
  return v->as_bool();
}

// The result points into p and is valid only while p lives and the member stays in place. A null
// result means the key is absent, which differs from a pointer to an empty object.
const json::Object* object_field(const json::Object& p, std::string_view key) {
  const json::Value* v = p.find(key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) field_error(key, "an object", *v);
  return &v->as_object();
}

const json::Array* array_field(const json::Object& p, std::string_view key) {
  const json::Value* v = p.find(key);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) field_error(key, "an array", *v);
  return &v->as_array();
}

namespace {

// Common end of the builders below. The empty id makes NetworkMessage::make compute one, and the
// fresh nonce keeps it distinct for equal messages built within one clock tick.
NetworkMessage build(MessageType type, json::Object payload, const std::string& sender,
                     const utils::Clock& clock) {
  return NetworkMessage::make(type, std::move(payload), sender, clock.wall(), next_nonce(), {},
                              clock);
}

}  // namespace

// The node id travels twice, in the payload and as the envelope's sender_id. The client name is
// the fixed kClientName and not a parameter.
NetworkMessage make_hello(const std::string& node_id, std::int64_t chain_id, std::int64_t height,
                          const std::string& best_hash, std::int64_t protocol_version,
                          std::int64_t listen_port, const utils::Clock& clock) {
  return build(MessageType::HELLO,
               {{"node_id", node_id},
                {"chain_id", chain_id},
                {"height", height},
                {"best_hash", best_hash},
                {"protocol_version", protocol_version},
                {"client", std::string(kClientName)},
                {"listen_port", listen_port}},
               node_id, clock);
}

NetworkMessage make_hello_ack(const std::string& node_id, std::int64_t height,
                              const std::string& best_hash, const utils::Clock& clock) {
  return build(MessageType::HELLO_ACK,
               {{"node_id", node_id}, {"height", height}, {"best_hash", best_hash}}, node_id,
               clock);
}

// An empty reason is still sent, as an empty string, so the key is present in each DISCONNECT
// built here.
NetworkMessage make_disconnect(const std::string& sender, const std::string& reason,
                               const utils::Clock& clock) {
  return build(MessageType::DISCONNECT, {{"reason", reason}}, sender, clock);
}

NetworkMessage make_new_block(const std::string& sender, json::Value block,
                              const utils::Clock& clock) {
  return build(MessageType::NEW_BLOCK, {{"block", std::move(block)}}, sender, clock);
}

// Start and count are written as given, without any range check; limits are up to the caller and
// the side that answers.
NetworkMessage make_get_blocks(const std::string& sender, std::int64_t start_height,
                               std::int64_t count, const utils::Clock& clock) {
  return build(MessageType::GET_BLOCKS, {{"start_height", start_height}, {"count", count}}, sender,
               clock);
}

NetworkMessage make_blocks(const std::string& sender, json::Array blocks,
                           const utils::Clock& clock) {
  return build(MessageType::BLOCKS, {{"blocks", std::move(blocks)}}, sender, clock);
}

NetworkMessage make_new_block_hash(const std::string& sender, const std::string& block_hash,
                                   std::int64_t height, const utils::Clock& clock) {
  return build(MessageType::NEW_BLOCK_HASH, {{"block_hash", block_hash}, {"height", height}},
               sender, clock);
}

NetworkMessage make_new_tx(const std::string& sender, json::Value transaction,
                           const utils::Clock& clock) {
  return build(MessageType::NEW_TX, {{"transaction", std::move(transaction)}}, sender, clock);
}

NetworkMessage make_status(const std::string& sender, std::int64_t height,
                           const std::string& best_hash, const utils::Clock& clock) {
  return build(MessageType::STATUS, {{"height", height}, {"best_hash", best_hash}}, sender, clock);
}

NetworkMessage make_get_headers(const std::string& sender, std::int64_t start_height,
                                std::int64_t count, const utils::Clock& clock) {
  return build(MessageType::GET_HEADERS, {{"start_height", start_height}, {"count", count}}, sender,
               clock);
}

NetworkMessage make_headers(const std::string& sender, json::Array headers,
                            const utils::Clock& clock) {
  return build(MessageType::HEADERS, {{"headers", std::move(headers)}}, sender, clock);
}

NetworkMessage make_sync_request(const std::string& sender, std::int64_t start_height,
                                 std::int64_t end_height, const utils::Clock& clock) {
  return build(MessageType::SYNC_REQUEST,
               {{"start_height", start_height}, {"end_height", end_height}}, sender, clock);
}

NetworkMessage make_sync_response(const std::string& sender, json::Array blocks, bool has_more,
                                  const utils::Clock& clock) {
  return build(MessageType::SYNC_RESPONSE, {{"blocks", std::move(blocks)}, {"has_more", has_more}},
               sender, clock);
}

// The empty braces give an empty object, not a missing payload: from_value refuses an envelope
// that has no payload object. GET_PEERS below relies on the same.
NetworkMessage make_request_status(const std::string& sender, const utils::Clock& clock) {
  return build(MessageType::REQUEST_STATUS, {}, sender, clock);
}

NetworkMessage make_attestation(const std::string& sender, const std::string& block_hash,
                                std::int64_t height, const std::string& validator_id,
                                const std::string& signature, const utils::Clock& clock) {
  return build(MessageType::ATTESTATION,
               {{"block_hash", block_hash},
                {"height", height},
                {"validator_id", validator_id},
                {"signature", signature}},
               sender, clock);
}

NetworkMessage make_proposal(const std::string& sender, json::Value block, std::int64_t slot,
                             std::int64_t epoch, const utils::Clock& clock) {
  return build(MessageType::PROPOSAL,
               {{"block", std::move(block)}, {"slot", slot}, {"epoch", epoch}}, sender, clock);
}

NetworkMessage make_ai_score_gossip(const std::string& sender, const std::string& tx_hash,
                                    double score, std::int64_t model_version,
                                    const utils::Clock& clock) {
  return build(MessageType::AI_SCORE_GOSSIP,
               {{"tx_hash", tx_hash}, {"score", score}, {"model_version", model_version}}, sender,
               clock);
}

NetworkMessage make_get_peers(const std::string& sender, const utils::Clock& clock) {
  return build(MessageType::GET_PEERS, {}, sender, clock);
}

NetworkMessage make_peers(const std::string& sender, json::Array urls, const utils::Clock& clock) {
  return build(MessageType::PEERS, {{"peers", std::move(urls)}}, sender, clock);
}

// The clock is read here for the payload and again in build for the envelope, so the two times may
// differ slightly.
NetworkMessage make_ping(const std::string& sender, const utils::Clock& clock) {
  return build(MessageType::PING, {{"time", clock.wall()}}, sender, clock);
}

// ping_time is passed on unchanged, while pong_time is read here. When ping_time came from another
// machine the two stem from different clocks, and their difference includes the offset between
// them.
NetworkMessage make_pong(const std::string& sender, double ping_time, const utils::Clock& clock) {
  return build(MessageType::PONG, {{"ping_time", ping_time}, {"pong_time", clock.wall()}}, sender,
               clock);
}

NetworkMessage make_compact_block(const std::string& sender, json::Value compact_block,
                                  const utils::Clock& clock) {
  return build(MessageType::COMPACT_BLOCK, {{"compact_block", std::move(compact_block)}}, sender,
               clock);
}

NetworkMessage make_get_block_txs(const std::string& sender, const std::string& block_hash,
                                  json::Array tx_hashes, const utils::Clock& clock) {
  return build(MessageType::GET_BLOCK_TXS,
               {{"block_hash", block_hash}, {"tx_hashes", std::move(tx_hashes)}}, sender, clock);
}

}  // namespace tessaron::net
