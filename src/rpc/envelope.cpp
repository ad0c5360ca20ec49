/*
 * Turns JSON objects into request records and reply records into JSON objects. The readers start
 * from a record's defaults and overwrite only what they find, so a missing member never fails. The
 * writers fix the key order by the order of their set calls or initializer entries, which need not
 * be the order of the fields. An answer is built by success or failure, which fill one side of a
 * JSONRPCResponse, and then written by to_dict. The record writers check no field: amounts and
 * hashes held as text go out exactly as stored.
 */
#include "rpc/envelope.h"

namespace tessaron::rpc {
namespace {

// An absent value becomes an explicit null, so the key stays in the reply, for example "to": null,
// rather than being left out.
json::Value optional_text(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

json::Array texts(const std::vector<std::string>& v) {
  json::Array a;
  a.reserve(v.size());
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// Absence and null differ here: a missing key gives nullopt, while an explicit null is a found
// member and gives the text "null". A number such as 21000 gives "21000".
std::optional<std::string> member_text(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v == nullptr) return std::nullopt;
  return text_of(*v);
}

}  // namespace

// The string branch is needed because to_json_compact would write a string in its JSON form, with
// quotes: the name eth_call must not become "eth_call" with the quotes as part of it.
std::string text_of(const json::Value& v) {
  return v.is_string() ? v.as_string() : json::to_json_compact(v);
}

json::Value JSONRPCError::to_dict() const {
  json::Object o{{"code", code}, {"message", message}};
  if (data) o.set("data", *data);
  return o;
}

// Each member is copied out of the object, so the request stays valid after the parsed document is
// gone. "params" is taken in whatever shape it was sent; checking it is left to the method that
// runs.
JSONRPCRequest JSONRPCRequest::from_dict(const json::Object& o) {
  JSONRPCRequest r;
  if (const json::Value* m = o.find("method")) r.method = text_of(*m);
  if (const json::Value* p = o.find("params")) r.params = *p;
  if (const json::Value* id = o.find("id")) r.id = *id;
  if (const json::Value* v = o.find("jsonrpc")) r.jsonrpc = text_of(*v);
  return r;
}

JSONRPCResponse JSONRPCResponse::success(json::Value id, json::Value result) {
  JSONRPCResponse r;
  r.id = std::move(id);
  r.result = std::move(result);
  return r;
}

// The result stays null and is not written, because to_dict looks at error first. The id is a
// parameter so that a caller with no usable request can pass null.
JSONRPCResponse JSONRPCResponse::failure(json::Value id, int code, std::string message) {
  JSONRPCResponse r;
  r.id = std::move(id);
  r.error = JSONRPCError{code, std::move(message), std::nullopt};
  return r;
}

// The copy is a temporary, so the call picks the && overload below; calling to_dict on *this
// directly would select this overload again and recurse without end.
json::Value JSONRPCResponse::to_dict() const& { return JSONRPCResponse(*this).to_dict(); }

// Leaves the response with moved-from members, so it must not be read or written again afterwards.
// Callers reach it by calling to_dict on a temporary.
json::Value JSONRPCResponse::to_dict() && {
  json::Object o;
  o.reserve(3);
  o.set("jsonrpc", std::move(jsonrpc));
  o.set("id", std::move(id));
  // The error wins: if both sides were set, the result would be dropped, so that a reply never
  // carries "error" and "result" together.
  if (error) {
    o.set("error", error->to_dict());
  } else {
    o.set("result", std::move(result));
  }
  return o;
}

// Only "transactions" and "uncles" are arrays; the other members, "number" and "timestamp"
// included, are texts and must already be in the form the client expects.
json::Value EthBlock::to_dict() const {
  return json::Object{{"number", number},
                      {"hash", hash},
                      {"parentHash", parentHash},
                      {"timestamp", timestamp},
                      {"miner", miner},
                      {"gasLimit", gasLimit},
                      {"gasUsed", gasUsed},
                      {"transactions", transactions},
                      {"difficulty", difficulty},
                      {"totalDifficulty", totalDifficulty},
                      {"size", size},
                      {"nonce", nonce},
                      {"sha3Uncles", sha3Uncles},
                      {"logsBloom", logsBloom},
                      {"transactionsRoot", transactionsRoot},
                      {"stateRoot", stateRoot},
                      {"receiptsRoot", receiptsRoot},
                      {"uncles", texts(uncles)},
                      {"extraData", extraData},
                      {"mixHash", mixHash},
                      {"baseFeePerGas", baseFeePerGas}};
}

json::Value EthTransaction::to_dict() const {
  return json::Object{{"hash", hash},
                      {"nonce", nonce},
                      {"blockHash", blockHash},
                      {"blockNumber", blockNumber},
                      {"transactionIndex", transactionIndex},
                      {"to", optional_text(to)},
                      {"value", value},
                      {"gas", gas},
                      {"gasPrice", gasPrice},
                      {"input", input},
                      {"v", v},
                      {"r", r},
                      {"s", s},
                      {"type", type},
                      {"from", from}};
}

json::Value EthTransactionReceipt::to_dict() const {
  return json::Object{{"transactionHash", transactionHash},
                      {"transactionIndex", transactionIndex},
                      {"blockHash", blockHash},
                      {"blockNumber", blockNumber},
                      {"to", optional_text(to)},
                      {"cumulativeGasUsed", cumulativeGasUsed},
                      {"gasUsed", gasUsed},
                      {"contractAddress", optional_text(contractAddress)},
                      {"logs", logs},
                      {"logsBloom", logsBloom},
                      {"status", status},
                      {"type", type},
                      {"effectiveGasPrice", effectiveGasPrice},
                      {"from", from}};
}

// "removed" is written as a JSON boolean, while the indexes and the block number are texts like
// those of the other records.
json::Value EthLog::to_dict() const {
  return json::Object{{"address", address},
                      {"topics", texts(topics)},
                      {"data", data},
                      {"blockNumber", blockNumber},
                      {"transactionHash", transactionHash},
                      {"transactionIndex", transactionIndex},
                      {"blockHash", blockHash},
                      {"logIndex", logIndex},
                      {"removed", removed}};
}

CallParams CallParams::from_dict(const json::Object& o) {
  CallParams p;
  p.from = member_text(o, "from");
  p.to = member_text(o, "to");
  p.gas = member_text(o, "gas");
  p.gasPrice = member_text(o, "gasPrice");
  p.value = member_text(o, "value");
  p.data = member_text(o, "data");
  return p;
}

FilterParams FilterParams::from_dict(const json::Object& o) {
  FilterParams p;
  // A missing bound keeps its default "latest". A numeric bound is taken as its JSON text, so 16
  // becomes "16" and is not turned into hex.
  if (auto s = member_text(o, "fromBlock")) p.fromBlock = *s;
  if (auto s = member_text(o, "toBlock")) p.toBlock = *s;
  p.address = member_text(o, "address");
  if (const json::Value* t = o.find("topics")) {
    // Anything but an array leaves topics absent, as if the key had not been sent. The elements
    // are copied unchecked, so code that reads them has to handle their types.
    if (t->is_array()) p.topics = t->as_array();
  }
  return p;
}

json::Value TessaronAIScore::to_dict() const {
  // The pairs become one object keyed by component name, filled in the order of the vector.
  json::Object parts;
  for (const auto& [name, value] : components) parts.set(name, value);
  return json::Object{{"tx_hash", tx_hash},
                      {"score", score},
                      {"status", status},
                      {"model_version", model_version},
                      {"components", std::move(parts)},
                      {"explanation", explanation}};
}

json::Value TessaronNodeInfo::to_dict() const {
  return json::Object{{"node_id", node_id},           {"address", address},
                      {"chain_height", chain_height}, {"peers", peers},
                      {"mempool", mempool},           {"validator", validator},
                      {"ai_enabled", ai_enabled},     {"ai_model_version", ai_model_version},
                      {"nvn_count", nvn_count}};
}

json::Value TessaronValidatorInfo::to_dict() const {
  return json::Object{{"address", address},
                      {"stake", stake},
                      {"delegated", delegated},
                      {"is_active", is_active},
                      {"blocks_produced", blocks_produced},
                      {"ai_accuracy", ai_accuracy}};
}

}  // namespace tessaron::rpc
