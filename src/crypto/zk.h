#pragma once

// The commitment scheme under its second names (ZKProof, ZKProver, ZKVerifier,
// ZKManager); everything is declared in commitments.h.
#include "crypto/commitments.h"
