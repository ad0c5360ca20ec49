#pragma once

// Reading the statistics a report prints, by key: a section or key that a
// component does not give (not built yet, or a newer one) reads as what a
// fresh component prints, so the reports change nothing when it joins.

#include <memory>
#include <string>
#include <string_view>

#include "utils/json.h"

namespace tessaron::chain {
class Blockchain;
}

namespace tessaron::cli {

struct Args;
struct Context;

// The object under `key` of `stats`; an empty object when absent or not an
// object.
const utils::json::Object& section(const utils::json::Value& stats, std::string_view key);

// A member as people read it: integers in full, doubles with `decimals`
// places (shortest form when negative), "True"/"False", texts made visible,
// `missing` when absent or null.
std::string text_of(const utils::json::Object& o, std::string_view key,
                    const std::string& missing = "0", int decimals = -1);
// An integer member as coins ("24 TQX"); absent: 0.
std::string coins_of(const utils::json::Object& o, std::string_view key);
// "0x" + the first 12 characters + "...", the text itself when it has 12
// or fewer.
std::string short_address(const std::string& hex);
// O7_GENERAL -> "O7 General".
std::string display_name(std::string_view rank);

// The chain object built offline on the database, read-only, its head and
// kept statistics loaded; the registries a node keeps in memory are fresh.
// A missing file prints the two-line error and ends the program with 1.
std::unique_ptr<chain::Blockchain> load_inspection(Context& ctx, const Args& a);

}  // namespace tessaron::cli
