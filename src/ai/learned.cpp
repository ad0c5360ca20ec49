/*
 * Hands out one shared package without networks, built on first use.
 */
#include "ai/learned.h"

namespace tessaron::ai {

const LearnedNetworks& absent_networks() {
  static const LearnedNetworks none;
  return none;
}

const LearnedNetworks& default_networks() { return absent_networks(); }

}  // namespace tessaron::ai
