// The sorted compact JSON text and the log-text forms.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "utils/json.h"
#include "utils/repr.h"

namespace tessaron::utils {
namespace {

// Keys are sorted at every level, not just the outer one, so the literals below are out of order
// on purpose. Doubles keep a mark of their type: 1.0 stays 1.0 and 1e16 becomes 1e+16.
TEST(SortedCompactJson, CanonicalFormsWithoutSpaces) {
  using json::Array;
  using json::Object;
  const json::Value v = Object{{"b", 1},
                               {"a", "x"},
                               {"c", Array{1.0, 1e-05, 1e16, nullptr}},
                               {"d", Object{{"z", true}, {"y", "\xc3\xa9\"\\"}}}};
  EXPECT_EQ(json::to_json_sorted_compact(v),
            R"({"a":"x","b":1,"c":[1.0,1e-05,1e+16,null],"d":{"y":"\u00e9\"\\","z":true}})");
  EXPECT_EQ(json::to_json_sorted_compact(Object{}), "{}");
  EXPECT_EQ(json::to_json_sorted_compact(json::Value(BigInt("123456789012345678901234567890"))),
            "123456789012345678901234567890");
  // The compact form has no text for bytes and refuses them, even nested in an array.
  EXPECT_THROW(json::to_json_sorted_compact(Object{{"k", Array{Bytes{1}}}}), std::invalid_argument);
  // The spaced canonical bytes still write bytes as hex.
  EXPECT_EQ(json::to_json(Object{{"k", Bytes{0xab}}, {"a", 1}}), R"({"a": 1, "k": "ab"})");
}

TEST(Repr, LogTextForms) {
  using json::Object;
  EXPECT_EQ(repr_list({"a", "b"}), "['a', 'b']");
  EXPECT_EQ(repr_list({}), "[]");
  EXPECT_EQ(repr_str("it's"), "\"it's\"");
  // Single quotes are the normal choice; double quotes are used when the text holds only single
  // ones. With both kinds present, single quotes enclose it and the inner one is escaped.
  EXPECT_EQ(repr_str("say \"hi\" it's"), "'say \"hi\" it\\'s'");
  EXPECT_EQ(repr_str("a\nb\\\x01"), "'a\\nb\\\\\\x01'");
  // Unlike the sorted JSON, this form keeps the keys in the order given.
  EXPECT_EQ(repr(json::Value(Object{{"cpu", 0.95},
                                    {"n", 3},
                                    {"ok", false},
                                    {"none", nullptr},
                                    {"l", json::Array{1.0, "x"}},
                                    {"inf", INFINITY}})),
            "{'cpu': 0.95, 'n': 3, 'ok': False, 'none': None, 'l': [1.0, 'x'], 'inf': inf}");
}

}  // namespace
}  // namespace tessaron::utils
