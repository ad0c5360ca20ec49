/*
 * Checks the precompiled contracts by calling them directly with hand-built byte inputs and
 * comparing output words, gas charges and refusal texts. Inputs are assembled with cat, word and
 * text, so a case reads as the sequence of 32-byte words and raw bytes the precompile will parse.
 * Two kinds of failure are kept apart: a PrecompileError, whose message refusal() turns into a
 * string for exact comparison, and other exceptions, checked with EXPECT_THROW. Each test builds
 * its own inputs, so order does not matter.
 */
#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "crypto/keys.h"
#include "fake_state.h"
#include "vm/errors.h"
#include "vm/precompiles.h"
#include "vm/uint256.h"

namespace tessaron::vm {
namespace {

using testing::hex;

utils::Bytes cat(std::initializer_list<utils::Bytes> parts) {
  utils::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
utils::Bytes word(std::uint64_t v) { return Word(v).to_bytes(); }
utils::Bytes text(std::string_view s) { return utils::to_bytes(s); }

// Runs f and returns the PrecompileError message as a string, copied because the exception object
// dies with the handler. If f returns normally the marker text comes back, which matches no
// expected message, so the comparison fails and shows why. An exception of another type is not
// caught here and fails the test by itself.
template <typename F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const PrecompileError& e) {
    return e.what();
  }
  return "<no refusal>";
}

TEST(Precompiles, AddressesAndHashes) {
  EXPECT_TRUE(is_precompile(PRECOMPILE_SHA512));
  EXPECT_TRUE(is_precompile(PRECOMPILE_BATCH_VERIFY));
  utils::Bytes eight(20, 0);
  eight[19] = 8;
  // The two lookups treat an unknown address differently: is_precompile answers false,
  // get_precompile throws.
  EXPECT_FALSE(is_precompile(eight));
  EXPECT_THROW(get_precompile(eight), std::out_of_range);
  auto list = list_precompiles();
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[3].first, "AI_QUERY");
  EXPECT_EQ(list[3].second, PRECOMPILE_AI_QUERY);

  PrecompileOutput e = precompile_sha512({});
  EXPECT_EQ(e.gas, 60);
  EXPECT_EQ(e.output, crypto::sha512({}));
  // 33 bytes is one past a 32-byte word, so this pins the rounding of the length charge: 84 is 24
  // above the 60 charged for empty input.
  EXPECT_EQ(precompile_sha512(utils::Bytes(33, 1)).gas, 84);
  EXPECT_EQ(precompile_blake2b(utils::Bytes(33, 1)).gas, 56);
  EXPECT_EQ(precompile_blake2b(text("abc")).output, crypto::blake2b_256(text("abc")));
}

TEST(Precompiles, EcverifyAndBatchVerify) {
  crypto::KeyPair kp = crypto::KeyPair::from_seed(utils::Bytes(32, 3));
  utils::Bytes sig_empty = kp.sign({});
  // The input is a 32-byte key, a 64-byte signature and then the message. With an empty message it
  // is exactly 96 bytes, the shortest input accepted.
  EXPECT_EQ(precompile_ecverify(cat({kp.public_key_bytes(), sig_empty})).output, word(1));
  utils::Bytes bad = cat({kp.public_key_bytes(), sig_empty});
  // Byte 40 lies in the signature, which occupies bytes 32 to 95. A wrong signature is an answer
  // of 0, not a refusal; only malformed input is refused.
  bad[40] ^= 1;
  EXPECT_EQ(precompile_ecverify(bad).output, word(0));
  EXPECT_EQ(refusal([&] { precompile_ecverify(utils::Bytes(95, 0)); }),
            "ECVERIFY: input too short (95 bytes, need >= 96)");

  utils::Bytes m1 = text("one"), m2 = text("two");
  // One batch entry: key (32), signature (64), message length as a word (32), message. For "one"
  // that is 32 + 64 + 32 + 3 = 131 bytes, so the next entry's start depends on this entry's length
  // word.
  auto entry = [&](const utils::Bytes& m, const utils::Bytes& sig) {
    return cat({kp.public_key_bytes(), sig, word(m.size()), m});
  };
  utils::Bytes both = cat({word(2), entry(m1, kp.sign(m1)), entry(m2, kp.sign(m2))});
  PrecompileOutput ok = precompile_batch_verify(both);
  EXPECT_EQ(ok.output, word(1));
  EXPECT_EQ(ok.gas, 4000);
  // An empty batch counts as valid, and it still costs 100 gas although the charge per signature
  // (4000 / 2 = 2000) would come to 0.
  PrecompileOutput zero = precompile_batch_verify(word(0));
  EXPECT_EQ(zero.output, word(1));
  EXPECT_EQ(zero.gas, 100);
  // The input holds nothing but the count, so this also shows that the limit is checked before any
  // entry is read.
  EXPECT_EQ(refusal([&] { precompile_batch_verify(word(257)); }),
            "BATCH_VERIFY: too many signatures (257, max 256)");
  EXPECT_EQ(refusal([&] { precompile_batch_verify(utils::Bytes(31, 0)); }),
            "BATCH_VERIFY: input too short (need count)");
  // First entry invalid, second cut short: 0 at 4,000 without a refusal.
  utils::Bytes first_bad = cat({word(2), entry(m1, kp.sign(m2)), utils::Bytes(10, 0)});
  PrecompileOutput fb = precompile_batch_verify(first_bad);
  EXPECT_EQ(fb.output, word(0));
  EXPECT_EQ(fb.gas, 4000);
  // Declares two entries but carries one valid one. The cases below append ever more of the
  // second, so each stops at the next field; the index in the messages counts from 0, hence "sig
  // 1".
  utils::Bytes one = cat({word(2), entry(m1, kp.sign(m1))});
  EXPECT_EQ(refusal([&] { precompile_batch_verify(cat({one, utils::Bytes(5, 0)})); }),
            "BATCH_VERIFY: truncated at sig 1 (pubkey)");
  EXPECT_EQ(refusal([&] {
              precompile_batch_verify(cat({one, kp.public_key_bytes(), utils::Bytes(63, 0)}));
            }),
            "BATCH_VERIFY: truncated at sig 1 (signature)");
  EXPECT_EQ(refusal([&] {
              precompile_batch_verify(cat({one, kp.public_key_bytes(), utils::Bytes(64, 0)}));
            }),
            "BATCH_VERIFY: truncated at sig 1 (msg_len)");
  // The length word promises 5 message bytes and 3 follow.
  EXPECT_EQ(refusal([&] {
              precompile_batch_verify(
                  cat({one, kp.public_key_bytes(), utils::Bytes(64, 0), word(5), text("abc")}));
            }),
            "BATCH_VERIFY: truncated at sig 1 (message)");
  EXPECT_EQ(precompile_gas(PRECOMPILE_BATCH_VERIFY, word(3)), 6000);
  // A count above 256 has no gas price: the estimate is nullopt where the call itself would
  // refuse.
  EXPECT_EQ(precompile_gas(PRECOMPILE_BATCH_VERIFY, word(300)), std::nullopt);
}

TEST(Precompiles, AiQuery) {
  PrecompileOutput only_type = precompile_ai_query(word(0));
  EXPECT_EQ(only_type.gas, 5000);
  EXPECT_EQ(only_type.output, word(0));
  // For query type 0 the data must reach 64 bytes to count; 63 bytes give the same 0 as no data.
  EXPECT_EQ(precompile_ai_query(cat({word(0), utils::Bytes(63, 1)})).output, word(0));
  EXPECT_EQ(precompile_ai_query(word(7)).output, word(5000));
  EXPECT_EQ(precompile_ai_query(cat({word(2), hex("fffff4")})).output, word(1206));
  utils::Bytes tx(64, 9);
  utils::Bytes h = crypto::sha256(tx);
  // With 64 bytes of data the result is the first two SHA-256 bytes, read big-endian, modulo
  // 10001, so it lies between 0 and 10000. A hash starting 0xFF 0xFF would give 65535 % 10001 =
  // 5529.
  EXPECT_EQ(precompile_ai_query(cat({word(0), tx})).output,
            word(static_cast<std::uint64_t>(((h[0] << 8) | h[1]) % 10001)));
  EXPECT_EQ(precompile_ai_query(cat({word(0), tx})).gas, 5020);
  EXPECT_EQ(refusal([&] { precompile_ai_query(utils::Bytes(31, 0)); }),
            "AI_QUERY: input too short (31 bytes, need >= 32)");
}

TEST(Precompiles, Base64) {
  // The inner {0} is a one-byte buffer holding the mode, 0 to encode or 1 to decode; everything
  // after it is the payload.
  PrecompileOutput enc = precompile_base64(cat({{0}, text("abc")}));
  EXPECT_EQ(enc.output, text("YWJj"));
  EXPECT_EQ(enc.gas, 35);
  EXPECT_EQ(precompile_base64(cat({{1}, text("YWJj")})).output, text("abc"));
  EXPECT_EQ(precompile_base64(cat({{0}, text("ab")})).output, text("YWI="));
  EXPECT_EQ(precompile_base64(cat({{1}, text("YQ==")})).output, text("a"));
  EXPECT_EQ(precompile_base64(utils::Bytes{0}).output, utils::Bytes{});
  EXPECT_EQ(refusal([&] { precompile_base64({}); }), "BASE64: empty input");
  EXPECT_EQ(refusal([&] { precompile_base64(cat({{2}, text("x")})); }),
            "BASE64: unknown mode 2 (0=encode, 1=decode)");
  // In turn: missing padding, a space inside, three padding signs, data after padding within a
  // group, a further group after padding, and a line break. Decoding is strict, so none of these
  // is skipped over or repaired.
  for (const char* bad : {"YWJ", "YW J", "Y===", "YQ=a", "YQ==YWJj", "YW\nJ"}) {
    std::string r = refusal([&] { precompile_base64(cat({{1}, text(bad)})); });
    // rfind with position 0 can match only at the start, so this is a prefix test; the detail
    // after the prefix may vary.
    EXPECT_EQ(r.rfind("BASE64: decode error: ", 0), 0u) << bad << " -> " << r;
  }
}

// The name is preceded by its length in bytes as a word; the JSON text has no length and runs to
// the end of the input.
utils::Bytes json_input(std::string_view name, std::string_view json) {
  return cat({word(name.size()), text(name), text(json)});
}

TEST(Precompiles, JsonParseValues) {
  const Word max = Word::max();
  struct Case {
    const char* json;
    Word expected;
  };
  // Strings are left-aligned in the result word: 'h', 'i', then 30 zero bytes.
  utils::Bytes hi(32, 0);
  hi[0] = 'h';
  hi[1] = 'i';
  // Field "a" is read from each document. Negative numbers clamp to 0, fractions are cut off, and
  // values too large clamp to the maximum; the long integer is 2^256, the first that does not fit.
  // Arrays, objects and null give 0, the last of duplicate keys wins, and NaN or -Infinity is
  // tolerated in a field that was not asked for.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"a": -5})", Word(0)},
           {R"({"a": 1.9})", Word(1)},
           {R"({"a": 2e80})", max},
           {R"({"a": true})", Word(1)},
           {R"({"a": false})", Word(0)},
           {R"({"a": "hi"})", Word::from_be32(hi.data())},
           {R"({"a": [1]})", Word(0)},
           {R"({"a": {"b": [1, {"c": null}]}})", Word(0)},
           {R"({"a": null})", Word(0)},
           {R"({"a": 1, "a": 2})", Word(2)},
           {R"({"b": NaN, "a": 3})", Word(3)},
           {R"({"b": -Infinity, "a": 1e2})", Word(100)},
           {R"({"a": 115792089237316195423570985008687907853269984665640564039457584007913129639936})",
            max},
           {R"({"a": 1e-400})", Word(0)},
       }) {
    PrecompileOutput out = precompile_json_parse(json_input("a", c.json));
    EXPECT_EQ(out.output, c.expected.to_bytes()) << c.json;
  }
  // The string has 35 characters; the first 32 fill the word and "XYZ" is dropped.
  PrecompileOutput long_str =
      precompile_json_parse(json_input("k", R"({"k": "0123456789abcdef0123456789abcdefXYZ"})"));
  EXPECT_EQ(long_str.output, text("0123456789abcdef0123456789abcdef"));
  // The input is 32 + 1 + 8 = 41 bytes, which takes two words, hence 10 * 2 on top of 100.
  EXPECT_EQ(precompile_json_parse(json_input("a", R"({"a": 1})")).gas, 100 + 10 * 2);
}

TEST(Precompiles, JsonParseRefusals) {
  EXPECT_EQ(refusal([] { precompile_json_parse(utils::Bytes(31, 0)); }),
            "JSON_PARSE: input too short (need >= 32 bytes)");
  EXPECT_EQ(refusal([] { precompile_json_parse(word(257)); }),
            "JSON_PARSE: field name too long (257)");
  // The length word asks for 5 name bytes but only 2 are present.
  EXPECT_EQ(refusal([] { precompile_json_parse(cat({word(5), text("ab")})); }),
            "JSON_PARSE: input too short for field name");
  EXPECT_EQ(refusal([] { precompile_json_parse(json_input("a", "[1, 2]")); }),
            "JSON_PARSE: top-level value must be an object");
  EXPECT_EQ(refusal([] { precompile_json_parse(json_input("z", R"({"a": 1})")); }),
            "JSON_PARSE: field 'z' not found");
  for (const char* bad : {R"({"a": 1,})", R"({"a" 1})", R"({"a": 01})", "{", R"({"a": 1} x)",
                          R"({"a": [1,]})", R"({"a": "x)", R"({"a": tru})", R"([)"}) {
    std::string r = refusal([&] { precompile_json_parse(json_input("a", bad)); });
    EXPECT_EQ(r.rfind("JSON_PARSE: invalid JSON: ", 0), 0u) << bad << " -> " << r;
  }
  // Values that cannot be converted fail the call too (not as a refusal text).
  EXPECT_THROW(precompile_json_parse(json_input("a", R"({"a": NaN})")), std::exception);
  EXPECT_THROW(precompile_json_parse(json_input("a", R"({"a": Infinity})")), std::exception);
  EXPECT_THROW(precompile_json_parse(json_input("a", R"({"a": "\ud800"})")), std::exception);
  // A lone surrogate does harm only when its own field is converted; in another field the call
  // succeeds.
  EXPECT_EQ(precompile_json_parse(json_input("a", R"({"b": "\ud800", "a": 4})")).output, word(4));
  // Integers may have at most 4300 digits. One more fails, while 4300 digits parse and then clamp
  // to the maximum word.
  EXPECT_THROW(precompile_json_parse(json_input("a", "{\"a\": " + std::string(4301, '7') + "}")),
               std::exception);
  EXPECT_EQ(precompile_json_parse(json_input("a", "{\"a\": " + std::string(4300, '7') + "}")).output,
            Word::max().to_bytes());
  // Deep nesting is bounded and iterative.
  std::string deep = "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_THROW(precompile_json_parse(json_input("a", deep)), PrecompileError);
  // Invalid UTF-8 in the name and the text is replaced, so a replaced key matches.
  utils::Bytes name = {0xff};
  // The key byte 0xfe differs from the name byte 0xff; they match because both become the same
  // replacement character.
  utils::Bytes in = cat({word(1), name, text("{\""), {0xfe}, text("\": 6}")});
  EXPECT_EQ(precompile_json_parse(in).output, word(6));
}

}  // namespace
}  // namespace tessaron::vm
