#pragma once
// "Now" for the AI defences whose decisions reach admission and packing: the timestamp of the
// chain's head block, never a local clock. A node catching up would otherwise see hundreds of
// blocks' reports as one burst and block addresses that live nodes leave free.

#include <cmath>

#include "protocol/genesis.h"

namespace tessaron::ai {

// Set by the chain to the header timestamp of each block it imports, before the block's hooks
// run; the genesis time until then. The chain object owns it and must keep it alive as long as
// every component that reads it. Read and written on the node's event loop only.
class ChainTime {
 public:
  double now() const { return now_; }
  // A non-finite time is ignored: block validation refuses such headers, and the defences'
  // expiry indexes need ordered times.
  void set(double head_timestamp) {
    if (std::isfinite(head_timestamp)) now_ = head_timestamp;
  }

 private:
  double now_ = protocol::GENESIS_TIMESTAMP;
};

}  // namespace tessaron::ai
