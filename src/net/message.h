#pragma once

// The peer envelope: one JSON object per WebSocket text frame. Its key order,
// number forms and id rule are the wire format every peer speaks.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utils/clock.h"
#include "utils/json.h"

namespace tessaron::net {

namespace json = utils::json;

enum class MessageType : int {
  HELLO = 1,
  HELLO_ACK = 2,
  DISCONNECT = 3,
  NEW_BLOCK = 16,
  GET_BLOCKS = 17,
  BLOCKS = 18,
  NEW_BLOCK_HASH = 19,
  NEW_TX = 32,
  GET_TXS = 33,
  TXS = 34,
  STATUS = 48,
  GET_HEADERS = 49,
  HEADERS = 50,
  SYNC_REQUEST = 51,
  SYNC_RESPONSE = 52,
  REQUEST_STATUS = 53,
  ATTESTATION = 64,
  PROPOSAL = 65,
  AI_SCORE_GOSSIP = 66,
  GET_PEERS = 80,
  PEERS = 81,
  PING = 96,
  PONG = 97,
  GET_MERKLE_PROOF = 112,
  MERKLE_PROOF = 113,
  GET_LIGHT_HEADERS = 114,
  LIGHT_HEADERS = 115,
  GET_CHECKPOINT = 128,
  CHECKPOINT = 129,
  MULTISIG_PROPOSAL = 144,
  MULTISIG_SIGNATURE = 145,
  COMPACT_BLOCK = 160,
  GET_BLOCK_TXS = 161,
};

inline constexpr int kMessageTypeCount = 33;
// The member name, e.g. "NEW_TX".
const char* type_name(MessageType t);
// The type of a code, or nothing for a code outside the table.
std::optional<MessageType> type_from_code(std::int64_t code);
// Position of a type within the 33, for per-type arrays.
std::size_t type_index(MessageType t);
bool is_handshake_type(MessageType t);  // HELLO, HELLO_ACK, DISCONNECT
bool is_health_type(MessageType t);     // PING, PONG

inline constexpr std::string_view kNetworkMagic = "TESRN";
inline constexpr std::int64_t kEnvelopeVersion = 1;
inline constexpr std::string_view kClientName = "Tessaron/0.3.0";
inline constexpr double kMaxMessageAge = 300.0;

// A frame that is not an envelope. The text is what the connection logs.
class MessageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// 16 lower-case hex digits of SHA-512(type code + shortest timestamp + nonce).
std::string compute_message_id(MessageType type, double timestamp, std::int64_t nonce);

// The nonce our own envelopes carry: a per-process counter from a random start
// below 2^53, so two envelopes of one type in one clock tick still differ in id.
std::int64_t next_nonce();

struct NetworkMessage {
  MessageType msg_type = MessageType::PING;
  json::Value payload = json::Object{};  // always an object
  std::string sender_id;
  double timestamp = 0.0;  // sender's wall clock, seconds
  std::int64_t nonce = 0;
  std::string msg_id;

  // A timestamp of 0.0 becomes the clock's wall time, then an empty id is
  // computed from type, timestamp and nonce.
  static NetworkMessage make(MessageType type, json::Object payload, std::string sender_id,
                             double timestamp = 0.0, std::int64_t nonce = 0,
                             std::string msg_id = {},
                             const utils::Clock& clock = utils::system_clock());

  // Compact envelope text, keys in wire order.
  std::string serialize() const;
  void serialize_into(std::string& out) const;
  // Throws MessageError: not JSON, not an object, a foreign magic ("Invalid
  // network magic: X"), a missing or unknown type, a missing or non-object
  // payload, a field of the wrong kind, a timestamp that is not finite.
  static NetworkMessage deserialize(std::string_view text,
                                    const utils::Clock& clock = utils::system_clock());
  // Same, from an already parsed document (moved from).
  static NetworkMessage from_value(json::Value doc,
                                   const utils::Clock& clock = utils::system_clock());

  const json::Object& fields() const { return payload.as_object(); }
  double age(const utils::Clock& clock = utils::system_clock()) const;
  bool is_expired(const utils::Clock& clock = utils::system_clock()) const;
  // "NetworkMessage(type=PING, sender=3784728a..., id=1ffc7f03)".
  std::string to_string() const;
};

// Typed reads of payload members, defaults for absent ones; a member of
// another JSON kind throws std::invalid_argument before anything is changed.
// Integers must be integers; doubles accept either number kind.
std::int64_t int_field(const json::Object& p, std::string_view key, std::int64_t fallback);
double double_field(const json::Object& p, std::string_view key, double fallback);
std::string text_field(const json::Object& p, std::string_view key, std::string_view fallback = {});
bool bool_field(const json::Object& p, std::string_view key, bool fallback);
// nullptr when absent.
const json::Object* object_field(const json::Object& p, std::string_view key);
const json::Array* array_field(const json::Object& p, std::string_view key);

// Builders named after their type; `sender` (or `node_id`) goes into
// sender_id. Each stamps the clock's time and a fresh nonce.
NetworkMessage make_hello(const std::string& node_id, std::int64_t chain_id, std::int64_t height,
                          const std::string& best_hash, std::int64_t protocol_version = 1,
                          std::int64_t listen_port = 0,
                          const utils::Clock& clock = utils::system_clock());
NetworkMessage make_hello_ack(const std::string& node_id, std::int64_t height,
                              const std::string& best_hash,
                              const utils::Clock& clock = utils::system_clock());
NetworkMessage make_disconnect(const std::string& sender, const std::string& reason = {},
                               const utils::Clock& clock = utils::system_clock());
NetworkMessage make_new_block(const std::string& sender, json::Value block,
                              const utils::Clock& clock = utils::system_clock());
NetworkMessage make_get_blocks(const std::string& sender, std::int64_t start_height,
                               std::int64_t count,
                               const utils::Clock& clock = utils::system_clock());
NetworkMessage make_blocks(const std::string& sender, json::Array blocks,
                           const utils::Clock& clock = utils::system_clock());
NetworkMessage make_new_block_hash(const std::string& sender, const std::string& block_hash,
                                   std::int64_t height,
                                   const utils::Clock& clock = utils::system_clock());
NetworkMessage make_new_tx(const std::string& sender, json::Value transaction,
                           const utils::Clock& clock = utils::system_clock());
NetworkMessage make_status(const std::string& sender, std::int64_t height,
                           const std::string& best_hash,
                           const utils::Clock& clock = utils::system_clock());
NetworkMessage make_get_headers(const std::string& sender, std::int64_t start_height,
                                std::int64_t count,
                                const utils::Clock& clock = utils::system_clock());
NetworkMessage make_headers(const std::string& sender, json::Array headers,
                            const utils::Clock& clock = utils::system_clock());
NetworkMessage make_sync_request(const std::string& sender, std::int64_t start_height,
                                 std::int64_t end_height,
                                 const utils::Clock& clock = utils::system_clock());
NetworkMessage make_sync_response(const std::string& sender, json::Array blocks,
                                  bool has_more = false,
                                  const utils::Clock& clock = utils::system_clock());
NetworkMessage make_request_status(const std::string& sender,
                                   const utils::Clock& clock = utils::system_clock());
NetworkMessage make_attestation(const std::string& sender, const std::string& block_hash,
                                std::int64_t height, const std::string& validator_id,
                                const std::string& signature,
                                const utils::Clock& clock = utils::system_clock());
NetworkMessage make_proposal(const std::string& sender, json::Value block, std::int64_t slot,
                             std::int64_t epoch, const utils::Clock& clock = utils::system_clock());
NetworkMessage make_ai_score_gossip(const std::string& sender, const std::string& tx_hash,
                                    double score, std::int64_t model_version,
                                    const utils::Clock& clock = utils::system_clock());
NetworkMessage make_get_peers(const std::string& sender,
                              const utils::Clock& clock = utils::system_clock());
NetworkMessage make_peers(const std::string& sender, json::Array urls,
                          const utils::Clock& clock = utils::system_clock());
NetworkMessage make_ping(const std::string& sender,
                         const utils::Clock& clock = utils::system_clock());
NetworkMessage make_pong(const std::string& sender, double ping_time,
                         const utils::Clock& clock = utils::system_clock());
NetworkMessage make_compact_block(const std::string& sender, json::Value compact_block,
                                  const utils::Clock& clock = utils::system_clock());
NetworkMessage make_get_block_txs(const std::string& sender, const std::string& block_hash,
                                  json::Array tx_hashes,
                                  const utils::Clock& clock = utils::system_clock());

}  // namespace tessaron::net
