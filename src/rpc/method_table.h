#pragma once

// What the JSON-RPC transport needs of the method table: a name lookup and a
// call. The table itself (chain, mempool and registry methods) lives above
// this library and is handed to the server.

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utils/json.h"

namespace tessaron::rpc {

// Thrown by handle for a name the table does not hold; the server answers
// -32601 "Method not found: <name>".
class MethodNotFound : public std::runtime_error {
 public:
  explicit MethodNotFound(std::string_view name)
      : std::runtime_error("Method not found: " + std::string(name)) {}
};

class MethodTable {
 public:
  virtual ~MethodTable() = default;
  virtual bool has(std::string_view name) const = 0;
  // Runs the method on its positional parameters. Any exception other than
  // MethodNotFound is the method's failure: it is logged and the client gets
  // -32603 "Internal error" (its text never reaches the client).
  virtual utils::json::Value handle(std::string_view name, const utils::json::Array& params) = 0;
};

// A table of plain functions, for tests and small tables.
class FunctionTable final : public MethodTable {
 public:
  using Handler = std::function<utils::json::Value(const utils::json::Array& params)>;

  void add(std::string name, Handler handler) { handlers_[std::move(name)] = std::move(handler); }
  bool has(std::string_view name) const override { return handlers_.find(name) != handlers_.end(); }
  utils::json::Value handle(std::string_view name, const utils::json::Array& params) override {
    auto it = handlers_.find(name);
    if (it == handlers_.end()) throw MethodNotFound(name);
    return it->second(params);
  }

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace tessaron::rpc
