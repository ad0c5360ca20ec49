/*
 * Pins the byte format that serialize_state writes and deserialize_state reads, along with the
 * separate compute_checksum digest. A blob is a payload followed by the SHA-256 of that payload,
 * with integers stored little-endian. The reader checks length first, then the digest, then the
 * structure, so a test that wants to reach the parser has to append a matching digest through
 * with_digest. Refusals are compared as text through refusal, which turns an exception into its
 * message.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "ai/engine/state.h"

namespace tessaron::ai::engine {
namespace {

using utils::Bytes;

// The output is sized to 32 bytes beforehand because EVP_Digest writes straight into the buffer
// and does not grow it.
Bytes sha256(const Bytes& b) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(b.data(), b.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// The digest is taken before anything is appended, so it covers only the original payload, which
// is what the reader recomputes.
Bytes with_digest(Bytes payload) {
  Bytes d = sha256(payload);
  payload.insert(payload.end(), d.begin(), d.end());
  return payload;
}

// EXPECT_TRUE marks the test as failed on bad hex but does not stop it, so the caller still
// receives whatever is in b.
Bytes hex(const std::string& s) {
  Bytes b;
  EXPECT_TRUE(utils::try_from_hex(s, b));
  return b;
}

// Runs f and returns the refusal text, or the marker "<accepted>" when f returns normally. Only
// std::invalid_argument is caught. Another exception type escapes and fails the test, so these
// checks pin the type as well as the message.
template <class F>
std::string refusal(F f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<accepted>";
}

// With no entries the payload is just a four-byte zero count, so the blob is 4 + 32 = 36 bytes,
// the smallest valid size.
TEST(StateBytesTest, EmptyMap) {
  Bytes b = serialize_state(StateDict{});
  EXPECT_EQ(utils::to_hex(b),
            "00000000df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119");
  EXPECT_TRUE(deserialize_state(b).empty());
}

TEST(StateBytesTest, OneEntryGoldenAndEveryByteFlip) {
  StateDict sd;
  sd.set("w", NDArray::vector({1.0, 2.0}));
  Bytes b = serialize_state(sd);
  // Count 4, name length 4, name 1, rank 4, one dimension 4, dtype code 1 and two doubles 16 make
  // 34 payload bytes; the digest adds 32, giving 66.
  ASSERT_EQ(b.size(), 66u);
  EXPECT_EQ(utils::to_hex(utils::ByteView(b).first(34)),
            "010000000100000077010000000200000001000000000000f03f0000000000000040");
  EXPECT_EQ(utils::to_hex(utils::ByteView(b).subspan(34)),
            "b042529655f3f144fe9835d9cd41f2a96b58b60420f7cb83d1e0eb3791b7db92");
  TypedStateDict back = deserialize_state(b);
  EXPECT_EQ(to_float64(back), sd);
  // Flips one bit in each position, digest bytes included. Damage to the count or a length must
  // also be reported as a checksum mismatch, which shows that the digest is compared before any
  // field is parsed. Calling rfind with position 0 and expecting 0 is a starts-with test.
  for (std::size_t i = 0; i < b.size(); ++i) {
    Bytes bad = b;
    bad[i] ^= 0x01;
    EXPECT_EQ(
        refusal([&] {
          deserialize_state(bad);
        }).rfind("Checksum mismatch: data is corrupted or has been tampered with. Expected ", 0),
        0u)
        << "byte " << i;
  }
  // Here the whole message is pinned: "Expected" quotes the stored digest and "got" the one
  // recomputed over the 34 payload bytes.
  Bytes flipped = b;
  flipped[0] ^= 0xff;
  EXPECT_EQ(refusal([&] { deserialize_state(flipped); }),
            "Checksum mismatch: data is corrupted or has been tampered with. Expected "
            "b042529655f3f144fe9835d9cd41f2a96b58b60420f7cb83d1e0eb3791b7db92, got " +
                utils::to_hex(sha256(Bytes(flipped.begin(), flipped.begin() + 34))));
}

TEST(StateBytesTest, EveryTypeRoundTrips) {
  TypedStateDict m;
  auto add = [&](const std::string& name, DType t, std::vector<std::uint64_t> shape, Bytes bytes) {
    m.set(name, TypedArray{t, std::move(shape), std::move(bytes)});
  };
  add("f32", DType::Float32, {2}, hex("0000803f000000c0"));  // 1.0, -2.0
  add("f64", DType::Float64, {}, hex("000000000000f83f"));   // 1.5, rank 0
  // Element bytes are little-endian two's complement: ffffffff is -1 and 07000000 is 7.
  add("i32", DType::Int32, {1, 2}, hex("ffffffff07000000"));
  add("i64", DType::Int64, {1}, hex("feffffffffffffff"));
  add("f16", DType::Float16, {3}, hex("003c00c0013c"));  // 1.0, -2.0, 1.0009765625
  // The same two bytes are stored as uint8 and int8 so that the conversion has to honour the sign:
  // ff becomes 255 in one and -1 in the other.
  add("u8", DType::UInt8, {2}, hex("ff01"));
  add("i8", DType::Int8, {2}, hex("ff01"));
  add("b", DType::Bool, {2, 1}, hex("0100"));
  // A zero dimension gives 0 * 3 = 0 elements and no bytes, yet the shape must still survive the
  // round trip.
  add("empty", DType::Float64, {0, 3}, {});
  Bytes b = serialize_state(m);
  TypedStateDict back = deserialize_state(b);
  EXPECT_EQ(back, m);
  EXPECT_EQ(back.keys(), m.keys());
  StateDict d = to_float64(back);
  EXPECT_EQ(d.at("f32"), NDArray::vector({1.0, -2.0}));
  EXPECT_EQ(d.at("f64"), NDArray::scalar(1.5));
  EXPECT_EQ(d.at("i32"), NDArray({1, 2}, {-1, 7}));
  EXPECT_EQ(d.at("i64"), NDArray::vector({-2}));
  EXPECT_EQ(d.at("f16"), NDArray::vector({1.0, -2.0, 1.0009765625}));
  EXPECT_EQ(d.at("u8"), NDArray::vector({255, 1}));
  EXPECT_EQ(d.at("i8"), NDArray::vector({-1, 1}));
  EXPECT_EQ(d.at("b"), NDArray({2, 1}, {1, 0}));
  EXPECT_EQ(d.at("empty").shape(), (Shape{0, 3}));
  // The typed size follows element widths: three float16 values take 6 bytes and two int32 values
  // take 8, for 44 in total. After conversion each of the 15 elements takes 8 bytes, which gives
  // 120. The empty array adds nothing to either sum.
  EXPECT_EQ(state_dict_size(m), 8u + 8 + 8 + 8 + 6 + 2 + 2 + 2);
  EXPECT_EQ(state_dict_size(to_float64(m)), 8u * (2 + 1 + 2 + 1 + 3 + 2 + 2 + 2));
}

// Each payload gets a correct digest, so the refusal must come from the structural checks behind
// the checksum.
TEST(StateBytesTest, MalformedPayloadsWithValidDigest) {
  const Bytes name_w = hex("0100000077");
  struct Case {
    const char* what;
    std::string payload_hex;
    std::string message_prefix;
  };
  // The overflow case multiplies four dimensions of 2^32 - 1, far beyond 64 bits, so a wrapped
  // product must not pass as a size. The name c0af is an overlong encoding and eda080 encodes the
  // surrogate U+D800; UTF-8 forbids both. The last payload has 3 bytes, one fewer than the count
  // field needs.
  const std::vector<Case> cases = {
      {"count promises more",
       "02000000"
       "0100000077"
       "00000000"
       "01"
       "000000000000f03f",
       "Truncated serialized state"},
      {"name runs past end",
       "01000000"
       "ff000000"
       "77",
       "Truncated serialized state"},
      {"rank runs past end",
       "01000000"
       "0100000077"
       "ffffffff",
       "Truncated serialized state"},
      {"elements run past end",
       "01000000"
       "0100000077"
       "01000000"
       "05000000"
       "01"
       "00",
       "Truncated serialized state"},
      {"dimension product overflows",
       "01000000"
       "0100000077"
       "04000000"
       "ffffffff"
       "ffffffff"
       "ffffffff"
       "ffffffff"
       "01",
       "Truncated serialized state"},
      {"unknown dtype",
       "01000000"
       "0100000077"
       "00000000"
       "08",
       "Unknown dtype code 8. Known codes: [0, 1, 2, 3, 4, 5, 6, 7]"},
      {"bad utf-8 name",
       "01000000"
       "02000000"
       "c0af"
       "00000000"
       "05"
       "00",
       "Entry name is not valid UTF-8"},
      {"surrogate name",
       "01000000"
       "03000000"
       "eda080"
       "00000000"
       "05"
       "00",
       "Entry name is not valid UTF-8"},
      {"no count", "000000", "Data too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes data = with_digest(hex(c.payload_hex));
    EXPECT_EQ(refusal([&] { deserialize_state(data); }).rfind(c.message_prefix, 0), 0u)
        << refusal([&] { deserialize_state(data); });
  }
  // 35 bytes is one short of the minimum, and the length message shows that this check runs before
  // the digest comparison.
  EXPECT_EQ(refusal([] { deserialize_state(Bytes(35, 0)); }),
            "Data too short to contain a valid serialized state.");
}

TEST(StateBytesTest, DuplicatesTrailingBytesAndUtf8Names) {
  // w=1.0, v=2.0, w=3.0, then two stray bytes.
  Bytes p =
      hex("03000000"
          "0100000077"
          "00000000"
          "01"
          "000000000000f03f"
          "0100000076"
          "00000000"
          "01"
          "0000000000000040"
          "0100000077"
          "00000000"
          "01"
          "0000000000000840"
          "abcd");
  // The later w replaces the value 1.0 with 3.0 but keeps its first position, so the keys stay w,
  // v. The two stray bytes are covered by the digest and are tolerated.
  TypedStateDict m = deserialize_state(with_digest(p));
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"w", "v"}));
  EXPECT_EQ(m.at("w").to_ndarray(), NDArray::scalar(3.0));
  StateDict u;
  // The name mixes a two-byte and a four-byte UTF-8 sequence, the valid counterpart to the refused
  // names above.
  u.set("caf\xc3\xa9.\xf0\x9f\x98\x80", NDArray::scalar(1.0));
  EXPECT_EQ(to_float64(deserialize_state(serialize_state(u))), u);
}

TEST(StateBytesTest, SerializeRefusals) {
  TypedStateDict bad;
  // Code 9 has no enumerator, so the cast is the way to build an array whose dtype the writer must
  // reject.
  bad.set("x", TypedArray{static_cast<DType>(9), {1}, {0}});
  EXPECT_EQ(refusal([&] { serialize_state(bad); }),
            "Unsupported dtype 'code 9'. Supported: float32, float64, int32, int64, float16, "
            "uint8, int8, bool");
  TypedStateDict big;
  // 4294967296 is 2^32, one more than a four-byte dimension field can hold. The second dimension
  // of 0 makes the element count zero, so the empty byte buffer is consistent and only the
  // dimension is at fault.
  big.set("x", TypedArray{DType::UInt8, {4294967296ULL, 0}, {}});
  EXPECT_NE(refusal([&] { serialize_state(big); }), "<accepted>");
  TypedStateDict wrong;
  // Two float64 elements need 16 bytes, but only 8 are supplied.
  wrong.set("x", TypedArray{DType::Float64, {2}, Bytes(8)});
  EXPECT_NE(refusal([&] { serialize_state(wrong); }), "<accepted>");
}

TEST(StateChecksumTest, OrderAndShapeIndependent) {
  StateDict a, b;
  a.set("x", NDArray::vector({1, 2, 3, 4}));
  a.set("y", NDArray::scalar(5));
  b.set("y", NDArray::scalar(5));
  b.set("x", NDArray({2, 2}, {1, 2, 3, 4}));
  EXPECT_EQ(compute_checksum(a), compute_checksum(b));
  EXPECT_EQ(compute_checksum(a).size(), 64u);
  // Name bytes then element bytes, names in ascending order.
  Bytes expect = utils::to_bytes("x");
  // The hashed stream has no lengths, shapes or dtype codes, only each name followed by its raw
  // element bytes.
  Bytes xb = TypedArray::from_ndarray(a.at("x")).bytes;
  expect.insert(expect.end(), xb.begin(), xb.end());
  expect.push_back('y');
  Bytes yb = TypedArray::from_ndarray(a.at("y")).bytes;
  expect.insert(expect.end(), yb.begin(), yb.end());
  EXPECT_EQ(compute_checksum(a), utils::to_hex(sha256(expect)));
  TypedStateDict t;
  // The four doubles of x are 32 bytes, so they are relabelled as 32 uint8 elements. An equal
  // checksum shows that the dtype does not enter the hash.
  t.set("x", TypedArray{DType::UInt8, {32}, xb});
  t.set("y", TypedArray{DType::Int64, {}, yb});
  EXPECT_EQ(compute_checksum(t), compute_checksum(a));
  b.set("y", NDArray::scalar(6));
  EXPECT_NE(compute_checksum(a), compute_checksum(b));
}

}  // namespace
}  // namespace tessaron::ai::engine
