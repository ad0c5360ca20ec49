#pragma once

// The one request the tool sends to a node: an HTTP POST of a JSON body,
// under one deadline for connect, write and read, reading a bounded reply.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace tessaron::cli {

struct HttpReply {
  // False: no connection, a time-out, a reply too large or not HTTP.
  bool reached = false;
  int status = 0;
  std::string body;
  std::string error;  // why it was not reached
};

class RpcTransport {
 public:
  virtual ~RpcTransport() = default;
  virtual HttpReply post_json(const std::string& url, const std::string& body) = 0;
};

inline constexpr std::chrono::milliseconds kRpcDeadline{5000};
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

// What a node's reply to a submission says.
struct SubmitOutcome {
  enum class Kind { kAccepted, kRefused, kUnreachable };
  Kind kind = Kind::kUnreachable;
  // Refused: the error object as canonical JSON (control characters
  // escaped); unreachable: why.
  std::string detail;
};

// No connection, a time-out or an HTTP status outside 2xx is unreachable; a
// JSON-RPC object with a non-null "error" is refused; any other object is
// accepted. Throws std::runtime_error for a body that is no JSON object.
SubmitOutcome read_submit_reply(const HttpReply& reply);

// HTTP over TCP ("http://host[:port][/path]"); deadline and limit for tests.
std::unique_ptr<RpcTransport> make_http_transport(std::chrono::milliseconds deadline = kRpcDeadline,
                                                  std::size_t max_reply = kMaxReplyBytes);

}  // namespace tessaron::cli
