#pragma once
// Decimal rounding of doubles as the AI layer reports them; the rule lives in utils.

#include "utils/numeric.h"

namespace tessaron::ai {

using utils::format_fixed;
using utils::round_half_even;

}  // namespace tessaron::ai
