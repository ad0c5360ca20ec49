#pragma once

// Transport-free forms of an HTTP request and reply, so request processing is
// pure and testable without sockets.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaron::rpc {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}
  explicit Headers(std::vector<std::pair<std::string, std::string>> fields)
      : fields_(std::move(fields)) {}

  void add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }
  // The first field of that name, or nothing.
  const std::string* find(std::string_view name) const;
  // The first field's value, or "" when there is none.
  std::string_view get(std::string_view name) const {
    const std::string* v = find(name);
    return v ? std::string_view(*v) : std::string_view();
  }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool iequals(std::string_view a, std::string_view b);

struct HttpRequest {
  std::string method;  // "POST", "GET", ...
  std::string target;  // path with an optional query
  Headers headers;
  std::string body;
  std::string client;  // peer address, or "unknown"
};

struct HttpResponse {
  int status = 200;
  std::string content_type;  // empty: no Content-Type
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;  // end the connection after this reply
};

}  // namespace tessaron::rpc
