#pragma once

// Unicode text helpers shared by the wallet parts that take names and phrases
// typed by people.

#include <string>
#include <string_view>
#include <vector>

namespace tessaron::wallet {

// Removes leading and trailing Unicode white space (the White_Space property).
// Bytes that are not valid UTF-8 count as non-space.
std::string_view trim_unicode(std::string_view s);

// Splits on runs of Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_unicode_whitespace(std::string_view s);

// Number of code points (a byte that is not valid UTF-8 counts as one).
std::size_t utf8_length(std::string_view s);

// Full Unicode lower-case mapping (context-sensitive, not locale-tailored),
// e.g. "İ" -> "i̇" and a final capital sigma -> "ς". Throws
// std::invalid_argument for text that is not valid UTF-8.
std::string to_lower_unicode(std::string_view s);

// An address as people type it, kept: lower-cased, with one "0x" in front
// when it lacks it; not trimmed, not validated.
std::string address_text_of(std::string_view s);

}  // namespace tessaron::wallet
