#pragma once

// What the JSON-RPC transport needs of the method table: a name lookup and a
// call. The table itself (chain, mempool and registry methods) lives above
// this library and is handed to the server.

#include <exception>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utils/json.h"

namespace tessaron::rpc {

// Thrown by handle for a name the table does not hold ("Method <name> not
// found"); the server answers -32601 "Method not found: <name>".
class MethodNotFound : public std::runtime_error {
 public:
  explicit MethodNotFound(std::string_view name)
      : std::runtime_error("Method " + std::string(name) + " not found") {}
};

class MethodTable {
 public:
  virtual ~MethodTable() = default;
  virtual bool has(std::string_view name) const = 0;
  // Runs the method on the request's "params" as sent (methods read them by
  // position). Any exception other than MethodNotFound is the method's
  // failure: it is logged and the client gets -32603 "Internal error" (its
  // text never reaches the client).
  virtual utils::json::Value handle(std::string_view name, const utils::json::Value& params) = 0;

  // Called exactly once, from any thread, with the method's error or result.
  using Done = std::function<void(std::exception_ptr error, utils::json::Value result)>;
  // True for a method whose work runs on threads of the table's own: the
  // server starts it with handle_deferred and serves other requests until
  // it is done. handle still runs it to its end.
  virtual bool deferred(std::string_view name) const {
    (void)name;
    return false;
  }
  // Starts the method; `done` may run before this returns. Throws
  // MethodNotFound like handle.
  virtual void handle_deferred(std::string_view name, const utils::json::Value& params, Done done) {
    utils::json::Value result = handle(name, params);
    done(nullptr, std::move(result));
  }
};

// A table of plain functions, for tests and small tables.
class FunctionTable final : public MethodTable {
 public:
  using Handler = std::function<utils::json::Value(const utils::json::Array& params)>;

  void add(std::string name, Handler handler) { handlers_[std::move(name)] = std::move(handler); }
  bool has(std::string_view name) const override { return handlers_.find(name) != handlers_.end(); }
  utils::json::Value handle(std::string_view name, const utils::json::Value& params) override {
    auto it = handlers_.find(name);
    if (it == handlers_.end()) throw MethodNotFound(name);
    if (params.is_array()) return it->second(params.as_array());
    if (params.is_null()) return it->second(utils::json::Array{});
    throw std::invalid_argument("params must be an array");
  }

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace tessaron::rpc
