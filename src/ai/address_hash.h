#pragma once
// The keyed address hash lives with the address type.

#include "crypto/address_hash.h"

namespace tessaron::ai {

using crypto::KeyedAddressHash;
using crypto::KeyedDigestHash;

}  // namespace tessaron::ai
