/*
 * Checks that a Reader returns typed members of a JSON object, and that each bad member ends up as
 * a Refusal handed to the Style. RecordingStyle throws the refusal's contents as a Refused,
 * refusal() catches it, and the tests then compare fault, key, wanted kind and offending value.
 * Most cases read one shared constant document. The last test runs fixed_member and Reader::hex on
 * the same members and expects matching refusals.
 */
#include "utils/record.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/fixed_bytes.h"
#include "utils/record_fixed.h"

namespace tessaron::utils::record {
namespace {

namespace json = utils::json;

// Throws what the reader handed over, so a test sees the refusal itself.
struct Refused {
  Fault fault;
  // Owned strings, because the exception is examined after the read that raised it has unwound.
  std::string record, key;
  // The missing-member case expects Kind::Null here, since no value was there to have the wrong
  // kind.
  json::Kind wanted;
  std::string got;  // canonical text of the value, "-" when none
  // expected carries the wording set through expecting(); digits carries the hex text that was
  // judged.
  std::string expected, digits;
};

class RecordingStyle final : public Style {
 public:
  // Declared as not returning, so leaving by an exception is part of the contract: a reader has no
  // value to carry on with after a refusal.
  [[noreturn]] void refuse(const Refusal& r) const override {
    throw Refused{r.fault,
                  std::string(r.record),
                  std::string(r.key),
                  r.wanted,
                  r.value != nullptr ? json::to_json(*r.value) : "-",
                  std::string(r.expected),
                  std::string(r.hex_digits)};
  }
};
const RecordingStyle kStyle;

// Runs the read and hands back what was refused, or nullopt if it finished normally. Exceptions of
// other types pass through and fail the test.
std::optional<Refused> refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const Refused& r) {
    return r;
  }
  return std::nullopt;
}

// The pieces join so that "huge" is a 1 followed by 309 zeros, 10^309, above the largest double of
// about 1.8 * 10^308. "big" is 10^20, which exceeds int64 but fits a BigInt.
const json::Value kDoc = json::from_json(
    R"({"i": 7, "big": 100000000000000000000, "d": 2.5, "b": true, "s": "x", "hex": "0aFF",
        "px": "0x0a", "huge": 1)" +
    std::string(309, '0') + R"(, "list": ["a", "b"], "mixed": ["a", 1], "nul": null})");

TEST(RecordReader, ReadsMembersOfEachKind) {
  const Reader r(kDoc, "Rec", kStyle);
  EXPECT_EQ(r.int64("i"), 7);
  EXPECT_EQ(r.int64_or("absent", -3), -3);
  EXPECT_EQ(r.bigint("big"), BigInt("100000000000000000000"));
  // An integer member is accepted where a number is wanted and comes back as a double.
  EXPECT_EQ(r.number("i"), 7.0);
  EXPECT_EQ(r.number_or("d", 0), 2.5);
  // The arguments after the key are the fallback and then the lower and upper bounds, so 2.5 is
  // accepted within 0 to 3.
  EXPECT_EQ(r.number_in_or("d", 0, 0, 3), 2.5);
  EXPECT_TRUE(r.boolean_or("b", false));
  EXPECT_EQ(r.text("s"), "x");
  EXPECT_EQ(r.text_or("absent", "dflt"), "dflt");
  EXPECT_EQ(r.text_list_or("list", {}), (std::vector<std::string>{"a", "b"}));
  // Upper and lower case digits may be mixed in one string.
  EXPECT_EQ(r.hex("hex"), (Bytes{0x0a, 0xff}));
  // The options allow a "0x" prefix and demand exactly one byte once it is removed.
  EXPECT_EQ(r.hex("px", {HexPrefix::kOptional, 1}), Bytes{0x0a});
  EXPECT_EQ(r.hex_or_empty("absent"), Bytes{});
  // A member holding null counts as present, so it is not replaced by a fallback; the refusal
  // table has text_or failing on this same key.
  EXPECT_TRUE(r.has("nul"));
  EXPECT_EQ(r.find("absent"), nullptr);

  // A value built in code may hold bytes directly.
  json::Object o;
  o.set("h", json::Value(Bytes{1, 2}));
  // The temporary document lives until the end of the full expression, so hex() must be called
  // within it.
  EXPECT_EQ(Reader(json::Value(std::move(o)), "Rec", kStyle).hex("h"), (Bytes{1, 2}));
  // No members at all: everything reads as its fallback.
  EXPECT_EQ(Reader(nullptr, "Rec", kStyle).int64_or("i", 4), 4);
}

TEST(RecordReader, EveryRefusalGoesToTheStyle) {
  const Reader r(kDoc, "Rec", kStyle);
  // Gives a reader over the same document whose refusals carry this wording in expected.
  const Reader worded = r.expecting("a small integer");
  // The lambdas hold r and worded by reference and run later in the loop, so both readers must
  // stay in scope until it ends.
  const struct {
    const char* name;
    std::function<void()> read;
    Fault fault;
    const char* key;
    json::Kind wanted;
    const char* got;
  } cases[] = {
      {"missing", [&] { r.int64("absent"); }, Fault::kMissing, "absent", json::Kind::Null, "-"},
      {"double as integer", [&] { r.int64("d"); }, Fault::kKind, "d", json::Kind::Int, "2.5"},
      {"beyond int64", [&] { r.int64("big"); }, Fault::kRange, "big", json::Kind::Int,
       "100000000000000000000"},
      {"below the range", [&] { worded.int64_or("i", 0, 8, 9); }, Fault::kRange, "i",
       json::Kind::Int, "7"},
      {"text as bigint", [&] { r.bigint("s"); }, Fault::kKind, "s", json::Kind::Int, "\"x\""},
      {"text as number", [&] { r.number("s"); }, Fault::kKind, "s", json::Kind::Double, "\"x\""},
      {"number out of bounds", [&] { r.number_in_or("d", 0, 0, 1); }, Fault::kRange, "d",
       json::Kind::Double, "2.5"},
      {"number as boolean", [&] { r.boolean_or("i", false); }, Fault::kKind, "i", json::Kind::Bool,
       "7"},
      {"null as text", [&] { r.text_or("nul", ""); }, Fault::kKind, "nul", json::Kind::String,
       "null"},
      {"item not text", [&] { r.text_list_or("mixed", {}); }, Fault::kKind, "mixed",
       json::Kind::Array, "1"},
      {"number as hex", [&] { r.hex("i"); }, Fault::kKind, "i", json::Kind::Bytes, "7"},
      {"prefix not allowed", [&] { r.hex("px"); }, Fault::kHex, "px", json::Kind::Bytes,
       "\"0x0a\""},
      {"wrong length",
       [&] {
         // "0aFF" is valid hex but holds two bytes, so a demand for three is a hex fault and not a
         // range fault.
         r.hex("hex", {HexPrefix::kNone, 3});
       },
       Fault::kHex, "hex", json::Kind::Bytes, "\"0aFF\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = refusal(c.read);
    // Stops here when nothing was refused, since the checks below dereference the optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->fault, c.fault);
    EXPECT_EQ(got->record, "Rec");
    EXPECT_EQ(got->key, c.key);
    EXPECT_EQ(got->wanted, c.wanted);
    // For a list the value reported is the offending item, 1 in "mixed", although the wanted kind
    // is still Array.
    EXPECT_EQ(got->got, c.got);
  }
  const auto beyond = refusal([&] { r.number_or("huge", 0); });
  ASSERT_TRUE(beyond.has_value());
  // 10^309 is a proper number that no double can hold, so the fault is the range and not the kind.
  EXPECT_EQ(beyond->fault, Fault::kRange);
  EXPECT_EQ(beyond->wanted, json::Kind::Double);
  EXPECT_EQ(refusal([&] { worded.int64_or("i", 0, 8, 9); })->expected, "a small integer");
  // Where the prefix is not allowed it stays in the reported digits. Where it is optional it is
  // removed first, so the next check sees "0a", one byte instead of two.
  EXPECT_EQ(refusal([&] { r.hex("px"); })->digits, "0x0a");
  EXPECT_EQ(refusal([&] { r.hex("px", {HexPrefix::kOptional, 2}); })->digits, "0a");
  // The refusal comes from constructing the Reader, before any member is asked for.
  const auto not_object = refusal([] { Reader(json::Value(json::Array{}), "Rec", kStyle); });
  ASSERT_TRUE(not_object.has_value());
  EXPECT_EQ(not_object->fault, Fault::kNotObject);
  EXPECT_EQ(not_object->got, "[]");
}

// A fixed-size member reads what Reader::hex reads at that length and refuses
// the rest in the same words; a value built in code must have the length too.
TEST(RecordReader, FixedSizeMembersFollowTheHexRules) {
  using Two = FixedBytes<2, struct TwoTag>;
  json::Object o{{"ok", "0aFF"},
                 {"prefixed", "0x0aff"},
                 {"short", "0a"},
                 {"long", "0a0b0c"},
                 {"not_hex", "0g00"},
                 {"number", 7},
                 {"bytes", json::Value(Bytes{1, 2})},
                 {"bytes_short", json::Value(Bytes{1})}};
  // A named document, because the reader is used throughout the test and must not outlive what it
  // reads.
  const json::Value doc(std::move(o));
  const Reader r(doc, "Rec", kStyle);
  EXPECT_EQ(fixed_member<Two>(r, "ok"), (Bytes{0x0a, 0xff}));
  // The prefix does not count towards the length: four digits remain after "0x", which make two
  // bytes.
  EXPECT_EQ(fixed_member<Two>(r, "prefixed", HexPrefix::kOptional), (Bytes{0x0a, 0xff}));
  EXPECT_EQ(fixed_member<Two>(r, "bytes"), (Bytes{1, 2}));
  // Pairs each key with a prefix rule under which it must fail. "prefixed" was read successfully
  // above with kOptional and is refused here with kNone.
  for (const auto& c :
       std::vector<std::pair<std::string, HexPrefix>>{{"prefixed", HexPrefix::kNone},
                                                      {"short", HexPrefix::kNone},
                                                      {"long", HexPrefix::kOptional},
                                                      {"not_hex", HexPrefix::kNone},
                                                      {"number", HexPrefix::kNone},
                                                      {"absent", HexPrefix::kNone}}) {
    // Named, not bound: clang 14 lambdas cannot capture structured bindings.
    const std::string& key = c.first;
    const HexPrefix prefix = c.second;
    SCOPED_TRACE(key);
    // The same key is read both ways with length 2, so a change to the wording data on one side
    // shows up as a difference below.
    const auto fixed = refusal([&] { fixed_member<Two>(r, key, prefix); });
    const auto hex = refusal([&] { r.hex(key, {prefix, 2}); });
    ASSERT_TRUE(fixed.has_value() && hex.has_value());
    EXPECT_EQ(fixed->fault, hex->fault);
    EXPECT_EQ(fixed->key, hex->key);
    EXPECT_EQ(fixed->wanted, hex->wanted);
    EXPECT_EQ(fixed->got, hex->got);
    EXPECT_EQ(fixed->digits, hex->digits);
  }
  // A value already held as bytes needs no decoding, yet its length is checked and a mismatch is
  // reported as a hex fault.
  const auto short_bytes = refusal([&] { fixed_member<Two>(r, "bytes_short"); });
  ASSERT_TRUE(short_bytes.has_value());
  EXPECT_EQ(short_bytes->fault, Fault::kHex);
}

}  // namespace
}  // namespace tessaron::utils::record
