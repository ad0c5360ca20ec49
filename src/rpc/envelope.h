#pragma once

// The JSON-RPC 2.0 envelope the server reads and writes, its error codes, and
// the records of Ethereum-style and node-information replies. Object forms
// keep their keys in declaration order; replies are written compact.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/network.h"
#include "utils/json.h"

namespace tessaron::rpc {

namespace json = utils::json;

inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;  // declared only: no reply uses it
inline constexpr int INTERNAL_ERROR = -32603;
inline constexpr int ACCESS_DENIED_CODE = static_cast<int>(protocol::RPC_ACCESS_DENIED_CODE);
// The limiter's refusals; the protocol gives this code no name.
inline constexpr int RATE_LIMIT_CODE = -32099;

inline constexpr int MAX_BATCH = 20;

// The text of a value used as a name or key: a string as it is, anything else
// as its compact JSON.
std::string text_of(const json::Value& v);

struct JSONRPCError {
  int code = INTERNAL_ERROR;
  std::string message{};
  std::optional<json::Value> data{};

  // {"code", "message"} and "data" only when set.
  json::Value to_dict() const;
};

struct JSONRPCRequest {
  std::string method{};
  json::Value params = json::Array{};
  json::Value id = 1;
  std::string jsonrpc = "2.0";

  // Never fails on an object: "method" "" when missing (a non-text name is
  // taken as its JSON text), "params" [] when missing, "id" 1 when missing (an
  // explicit null stays null), "jsonrpc" "2.0" when missing (not checked).
  static JSONRPCRequest from_dict(const json::Object& o);
};

struct JSONRPCResponse {
  json::Value result{};
  std::optional<JSONRPCError> error{};
  json::Value id = 1;
  std::string jsonrpc = "2.0";

  static JSONRPCResponse success(json::Value id, json::Value result);
  static JSONRPCResponse failure(json::Value id, int code, std::string message);

  // "jsonrpc", "id", then "error" when set, otherwise "result" (also null).
  json::Value to_dict() const&;
  // The same, the result moved rather than copied (a block's is large).
  json::Value to_dict() &&;
};

struct EthBlock {
  std::string number{};
  std::string hash{};
  std::string parentHash{};
  std::string timestamp{};
  std::string miner{};
  std::string gasLimit{};
  std::string gasUsed{};
  json::Array transactions{};
  std::string difficulty = "0x0";
  std::string totalDifficulty = "0x0";
  std::string size = "0x0";
  std::string nonce = "0x" + std::string(16, '0');
  std::string sha3Uncles = "0x" + std::string(64, '0');
  std::string logsBloom = "0x" + std::string(512, '0');
  std::string transactionsRoot = "0x" + std::string(64, '0');
  std::string stateRoot = "0x" + std::string(64, '0');
  std::string receiptsRoot = "0x" + std::string(64, '0');
  std::vector<std::string> uncles{};
  std::string extraData = "0x";
  std::string mixHash = "0x" + std::string(64, '0');
  std::string baseFeePerGas = "0x0";

  json::Value to_dict() const;
};

struct EthTransaction {
  std::string hash{};
  std::string nonce{};
  std::string blockHash{};
  std::string blockNumber{};
  std::string transactionIndex{};
  std::string from{};  // written last, after "type"
  std::optional<std::string> to{};
  std::string value{};
  std::string gas{};
  std::string gasPrice{};
  std::string input = "0x";
  std::string v = "0x0";
  std::string r = "0x0";
  std::string s = "0x0";
  std::string type = "0x0";

  json::Value to_dict() const;
};

struct EthTransactionReceipt {
  std::string transactionHash{};
  std::string transactionIndex{};
  std::string blockHash{};
  std::string blockNumber{};
  std::string from{};  // written last
  std::optional<std::string> to{};
  std::string cumulativeGasUsed{};
  std::string gasUsed{};
  std::optional<std::string> contractAddress{};
  json::Array logs{};
  std::string logsBloom = "0x" + std::string(512, '0');
  std::string status = "0x1";
  std::string type = "0x0";
  std::string effectiveGasPrice = "0x1";

  json::Value to_dict() const;
};

struct EthLog {
  std::string address{};
  std::vector<std::string> topics{};
  std::string data = "0x";
  std::string blockNumber = "0x0";
  std::string transactionHash = "0x" + std::string(64, '0');
  std::string transactionIndex = "0x0";
  std::string blockHash = "0x" + std::string(64, '0');
  std::string logIndex = "0x0";
  bool removed = false;

  json::Value to_dict() const;
};

// Members missing from the object stay absent; a member that is not text is
// taken as its JSON text.
struct CallParams {
  std::optional<std::string> from{};
  std::optional<std::string> to{};
  std::optional<std::string> gas{};
  std::optional<std::string> gasPrice{};
  std::optional<std::string> value{};
  std::optional<std::string> data{};

  static CallParams from_dict(const json::Object& o);
};

struct FilterParams {
  std::string fromBlock = "latest";
  std::string toBlock = "latest";
  std::optional<std::string> address{};
  std::optional<json::Array> topics{};  // texts or nulls

  static FilterParams from_dict(const json::Object& o);
};

struct TessaronAIScore {
  std::string tx_hash{};
  double score = 0.0;
  std::string status{};
  std::int64_t model_version = 0;
  std::vector<std::pair<std::string, double>> components{};
  std::string explanation{};

  json::Value to_dict() const;
};

struct TessaronNodeInfo {
  std::string node_id{};
  std::string address{};
  std::int64_t chain_height = 0;
  std::int64_t peers = 0;
  std::int64_t mempool = 0;
  bool validator = false;
  bool ai_enabled = false;
  std::int64_t ai_model_version = 1;
  std::int64_t nvn_count = 0;

  json::Value to_dict() const;
};

struct TessaronValidatorInfo {
  std::string address{};
  std::string stake{};
  std::string delegated{};
  bool is_active = false;
  std::int64_t blocks_produced = 0;
  double ai_accuracy = 1.0;

  json::Value to_dict() const;
};

}  // namespace tessaron::rpc
