#pragma once

#include <cstddef>
#include <string>

#include "utils/bytes.h"

namespace tessaron::utils {

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 to 4), or 0
// when none does. Overlong forms, surrogates and code points above U+10FFFF
// are not well formed. When 0 is returned, *bad (if given) receives the length
// of the maximal ill-formed subsequence there (at least 1), the unit that a
// decoder replaces by one U+FFFD.
std::size_t utf8_sequence_length(ByteView s, std::size_t i, std::size_t* bad = nullptr);

bool is_valid_utf8(ByteView s);

// Decodes with every maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_replace_invalid(ByteView s);

}  // namespace tessaron::utils
