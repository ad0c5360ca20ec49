#pragma once

// One peer link as the peer table sees it: a queue of outgoing text frames
// and a way to end it. The WebSocket stream behind it (plain or TLS) is the
// connection code's matter.

#include <cstddef>
#include <memory>
#include <string>

namespace tessaron::net {

using SharedText = std::shared_ptr<const std::string>;

class Link {
 public:
  virtual ~Link() = default;
  // Queues one text frame; false when the link is closed, its queue is full
  // or its current write has been stuck past the write time-out.
  virtual bool send(SharedText text) = 0;
  // Ends the link at once; queued frames are dropped.
  virtual void close() = 0;
  // Ends the link once the frames queued so far are written (bounded by the
  // write time-out).
  virtual void close_after_flush() = 0;
  virtual bool is_open() const = 0;
  // Distinct for every link of the process.
  virtual std::uint64_t id() const = 0;
};

}  // namespace tessaron::net
