/*
 * Pins down the text the JSON writers produce and the values the reader accepts, by comparing
 * exact strings, bit patterns and error offsets. Values are built in code or parsed by from_json,
 * then written by to_json, which sorts keys and escapes non-ASCII text, or by the compact and
 * pretty writers, which keep insertion order. Many checks feed one side's output to the other, so
 * a change in the reader or in a writer can break tests named after its counterpart. Each test
 * builds its own values, so they can run in any order.
 */
#include "utils/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace tessaron::utils::json {
namespace {

// Builds a digit followed by zeros: ('1', 27) gives 10^27, a number of 28 digits that is far
// beyond 64 bits.
std::string big_digits(char lead, std::size_t zeros) { return lead + std::string(zeros, '0'); }

// Keys go in as y before x and b before a, so the expected text can only come from sorting at both
// levels. Bytes are written as a hex string: the single byte 0x78 becomes "78".
TEST(Canonical, NestedExampleSortsEveryLevel) {
  Object inner;
  inner.set("y", Bytes{0x78});
  inner.set("x", "\xc3\xa9");
  Object outer;
  outer.set("b", 1);
  outer.set("a", Array{1, 2, inner});
  EXPECT_EQ(to_json(outer), R"({"a": [1, 2, {"x": "\u00e9", "y": "78"}], "b": 1})");
  EXPECT_EQ(to_json(from_json(R"({"b": {"d": 1, "c": 2}, "a": 0})")),
            R"({"a": 0, "b": {"c": 2, "d": 1}})");
  EXPECT_EQ(to_json(from_json(
                R"({"aa": 1, "a": 2, "Z": 3, "\u00e9": 4, "\ud83d\ude00": 5, "\uffff": 6})")),
            R"({"Z": 3, "a": 2, "aa": 1, "\u00e9": 4, "\uffff": 6, "\ud83d\ude00": 5})");
  // The string form, the byte form and serialize_dict must agree byte for byte, so that a caller
  // can switch between them without changing the output.
  const std::string canon = to_json(outer);
  const Bytes b = to_json_bytes(outer);
  EXPECT_EQ(std::string(b.begin(), b.end()), canon);
  EXPECT_EQ(serialize_dict(outer), b);
}

TEST(Canonical, EmptyContainersAndScalars) {
  Object o;
  // Empty bytes become an empty string, not null and not a missing member. The "raw" member below
  // shows that each byte takes two lower-case hex digits, with leading zeros kept: 0x00 gives
  // "00".
  o.set("bytes", Bytes{});
  o.set("list", Array{});
  o.set("map", Object{});
  o.set("t", true);
  o.set("f", false);
  o.set("n", nullptr);
  o.set("raw", Bytes{0x00, 0xab, 0xff});
  EXPECT_EQ(
      to_json(o),
      R"({"bytes": "", "f": false, "list": [], "map": {}, "n": null, "raw": "00abff", "t": true})");
  // A default-constructed Value is null.
  EXPECT_EQ(to_json(Value()), "null");
  EXPECT_EQ(to_json(Array{Array{}, Object{}}), "[[], {}]");
}

// An integer and a double of equal value have different texts: 1750000000 against 1750000000.0.
// The reader has to keep that difference, or a document read and written again would change.
TEST(Canonical, IntegersAndDoublesDiffer) {
  EXPECT_EQ(to_json(1750000000), "1750000000");
  EXPECT_EQ(to_json(1750000000.0), "1750000000.0");
  const BigInt supply = BigInt(big_digits('1', 27));
  EXPECT_EQ(to_json(supply), big_digits('1', 27));
  EXPECT_EQ(to_json(-supply), "-" + big_digits('1', 27));
  // The smallest int64 has no positive counterpart in 64 bits, so a writer that negates first and
  // then prints digits would overflow on it.
  EXPECT_EQ(to_json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  // This is 2^64 - 1, above the int64 range, and must not come out as -1.
  EXPECT_EQ(to_json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  const Value read = from_json(R"({"timestamp": 1750000000, "t2": 1750000000.0})");
  EXPECT_EQ(to_json(read), R"({"t2": 1750000000.0, "timestamp": 1750000000})");
  EXPECT_TRUE(read.find("timestamp")->is_int());
  EXPECT_TRUE(read.find("t2")->is_double());
}

TEST(Canonical, BigIntegersInFull) {
  // Walks through integers of growing size: 1, 3, 10, 32 and so on, up to 96 digits. Each is
  // written with both signs and read back, so the changes of width along the way are crossed
  // without being listed one by one.
  BigInt x = 1;
  for (int i = 0; i < 200; ++i) {
    x = x * 3 + i;
    EXPECT_EQ(to_json(x), x.str());
    EXPECT_EQ(to_json(-x), "-" + x.str());
    EXPECT_EQ(from_json(x.str()).as_bigint(), x);
  }
  // The values here sit at the edge of a signed 128-bit integer. The 38 nines are below 2^127,
  // which has 39 digits, and the next two checks use 2^127 itself and 2^127 - 1.
  const BigInt nines = BigInt("99999999999999999999999999999999999999");  // 38 digits, < 2^127
  EXPECT_EQ(to_json(nines), nines.str());
  EXPECT_EQ(to_json(BigInt(1) << 127), (BigInt(1) << 127).str());
  EXPECT_EQ(to_json((BigInt(1) << 127) - 1), ((BigInt(1) << 127) - 1).str());
  // 10^19 is too large for int64 but still fits uint64. Its run of zeros would also reveal digits
  // lost from the middle or the end.
  EXPECT_EQ(to_json(BigInt("10000000000000000000")), "10000000000000000000");
}

// Each case is checked both ways: the writer must give exactly the escaped text, and the reader
// must turn that text back into the same bytes.
TEST(Canonical, StringEscapes) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"line\nbreak\ttab\x01 del\x7f", R"("line\nbreak\ttab\u0001 del\u007f")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\r", R"("\b\f\r")"},
      {std::string("\0\x1f", 2), R"("\u0000\u001f")"},
      {"\xc3\xa9", R"("\u00e9")"},
      {"\xe2\x80\x94", R"("\u2014")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
      {"\xc2\x80", R"("\u0080")"},
      {"", R"("")"},
      {" ~", R"(" ~")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.in), c.out);
    EXPECT_EQ(from_json(c.out).as_string(), c.in);
  }
  // Writer refuses text that is not UTF-8 rather than writing something no reader agrees on.
  for (const char* bad :
       {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x80"}) {
    // In order: a byte that can't occur in UTF-8, a lead byte without its continuation, an
    // overlong slash, the encoded surrogate U+D800, U+110000, which is one past the last code
    // point, and a three-byte sequence cut after two.
    EXPECT_THROW(to_json(Value(bad)), std::invalid_argument);
  }
}

// A double given by its bit pattern, with the text expected for it. The bits fix the input
// exactly, so the table does not depend on how a compiler reads decimal literals, and they keep
// -0.0 apart from 0.0.
struct DoubleCase {
  std::uint64_t bits;
  const char* text;
};

// Shortest round-trip layout, checked against an independent writer.
const DoubleCase kDoubles[] = {
    {0x0000000000000000ULL, "0.0"},
    {0x8000000000000000ULL, "-0.0"},
    {0x7ff0000000000000ULL, "Infinity"},
    {0xfff0000000000000ULL, "-Infinity"},
    {0xf2a74de452e6b438ULL, "-1.989032661366619e+244"},
    {0x6513270e269e0d37ULL, "7.761117632285041e+178"},
    {0x0c5c7fd0a6a3a450ULL, "3.980498358697587e-249"},
    {0xd23f0824128b2f33ULL, "-1.5432835417340557e+88"},
    {0x1818e811892f902bULL, "1.3647584518757569e-192"},
    {0x9531985d5d9dc9f8ULL, "-1.3701135617873088e-206"},
    {0xe8e25d940ed90475ULL, "-1.7160537630466207e+197"},
    {0x36f675cc81e74ef5ULL, "6.294675241195386e-44"},
    {0x1600a35a099950d8ULL, "1.0613447212142254e-202"},
    {0x6b0d549b6f03675aULL, "4.708325160387546e+207"},
    {0x3d9c172411e20b8fULL, "6.387016158513563e-12"},
    {0x8d116ece1738f7d9ULL, "-9.973130378568733e-246"},
    {0x0f21ddb66cad4a26ULL, "8.779753225680271e-236"},
    {0x90c192cfd3ac94afULL, "-5.795503248498993e-228"},
    {0xf28c105d1fb17c23ULL, "-5.988180159386011e+243"},
    {0xa170b33839263059ULL, "-1.306052388527796e-147"},
    {0x953f48f1a09f76b5ULL, "-2.436117699484841e-206"},
    {0x0fd630f1f29d0da9ULL, "2.233386999150174e-232"},
    {0x95e60af593bd04cfULL, "-3.51527970626667e-203"},
    {0x0cb1e29c658cda14ULL, "1.5987381841032883e-247"},
    {0x3898d190f9ebdaccULL, "4.6678633181812096e-36"},
    {0x8e81973e0becd7b0ULL, "-8.441872792105456e-239"},
    {0x2217beaddbc496cbULL, "1.9015657400796622e-144"},
    {0x6b4cb2424a23d596ULL, "7.370437700706684e+208"},
    {0x8a6a63ec24ede6a4ULL, "-1.7163996725272777e-258"},
    {0x922766581e27a1c0ULL, "-3.2367190832119987e-221"},
    {0x8f6d05584ef8aa38ULL, "-2.2818334634712625e-234"},
    {0xae97ba94d0eda82fULL, "-3.0536383926309363e-84"},
    {0x1a61dbe22e44158bULL, "1.3449551894627777e-181"},
    {0x923a736994e3bf91ULL, "-7.317495976062606e-221"},
    {0x301850c5a38fd547ULL, "5.249822308814304e-77"},
    {0x18f135d25f557203ULL, "1.5450754142984396e-188"},
    {0xb64ce4228c38fb29ULL, "-3.953625698224792e-47"},
    {0x907a70c31012f037ULL, "-2.72491267476498e-229"},
    {0x9e7769b10f4205b4ULL, "-6.505141861548772e-162"},
    {0x7f15052434b9b5dfULL, "1.441484839555994e+304"},
    {0x881ed162ae2eb154ULL, "-1.4583679262758548e-269"},
    {0xc6f877186d76b07eULL, "-7.939416668807721e+33"},
    {0x7731af10506bf2efULL, "1.4255183989699612e+266"},
    {0xec66a78795e761d1ULL, "-1.525315701232403e+214"},
    {0x5c90a9587403e430ULL, "7.750545741548908e+137"},
    {0x3f98e2774cbd87adULL, "0.024301399287089676"},
    {0x2e05319acb5c7427ULL, "5.326960081783017e-87"},
    {0xc7a2ea20b2f14c94ULL, "-1.2570882301712172e+37"},
    {0x14f4733f3e7d1bfbULL, "9.952684009002448e-208"},
    {0x4cdd2055930d6eafULL, "1.8721667527122837e+62"},
    {0x7ebff20686734721ULL, "3.422978398947072e+302"},
    {0x57ee05cde00902c7ULL, "3.6967297937384553e+115"},
    {0x72e6cc3ababced20ULL, "3.113284956169447e+245"},
    {0x9be4bcfc49b64a08ULL, "-2.6202582260546103e-174"},
    {0x12bd4acefaecbd38ULL, "2.0745096302730225e-218"},
    {0x830e07bc1e398f10ULL, "-5.877500503097409e-294"},
    {0x2a3af4d46b0a18e8ULL, "2.938345597354166e-105"},
    {0x5790f82ec1d3fcffULL, "6.529598674765832e+113"},
    {0xeeeacbe226e87555ULL, "-1.9837344250050814e+226"},
    {0x6bf46c697d2caf82ULL, "1.0743030475716402e+212"},
    {0xf646e1f40a097c97ULL, "-5.629271400715247e+261"},
    {0x13deef86ab1031d0ULL, "5.743310614918485e-213"},
    {0x8ede0d7ac3baea9eULL, "-4.61515470702556e-237"},
    {0xca02135e92b1d3f2ULL, "-3.302201168194502e+48"},
    {0xd17f9acae01f5057ULL, "-3.8373366379117136e+84"},
    {0x571242425051c1ccULL, "2.7444240984593666e+111"},
    {0x59a54a7bb1fee08fULL, "7.037254769664525e+123"},
    {0x7f26144b98289fcdULL, "3.0282415270685036e+304"},
    {0xcc011cdd9474031bULL, "-1.3427313830183207e+58"},
    {0x119a72d174c9df6aULL, "7.145365052251808e-224"},
    {0x17f5e837d70820feULL, "3.0010119427191346e-193"},
    {0x451abd81f1d69ed6ULL, "8.08174890787967e+24"},
    {0xb2715945795e8229ULL, "-1.029599445714058e-65"},
    {0x10a3d6b2aa05e11aULL, "1.6356324386913733e-228"},
    {0xbb2d420f0f88080bULL, "-1.210084267904234e-23"},
    {0x4f426dcbb394fb36ULL, "6.512205859834416e+73"},
    {0x93f448b3a5aa3c81ULL, "-1.5063173670565552e-212"},
    {0xae658f33fe3b890bULL, "-3.468068334360956e-85"},
    {0x72158370d269a9a5ULL, "3.5862982565236525e+241"},
    {0xb774eb5248db40afULL, "-1.500880737539812e-41"},
    {0xe315128862c33a4fULL, "-1.9881605394901064e+169"},
    {0x58d5563dab2cd31eULL, "8.608929980762736e+119"},
    {0xf0ce583505c6af07ULL, "-2.412056419517317e+235"},
    {0x5affb2297631a992ULL, "2.1970596639628e+130"},
    {0x9c6539382b0537e6ULL, "-6.864829614150003e-172"},
    {0x7e62aa0a1df9fd78ULL, "6.249646571111859e+300"},
    {0x37dc76fb0f17a300ULL, "1.3070380624806793e-39"},
    {0x49952399c4aaeac1ULL, "3.0170681842882087e+46"},
    {0xbd0561e6211c70cfULL, "-9.495701001087435e-15"},
    {0x65dc9f503f63af83ULL, "4.750750204750985e+182"},
    {0xeab477d26415479cULL, "-1.0267710304426359e+206"},
    {0x7f1b103cdf1582b0ULL, "1.8559166032057722e+304"},
    {0x2a96fb1a14a0f9e7ULL, "1.6032007377980954e-103"},
    {0x66d2287672fdf202ULL, "1.9751801151887592e+187"},
    {0x4720771f8ca81811ULL, "4.274642804177215e+34"},
    {0x230d977ee2257159ULL, "7.765387138513795e-140"},
    {0x6e36aab0d1bc52d9ULL, "8.193439767873551e+222"},
    {0x8cdb305fdd2e1609ULL, "-9.721565446084252e-247"},
    {0xb4d66a3a47469a4dULL, "-3.6566096214330605e-54"},
    {0xfc891b4a6a50df4dULL, "-7.829495745681799e+291"},
    {0xaec6f0245bd86d40ULL, "-2.361499160522349e-83"},
    {0x616499c9e25a7605ULL, "1.448139668433268e+161"},
    {0x3b1287fff52ddf5dULL, "3.8321725482165366e-24"},
    {0x153e7c2a26a2c0bdULL, "2.373829056313949e-206"},
    {0x26bb7dbd2d1c9af0ULL, "4.1586747791282524e-122"},
    {0xa8948c893b618676ULL, "-3.337733639824717e-113"},
    {0x0316909e3bbbe9eaULL, "8.832790543982714e-294"},
    {0xd4c28c2e7c26847fULL, "-2.0284108606212458e+100"},
    {0x2eae05cf96d0cc5fULL, "7.7271785554382585e-84"},
    {0x482c9cbc43435cc5ULL, "4.868121678598285e+39"},
    {0x254b0c4e010c4759ULL, "4.877621251706118e-129"},
    {0x88daf4016b4013efULL, "-5.224362650831876e-266"},
    {0x9c1caaf75e8766edULL, "-2.8977267740353203e-173"},
    {0x519088f590fbbd11ULL, "8.030506098092244e+84"},
    {0x20203626f3fe39c0ULL, "6.045556425707975e-154"},
    {0xdbf4a8b2b0c4312dULL, "-9.38484012349791e+134"},
    {0xf341e07a83f73f16ULL, "-1.5624204901097633e+247"},
    {0xa7abe1c29e1a8ef4ULL, "-1.3820816268679183e-117"},
    {0xbd628881ad1b72dbULL, "-5.267460409693142e-13"},
    {0x74e69a5d0dd27a65ULL, "1.3257208647146701e+255"},
    {0xdef88334e647cb8fULL, "-3.1343387564175544e+149"},
    {0xf3aed0b6c7ac1491ULL, "-1.7236642596087033e+249"},
    {0xae3a2b7fdfe01893ULL, "-5.26215508230537e-86"},
    {0x8f2c6ec8cc4169a3ULL, "-1.3972441246414233e-235"},
    {0x65e7e4236472f1a3ULL, "7.930940904982885e+182"},
    {0x64e50cad66237a04ULL, "1.0662269838816983e+178"},
    {0x7b45145c1a81682cULL, "6.269123622077618e+285"},
    {0x66836886a260cd0bULL, "6.597432204635068e+185"},
    {0x30cbc97d0fef7928ULL, "1.2286657182299287e-73"},
    {0xfc132d0d113db17dULL, "-4.671898820796292e+289"},
    {0x70ccec313571810aULL, "2.2990284766219708e+235"},
    {0x1c2442f9298cb3a5ULL, "4.0960622500000236e-173"},
    {0x99c94309570dc195ULL, "-1.8578815093690756e-184"},
    {0x1a358ca00d75985dULL, "2.028598735161868e-182"},
    {0x9118bb16000f49c8ULL, "-2.6098858497543247e-226"},
    {0x895fd7b326b94c7fULL, "-1.5800543282391385e-263"},
    {0xf2ee4e4519f9919cULL, "-4.138580468110595e+245"},
    {0x9d1de2a05d158a2fULL, "-1.979700384530873e-168"},
    {0x1200339d068739faULL, "5.602624368784844e-222"},
    {0x353c631cdfd43f37ULL, "2.9637577225244357e-52"},
    {0x6050914a9d33a01cULL, "8.885378326057658e+155"},
    {0xa268aa872607679dULL, "-6.321104805376388e-143"},
    {0xf4998d7c4093f6deULL, "-4.683524268002167e+253"},
    {0x9a2ef80f58ee8571ULL, "-1.4576712926495294e-182"},
    {0x7961fd925d39d0a8ULL, "4.982985442018492e+276"},
    {0x1d87cec31f7296abULL, "2.018688023533605e-166"},
    {0x7cf20724d953ee26ULL, "7.19616430630608e+293"},
    {0xfa529ba3fe3bfadaULL, "-1.6888652122551737e+281"},
    {0x7afb2c68774b15d7ULL, "2.5254629938390568e+284"},
    {0x4fd58dbe7bdc968bULL, "3.899603970996924e+76"},
    {0x24e4e25a15fc899eULL, "5.884498686465263e-131"},
    {0xbfeaa1551a28f7b3ULL, "-0.8321939001977995"},
    {0xbd87a86557b6fb7eULL, "-2.6895800563014877e-12"},
    {0x7a86f7a243c71b9aULL, "1.667616833822443e+282"},
    {0x4124125d851eb852ULL, "657710.76"},
    {0x40dfe7426e978d50ULL, "32669.038"},
    {0x412b86a64a9faa55ULL, "901971.1457494"},
    {0xc110e03c53f3158cULL, "-276495.08198198"},
    {0x4129470721941144ULL, "828291.56558279"},
    {0xc118a5b266666666ULL, "-403820.6"},
    {0x4117f3264985f06fULL, "392393.5718"},
    {0x40e1f736b851eb85ULL, "36793.71"},
    {0xc1119d7ea3d70a3dULL, "-288607.66"},
    {0x40efd4197085fa00ULL, "65184.79498576"},
    {0xc114caf80a3d70a4ULL, "-340670.01"},
    {0x410ba4c3916872b0ULL, "226456.446"},
    {0x4122ae7a56d20297ULL, "612157.169571"},
    {0x411d480829fbe76dULL, "479746.041"},
    {0xc12250c81100dc9fULL, "-600164.0332097"},
    {0xc111a1ac00000000ULL, "-288875.0"},
    {0x412de20e58c7e282ULL, "979207.1734"},
    {0xc0eb1bfc00000000ULL, "-55519.875"},
    {0x4117804f889a0275ULL, "385043.8834"},
    {0xc0f9c48a4fbfc654ULL, "-105544.64447"},
    {0x412bc5628678c005ULL, "910001.26264"},
    {0xc1299a1766666666ULL, "-838923.7"},
    {0xc120ac08b1a9fbe7ULL, "-546308.347"},
    {0xc113ceb4294a6803ULL, "-324525.0403229"},
    {0x410e4a2800000000ULL, "248133.0"},
    {0xc0e40ba4b827fa1aULL, "-41053.14748"},
    {0x412249ef00000000ULL, "599287.5"},
    {0x41246ce333333333ULL, "669297.6"},
    {0x412902c48ccccccdULL, "819554.275"},
    {0xc0e573d051eb851fULL, "-43934.51"},
    {0xc10021aec9ba5e35ULL, "-132149.8485"},
    {0xc129390891bef49dULL, "-826500.28466"},
    {0xc0f1fcee66666666ULL, "-73678.9"},
    {0x411b70f551eb851fULL, "449597.33"},
    {0x412e18e200000000ULL, "986225.0"},
    {0xc1254ac532cf312bULL, "-697698.599237"},
    {0x4122b517eb851eb8ULL, "613003.96"},
    {0x410b3d55653c9abbULL, "223146.674432"},
    {0x411332a25785729bULL, "314536.58547"},
    {0xc125005e4c0d05f8ULL, "-688175.14853686"},
    {0xc12685e000000000ULL, "-738032.0"},
    {0x4122457400000000ULL, "598714.0"},
    {0x40e9f542e147ae14ULL, "53162.09"},
    {0xc10028e9020c49baULL, "-132381.126"},
    {0x4123e82d020c49baULL, "652310.504"},
    {0xc12ccf191916872bULL, "-944012.549"},
    {0xc11945cac7ae147bULL, "-414066.695"},
    {0x412017ff2342edbbULL, "527359.56887"},
    {0xc11d5fd9a3497b74ULL, "-481270.40946"},
    {0x412465cc00000000ULL, "668390.0"},
    {0x4129068439aaa3adULL, "820034.11263"},
    {0x41284620013bb893ULL, "795408.00240876"},
    {0xc10360bbab2cf8b2ULL, "-158743.45858187"},
    {0xc1268952f5c28f5cULL, "-738473.48"},
    {0x40e6f4a000000000ULL, "47013.0"},
    {0x4126c11666666666ULL, "745611.2"},
    {0x410a80aa3d70a3d7ULL, "217109.28"},
    {0xc123ff9526b18472ULL, "-655306.5755731"},
    {0x410d13d400000000ULL, "238202.5"},
    {0x40fb9373ff2e48e9ULL, "112951.2498"},
    {0x411641daeafc0cd6ULL, "364662.72947712"},
    {0x40fb123b33333333ULL, "110883.7"},
    {0x412763f000000000ULL, "766456.0"},
    {0xc11eb38d6e7d566dULL, "-503011.3579"},
    {0xc12bf12466666666ULL, "-915602.2"},
    {0x40ce21fde619fad3ULL, "15427.98358464"},
    {0xc12cd11900000000ULL, "-944268.5"},
    {0xc0fbb5f367d048d8ULL, "-113503.21284512"},
    {0x4109e99ae978d4feULL, "212275.364"},
    {0x411786d805380453ULL, "385462.0050965"},
    {0x40cfdc2790c4dec2ULL, "16312.3091055"},
    {0x40ce47dc083126e9ULL, "15503.719"},
    {0x4118518f0ebedfa4ULL, "398435.7644"},
    {0x4129ce00da9fbe77ULL, "845568.427"},
    {0x4124c07f23d70a3dULL, "679999.57"},
    {0xc1045a2f18a65493ULL, "-166725.887036"},
    {0xc0fc433ccccccccdULL, "-115763.8"},
    {0x4114e49b9399b2c4ULL, "342310.894141"},
    {0xc12a0dfceea4a8c1ULL, "-853758.4661"},
    {0x412154800f5c28f6ULL, "567872.03"},
    {0x412ad342a25aee63ULL, "879009.3171"},
    {0xc125ca7400000000ULL, "-714042.0"},
    {0x412c89632147ae14ULL, "935089.565"},
    {0x411e1cd0cccccccdULL, "493364.2"},
    {0xc108d6f201287c20ULL, "-203486.2505655"},
    {0xc12494d350e56042ULL, "-674409.658"},
    {0xc124a997c2ae8e1dULL, "-677067.880238"},
    {0x412e27e27330f8c6ULL, "988145.224983"},
    {0xc113a39ed810624eULL, "-321767.711"},
    {0xc11180c99999999aULL, "-286770.4"},
    {0x411b1e3800000000ULL, "444302.0"},
    {0xc113c722833d8094ULL, "-324040.6281643"},
    {0xc0fd12c000000000ULL, "-119084.0"},
    {0xc10c3c7712cfaca6ULL, "-231310.88418517"},
    {0x410e41712ea93c7aULL, "247854.14778373"},
    {0x412c1f9acccccccdULL, "921549.4"},
    {0x412d9b6cf9db22d1ULL, "970166.488"},
    {0x412cca3fcccccccdULL, "943391.9"},
    {0xc129630aeea4a8c1ULL, "-831877.4661"},
    {0xc12c19ef3d70a3d7ULL, "-920823.62"},
    {0x3e45798ee2308c3aULL, "1e-08"},
    {0x3e501b2b29a4692cULL, "1.5000000000000002e-08"},
    {0xbe70000000000000ULL, "-5.960464477539063e-08"},
    {0x3e7ad7f29abcaf48ULL, "1e-07"},
    {0x3e8421f5f40d8376ULL, "1.5e-07"},
    {0xbea0000000000000ULL, "-4.76837158203125e-07"},
    {0x3eb0c6f7a0b5ed8dULL, "1e-06"},
    {0x3eb92a737110e454ULL, "1.5e-06"},
    {0xbed0000000000000ULL, "-3.814697265625e-06"},
    {0x3ee4f8b588e368f1ULL, "1e-05"},
    {0x3eef75104d551d6aULL, "1.5000000000000002e-05"},
    {0xbf00000000000000ULL, "-3.0517578125e-05"},
    {0x3f1a36e2eb1c432dULL, "0.0001"},
    {0x3f23a92a30553262ULL, "0.00015000000000000001"},
    {0xbf30000000000000ULL, "-0.000244140625"},
    {0x3f50624dd2f1a9fcULL, "0.001"},
    {0x3f589374bc6a7efaULL, "0.0015"},
    {0xbf60000000000000ULL, "-0.001953125"},
    {0x3f847ae147ae147bULL, "0.01"},
    {0x3f8eb851eb851eb8ULL, "0.015"},
    {0xbf90000000000000ULL, "-0.015625"},
    {0x3fb999999999999aULL, "0.1"},
    {0x3fc3333333333334ULL, "0.15000000000000002"},
    {0xbfc0000000000000ULL, "-0.125"},
    {0x3ff0000000000000ULL, "1.0"},
    {0x3ff8000000000000ULL, "1.5"},
    {0xbff0000000000000ULL, "-1.0"},
    {0x4024000000000000ULL, "10.0"},
    {0x402e000000000000ULL, "15.0"},
    {0xc020000000000000ULL, "-8.0"},
    {0x4059000000000000ULL, "100.0"},
    {0x4062c00000000000ULL, "150.0"},
    {0xc050000000000000ULL, "-64.0"},
    {0x408f400000000000ULL, "1000.0"},
    {0x4097700000000000ULL, "1500.0"},
    {0xc080000000000000ULL, "-512.0"},
    {0x40c3880000000000ULL, "10000.0"},
    {0x40cd4c0000000000ULL, "15000.0"},
    {0xc0b0000000000000ULL, "-4096.0"},
    {0x40f86a0000000000ULL, "100000.0"},
    {0x41024f8000000000ULL, "150000.0"},
    {0xc0e0000000000000ULL, "-32768.0"},
    {0x412e848000000000ULL, "1000000.0"},
    {0x4136e36000000000ULL, "1500000.0"},
    {0xc110000000000000ULL, "-262144.0"},
    {0x416312d000000000ULL, "10000000.0"},
    {0x416c9c3800000000ULL, "15000000.0"},
    {0xc140000000000000ULL, "-2097152.0"},
    {0x4197d78400000000ULL, "100000000.0"},
    {0x41a1e1a300000000ULL, "150000000.0"},
    {0xc170000000000000ULL, "-16777216.0"},
    {0x41cdcd6500000000ULL, "1000000000.0"},
    {0x41d65a0bc0000000ULL, "1500000000.0"},
    {0xc1a0000000000000ULL, "-134217728.0"},
    {0x4202a05f20000000ULL, "10000000000.0"},
    {0x420bf08eb0000000ULL, "15000000000.0"},
    {0xc1d0000000000000ULL, "-1073741824.0"},
    {0x42374876e8000000ULL, "100000000000.0"},
    {0x424176592e000000ULL, "150000000000.0"},
    {0xc200000000000000ULL, "-8589934592.0"},
    {0x426d1a94a2000000ULL, "1000000000000.0"},
    {0x4275d3ef79800000ULL, "1500000000000.0"},
    {0xc230000000000000ULL, "-68719476736.0"},
    {0x42a2309ce5400000ULL, "10000000000000.0"},
    {0x42ab48eb57e00000ULL, "15000000000000.0"},
    {0xc260000000000000ULL, "-549755813888.0"},
    {0x42d6bcc41e900000ULL, "100000000000000.0"},
    {0x42e10d9316ec0000ULL, "150000000000000.0"},
    {0xc290000000000000ULL, "-4398046511104.0"},
    {0x430c6bf526340000ULL, "1000000000000000.0"},
    {0x431550f7dca70000ULL, "1500000000000000.0"},
    {0xc2c0000000000000ULL, "-35184372088832.0"},
    {0x4341c37937e08000ULL, "1e+16"},
    {0x434aa535d3d0c000ULL, "1.5e+16"},
    {0xc2f0000000000000ULL, "-281474976710656.0"},
    {0x4376345785d8a000ULL, "1e+17"},
    {0x4380a741a4627800ULL, "1.5e+17"},
    {0xc320000000000000ULL, "-2251799813685248.0"},
    {0x43abc16d674ec800ULL, "1e+18"},
    {0x43b4d1120d7b1600ULL, "1.5e+18"},
    {0xc350000000000000ULL, "-1.8014398509481984e+16"},
    {0x43e158e460913d00ULL, "1e+19"},
    {0x43ea055690d9db80ULL, "1.5e+19"},
    {0xc380000000000000ULL, "-1.4411518807585587e+17"},
    {0x0000000000000001ULL, "5e-324"},
    {0x0010000000000000ULL, "2.2250738585072014e-308"},
    {0x7fefffffffffffffULL, "1.7976931348623157e+308"},
    {0x3fd3333333333334ULL, "0.30000000000000004"},
    {0x4341c37937e07fffULL, "9999999999999998.0"},
    {0x42dc12218377de66ULL, "123456789012345.6"},
    {0x4480f0cf064dd592ULL, "1e+22"},
    {0x44b52d02c7e14af6ULL, "1e+23"},
    {0x3f1a36e2eb1c432dULL, "0.0001"},
    {0x3ee4f8b588e368f1ULL, "1e-05"},
    {0x3feb333333333333ULL, "0.85"},
};

// The table and the checks after it fix where the layout changes. From 0.0001 up to just below
// 1e16 a number is written in plain decimal, with ".0" added if it is whole, as in
// 9999999999999998.0. Outside that range it takes an exponent with a sign and at least two digits,
// as in 1e-05 and 1e+16. Either a point or an exponent is present in finite numbers, which lets
// the reader see a double.
TEST(Canonical, DoubleLayout) {
  for (const auto& c : kDoubles) {
    const double d = std::bit_cast<double>(c.bits);
    EXPECT_EQ(to_json(d), c.text);
    const Value back = from_json(c.text);
    // The kind is asserted first because as_double throws on an integer; the text shown on failure
    // tells which table row is wrong.
    ASSERT_TRUE(back.is_double()) << c.text;
    // Bits are compared rather than values, because -0.0 == 0.0 holds and a lost sign would pass
    // unnoticed.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back.as_double()), c.bits) << c.text;
  }
  EXPECT_EQ(to_json(1e-05), "1e-05");
  EXPECT_EQ(to_json(0.0001), "0.0001");
  EXPECT_EQ(to_json(1e15), "1000000000000000.0");
  EXPECT_EQ(to_json(1e16), "1e+16");
  EXPECT_EQ(to_json(1.5e-07), "1.5e-07");
  EXPECT_EQ(to_json(1e100), "1e+100");
  EXPECT_EQ(to_json(5e-324), "5e-324");
  // This has 17 digits before the point, so it lies above 1e16 and takes the exponent form even
  // though it is a whole number.
  EXPECT_EQ(to_json(12345678901234568.0), "1.2345678901234568e+16");
  // The sum is not the double nearest to 0.3, so "0.3" would read back as a different value; the
  // shortest text that returns the same double needs 17 digits.
  EXPECT_EQ(to_json(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(to_json(0.85), "0.85");
  EXPECT_EQ(to_json(std::nan("")), "NaN");
  // NaN differs from itself, so it needs isnan instead of EXPECT_EQ, and it is kept out of the bit
  // table because many bit patterns are NaN.
  EXPECT_TRUE(std::isnan(from_json("NaN").as_double()));
  EXPECT_EQ(to_json(from_json("[NaN, Infinity, -Infinity]")), "[NaN, Infinity, -Infinity]");
}

// The spelling of a number decides its kind: a fraction or an exponent makes a double, and
// anything else is an integer of whatever length. So 1e2 is a double though its value is whole,
// and the 60 nines stay an exact integer.
TEST(Reader, NumbersKeepKindAndExactness) {
  const std::string big = "-" + std::string(60, '9');
  const Value v = from_json(
      "[0, -0, 7, 9223372036854775807, 9223372036854775808, "
      "-9223372036854775808, -9223372036854775809, " +
      big + ", 1.0, 1e2, 1E-2, -0.0, 0.1]");
  const Array& a = v.as_array();
  // Elements 0 to 7 are spelled as integers and 8 to 12 as doubles. A new number in the list
  // shifts these bounds and the indices used below.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(a[i].is_int()) << i;
  for (int i = 8; i < 13; ++i) EXPECT_TRUE(a[i].is_double()) << i;
  // Integers have no negative zero, so "-0" is read as 0 and written back without its sign, unlike
  // "-0.0" further down.
  EXPECT_EQ(a[1].as_int64(), 0);
  EXPECT_EQ(a[3].as_int64(), std::numeric_limits<std::int64_t>::max());
  // 9223372036854775807 is 2^63 - 1, the last value of the small integer form. The next element is
  // one larger and moves to BigInt, yet as_uint64 can still return it; as_int64 has to throw
  // instead of wrapping to a negative number.
  EXPECT_TRUE(a[3].is_small_int());
  EXPECT_FALSE(a[4].is_small_int());
  EXPECT_EQ(a[4].as_bigint(), BigInt("9223372036854775808"));
  EXPECT_EQ(a[4].as_uint64(), 9223372036854775808ULL);
  EXPECT_THROW(a[4].as_int64(), TypeError);
  // The negative edge lies one further out: -2^63 still fits int64, and only the next element
  // needs BigInt.
  EXPECT_EQ(a[5].as_int64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(a[6].as_bigint(), BigInt("-9223372036854775809"));
  EXPECT_EQ(to_string(a[7].as_bigint()), big);
  EXPECT_EQ(a[9].as_double(), 100.0);
  EXPECT_EQ(a[10].as_double(), 0.01);
  // The sign is tested with signbit, since comparing with 0.0 would accept either zero.
  EXPECT_TRUE(std::signbit(a[11].as_double()));
  EXPECT_EQ(a[12].as_double(), 0.1);
  EXPECT_EQ(to_json(v),
            "[0, 0, 7, 9223372036854775807, 9223372036854775808, -9223372036854775808, "
            "-9223372036854775809, " +
                big + ", 1.0, 100.0, 0.01, -0.0, 0.1]");
  // Exact decimal reading at the edges of the double range.
  EXPECT_EQ(from_json("1e400").as_double(), INFINITY);
  EXPECT_EQ(from_json("-1e400").as_double(), -INFINITY);
  // Numbers too small for a double become zero without an error, and the next check shows that the
  // minus sign survives as -0.0.
  EXPECT_EQ(from_json("0.000000001e-400").as_double(), 0.0);
  EXPECT_TRUE(std::signbit(from_json("-1e-400").as_double()));
  // The largest double is about 1.79769313486231571e308 and the next step would be 2^1024. The
  // halfway point is near 1.7976931348623158e308, so a text ending in 159 rounds up to infinity
  // and one ending in 157 rounds down to the maximum.
  EXPECT_EQ(from_json("1.7976931348623159e308").as_double(), INFINITY);
  EXPECT_EQ(from_json("1.7976931348623157e308").as_double(), std::numeric_limits<double>::max());
  // Half of the smallest subnormal is about 2.47032822920623272e-324. The text ending in 328 lies
  // just above that and rounds up to 5e-324; the one ending in 327 lies just below and rounds to
  // zero. Reading with too few digits would merge the two.
  EXPECT_EQ(from_json("2.4703282292062328e-324").as_double(), 5e-324);
  EXPECT_EQ(from_json("2.4703282292062327e-324").as_double(), 0.0);
  EXPECT_EQ(from_json("123456789012345678901234567890e-400").as_double(), 0.0);
  EXPECT_EQ(from_json("0.0000000000000000000000000001e340").as_double(), INFINITY);
  // Range has to be judged after the digits and the exponent are combined. Here the digits are
  // worth 1e-28, so an exponent of 330 gives a finite 1e302, while 340 in the line above gives
  // 1e312 and overflows.
  EXPECT_EQ(from_json("0.0000000000000000000000000001e330").as_double(), 1e302);
  // An exponent of 21 digits does not fit in 64 bits. It must act as a huge exponent and not wrap
  // round to a small or negative one.
  EXPECT_EQ(from_json("1e999999999999999999999").as_double(), INFINITY);
  // Zero stays zero whatever the exponent, so a large exponent alone must not lead to infinity.
  EXPECT_EQ(from_json("0e999999999999999999999").as_double(), 0.0);
  // These digits are the exact decimal value of the double nearest to 0.1. Digits beyond the usual
  // 17 have to be accepted and still lead to that same double.
  EXPECT_EQ(from_json("0.1000000000000000055511151231257827021181583404541015625").as_double(),
            0.1);
}

// Each limit is tried at its last accepted value and then one step beyond, so a limit that is off
// by one in either direction fails.
TEST(Reader, Limits) {
  std::string deep(kMaxDepth, '[');
  deep += std::string(kMaxDepth, ']');
  EXPECT_NO_THROW(from_json(deep));
  EXPECT_THROW(from_json("[" + deep + "]"), ParseError);
  std::string deep_obj;
  // With <= the loop runs kMaxDepth + 1 times and opens one object more than the limit allows.
  for (int i = 0; i <= kMaxDepth; ++i) deep_obj += "{\"a\":";
  EXPECT_THROW(from_json(deep_obj), ParseError);
  // The limit counts digits and not characters: a minus sign in front of the longest number is
  // still accepted, while one more digit is refused.
  const std::string longest(kMaxIntDigits, '7');
  EXPECT_EQ(to_string(from_json(longest).as_bigint()), longest);
  EXPECT_EQ(to_string(from_json("-" + longest).as_bigint()), "-" + longest);
  EXPECT_THROW(from_json(longest + "7"), ParseError);
  // Long fractions are doubles and have no digit limit.
  EXPECT_EQ(from_json("1." + std::string(10000, '0')).as_double(), 1.0);

  // A size limit per call: a longer text is refused before it is read.
  EXPECT_EQ(from_json("[1, 2]", 6).as_array().size(), 2u);
  try {
    // The seventh byte is only a space, but the size limit counts the whole text, white space
    // included. The same array without it is exactly 6 bytes and passes in the check above.
    from_json("[1, 2] ", 6);
    ADD_FAILURE() << "no error";
  } catch (const ParseError& e) {
    // The reported offset is the limit itself, the position of the first byte that is too many.
    EXPECT_STREQ(e.what(), "Text too large: 7 bytes, more than 6 (char 6)");
  }
  EXPECT_THROW(from_json(std::string(3 << 20, '['), 2 << 20), ParseError);
}

// White space is allowed around every token here, and the key "b" appears twice with values of
// different kinds.
TEST(Reader, WhitespaceDuplicatesAndOrder) {
  const Value v = from_json(" \t\r\n{ \"b\" : 1 , \"a\":[ ] ,\"b\":{\"x\":null}, \"c\":true}\n ");
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), 3u);
  auto it = o.begin();
  EXPECT_EQ(it->first, "b");  // last value wins, first position kept
  EXPECT_TRUE(it->second.is_object());
  EXPECT_EQ((++it)->first, "a");
  EXPECT_EQ((++it)->first, "c");
  // The compact writer is used because it keeps the member order; to_json would sort the keys and
  // hide it.
  EXPECT_EQ(to_json_compact(v), R"({"b":{"x":null},"a":[],"c":true})");
  // Also with enough members for the hashed index.
  std::string text = "{";
  // Makes k0 to k99, each followed by a comma, so that the closing line can add k5 and k77 a
  // second time. The object must end up with 100 members, not 102.
  for (int i = 0; i < 100; ++i)
    text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += "\"k5\": \"again\", \"k77\": -1}";
  const Value big = from_json(text);
  ASSERT_EQ(big.as_object().size(), 100u);
  EXPECT_EQ(big.find("k5")->as_string(), "again");
  EXPECT_EQ(big.find("k77")->as_int64(), -1);
  // The repeated k5 came last in the text but has to remain the sixth member, at index 5.
  EXPECT_EQ((big.as_object().begin() + 5)->first, "k5");
}

TEST(Reader, StringsAndEscapes) {
  // The escaped slash is legal input even though the canonical writer leaves a slash plain, so
  // this text would not come back unchanged.
  EXPECT_EQ(from_json(R"("\"\\\/\b\f\n\r\t")").as_string(), "\"\\/\b\f\n\r\t");
  // Hex digits are accepted in either case, while the canonical writer uses lower case.
  EXPECT_EQ(from_json(R"("\u00E9\u00e9")").as_string(), "\xc3\xa9\xc3\xa9");
  // Both halves of the surrogate pair are joined into one code point, U+1F600, and stored as four
  // UTF-8 bytes, not as two sequences of three bytes.
  EXPECT_EQ(from_json(R"("\uD83D\uDE00")").as_string(), "\xf0\x9f\x98\x80");
  // The expected value is built with a length of one, because the literal "\0" would turn into an
  // empty string.
  EXPECT_EQ(from_json(R"("\u0000")").as_string(), std::string(1, '\0'));
  EXPECT_EQ(from_json("\"\xf0\x9f\x98\x80 \xe2\x80\x94\"").as_string(),
            "\xf0\x9f\x98\x80 \xe2\x80\x94");
  // A raw 0x7f is legal inside a JSON string. The canonical writer escapes it, but the reader
  // takes both forms.
  EXPECT_EQ(from_json("\"\x7f\"").as_string(), "\x7f");
}

TEST(Reader, RefusesMalformedText) {
  struct Case {
    std::string text;
    // Byte position that the ParseError must report, counted from 0 at the start of the text.
    std::size_t offset;
  };
  // The offsets follow a few rules. A number ends where its grammar stops, so "1." and "01" are
  // read as one digit and fail at 1 on what follows. A string without an end is reported at its
  // opening quote, whereas a bad escape, raw control character or bad UTF-8 sequence is reported
  // at its own first byte. A lone surrogate points at its backslash, even if the escape after it
  // shows the problem. Where something is missing, the offset is the next byte after white space,
  // or the end of the text.
  const std::vector<Case> cases = {
      {"", 0},
      {"   ", 3},
      {"{", 1},
      {"[", 1},
      {"[1,]", 3},
      {"[1 2]", 3},
      {"{\"a\":1,}", 7},
      {"{\"a\" 1}", 5},
      {"{1:2}", 1},
      {"{'a':1}", 1},
      {"01", 1},
      {"1.", 1},
      {".5", 0},
      {"+1", 0},
      {"1e", 1},
      {"-", 0},
      {"--1", 0},
      {"tru", 0},
      {"nul", 0},
      {"nan", 0},
      {"infinity", 0},
      {"-Inf", 0},
      {"1 2", 2},
      {"\"abc", 0},
      {"\"a\\", 0},
      {"\"\\x\"", 1},
      {"\"\\u12\"", 1},
      {"\"\\u12G4\"", 1},
      {"\"\x01\"", 1},
      {"\"\n\"", 1},
      // lone surrogates are refused: no UTF-8 text can hold them
      {"\"\\ud800\"", 1},
      {"\"\\udc00\"", 1},
      {"\"\\ud800\\u0041\"", 1},
      {"\"\\ud800x\"", 1},
      {"\"\\udbff\\udbff\"", 1},
      // invalid UTF-8: stray continuation, truncated, overlong, encoded surrogate, > U+10FFFF
      {"\"\x80\"", 1},
      {"\"\xc3\"", 1},
      {"\"\xc0\xaf\"", 1},
      {"\"\xe0\x80\xaf\"", 1},
      {"\"\xed\xa0\x80\"", 1},
      {"\"\xf4\x90\x80\x80\"", 1},
      {"\"\xf8\x88\x80\x80\x80\"", 1},
      {"\xef\xbb\xbf{}", 0},
      {"[1]x", 3},
      {"{\"a\":1}}", 7},
      {std::string("[1\0]", 4), 2},
  };
  for (const auto& c : cases) {
    try {
      from_json(c.text);
      // Records the failure and goes on, so one run shows all the texts that were wrongly
      // accepted. An exception of another type is not caught here and ends the test as a failure.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ParseError& e) {
      EXPECT_EQ(e.offset(), c.offset) << c.text << ": " << e.what();
    }
  }
  try {
    from_json("[1, 2");
    FAIL();
  } catch (const ParseError& e) {
    // The text is 5 bytes long, so the offset is its end: after the 2, a comma or a closing
    // bracket was still possible.
    EXPECT_STREQ(e.what(), "Expecting ',' delimiter (char 5)");
  }
  // 0xff can't occur in UTF-8, so the byte entry point has to check the encoding just as the
  // string one does.
  const Bytes bad = {'"', 0xff, '"'};
  EXPECT_THROW(from_json_bytes(bad), ParseError);
  const Bytes good = {'{', '"', 'a', '"', ':', '1', '}'};
  EXPECT_EQ(from_json_bytes(good).find("a")->as_int64(), 1);
}

// Members are set in the order k, e, o, and z before a, and neither writer may sort them.
TEST(Writers, CompactAndPretty) {
  Object o;
  o.set("k", Array{"\xc3\xa9\x7f\n", 1.5, Object{{"z", nullptr}, {"a", true}}});
  o.set("e", Array{});
  o.set("o", Object{});
  // The compact form leaves é and 0x7f as raw bytes and escapes only the newline here.
  EXPECT_EQ(to_json_compact(o),
            "{\"k\":[\"\xc3\xa9\x7f\\n\",1.5,{\"z\":null,\"a\":true}],\"e\":[],\"o\":{}}");
  // The pretty form escapes non-ASCII text and 0x7f, indents by two spaces per level, and keeps
  // empty arrays and objects on one line.
  EXPECT_EQ(to_json_pretty(o),
            "{\n  \"k\": [\n    \"\\u00e9\\u007f\\n\",\n    1.5,\n    {\n      \"z\": null,\n"
            "      \"a\": true\n    }\n  ],\n  \"e\": [],\n  \"o\": {}\n}");
  // The second argument is the number of spaces per level.
  EXPECT_EQ(to_json_pretty(Array{1}, 4), "[\n    1\n]");
  // ASCII compact form: escapes in keys and values, big integers in full.
  Object a;
  a.set("\xc3\xa9", Array{"\xf0\x9f\x98\x80", BigInt("123456789012345678901234567890")});
  // With true the compact writer escapes non-ASCII text in keys as well as in values; member order
  // and spacing stay compact.
  EXPECT_EQ(to_json_compact(a, true),
            "{\"\\u00e9\":[\"\\ud83d\\ude00\",123456789012345678901234567890]}");
}

// Values nested a million deep, as code may build them: written and destroyed
// without recursion (a recursive walk overflows the stack long before).
TEST(Writers, MillionDeepValuesAreWrittenAndDestroyed) {
  constexpr int kDepth = 1000000;
  {
    Value v{Array{}};
    // Starts at 1 because v is already one empty array, which brings the total to exactly kDepth
    // arrays.
    for (int i = 1; i < kDepth; ++i) {
      Array a;
      // Moves the nest built so far into a new outer array, which then becomes v, so each pass
      // adds one level.
      a.push_back(std::move(v));
      v = Value(std::move(a));
    }
    const std::string text = to_json(v);
    ASSERT_EQ(text.size(), 2u * kDepth);
    EXPECT_EQ(text.substr(0, 3), "[[[");
    EXPECT_EQ(text.substr(text.size() - 3), "]]]");
    EXPECT_EQ(to_json_compact(v), text);
    // Even with no indentation the pretty form keeps its line breaks. The innermost array is "[]",
    // 2 bytes, and each of the other kDepth - 1 levels adds two brackets and two newlines: 4 *
    // (kDepth - 1) + 2 = 4 * kDepth - 2.
    EXPECT_EQ(to_json_pretty(v, 0).size(), 4u * kDepth - 2);
  }
  {
    Value v = 1;
    // Starts at 0 here, since the first value is a number and not yet a level.
    for (int i = 0; i < kDepth; ++i) {
      Object o;
      o.set("a", std::move(v));
      v = Value(std::move(o));
    }
    const std::string text = to_json(v);
    // Each level adds 6 bytes in front, {"a": with its space, and one closing brace behind; the
    // number 1 adds a single byte. That makes 7,000,001 bytes.
    ASSERT_EQ(text.size(), 6u * kDepth + 1 + kDepth);
    EXPECT_EQ(text.substr(0, 12), "{\"a\": {\"a\": ");
    // After kDepth openings of 6 bytes each comes the innermost value, followed at once by the
    // closing braces.
    EXPECT_EQ(text.substr(6u * kDepth, 4), "1}}}");
    EXPECT_EQ(serialize_dict(v.as_object()).size(), text.size());
    // The compact form drops the space after the colon, which leaves 5 bytes per opening.
    EXPECT_EQ(to_json_compact(v).size(), 5u * kDepth + 1 + kDepth);
  }  // both destroyed here
}

TEST(Writers, RoundTrip) {
  const std::string text =
      R"({"amount": 1000000000000000000000000000, "data": "00ff", "fee": 0.85, "list": [1, -2.5, "x", null, false, {"n": NaN}], "nested": {"b": [], "a": {}}, "ts": 1750000000.0, "u": "\u00e9\ud83d\ude00\u007f"})";
  const Value v = from_json(text);
  const std::string canon = to_json(v);
  // Comparison goes through canonical text because the document holds a NaN, which is not equal to
  // itself. It also levels out member order, so the compact and pretty results can be held against
  // the same string.
  EXPECT_EQ(to_json(from_json(canon)), canon);
  EXPECT_EQ(to_json(from_json(to_json_compact(v))), canon);
  EXPECT_EQ(to_json(from_json(to_json_pretty(v))), canon);
  const Value w = from_json(R"({"a": [1, 2.0, "s"], "b": {"c": null}})");
  // Without a NaN the values themselves can be compared. This also needs 2.0 to be written with
  // its ".0": as plain 2 it would come back as an integer and no longer be equal.
  EXPECT_EQ(from_json(to_json(w)), w);
  EXPECT_EQ(from_json(to_json_compact(w)), w);
}

TEST(ValueModel, AccessAndKinds) {
  Value v = from_json(R"({"i": 5, "d": 2.5, "s": "x", "b": true, "a": [1], "o": {}, "n": null})");
  EXPECT_EQ(v["i"].as_int64(), 5);
  // as_number accepts both numeric kinds and converts, whereas as_double below refuses an integer.
  EXPECT_EQ(v["i"].as_number(), 5.0);
  EXPECT_EQ(v["d"].as_number(), 2.5);
  // An integer beyond the double range is the model's TypeError, not the
  // conversion's overflow_error.
  EXPECT_THROW(from_json("1" + std::string(309, '0')).as_number(), TypeError);
  // 1 followed by 308 zeros is still below the largest double, about 1.8e308; the value above has
  // 309 zeros and is too large.
  EXPECT_EQ(from_json("-1" + std::string(308, '0')).as_number(), -1e308);
  EXPECT_EQ(v["s"].as_string(), "x");
  EXPECT_TRUE(v["b"].as_bool());
  EXPECT_EQ(v["a"].as_array().size(), 1u);
  EXPECT_TRUE(v["o"].as_object().empty());
  EXPECT_TRUE(v["n"].is_null());
  EXPECT_EQ(v.find("missing"), nullptr);
  // find returns null both for a missing key and for a value that is not an object, so it can be
  // used to probe. Indexing the array with a key further down throws instead.
  EXPECT_EQ(Value(3).find("x"), nullptr);
  try {
    v["d"].as_int64();
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "JSON value is double, expected int");
  }
  EXPECT_THROW(v["i"].as_double(), TypeError);
  EXPECT_THROW(v["s"].as_bytes(), TypeError);
  EXPECT_THROW(v["a"]["x"], TypeError);
  EXPECT_THROW(Value(-1).as_uint64(), TypeError);
  // 2^64 is one more than the largest uint64, which the next check accepts. A conversion that just
  // cut off the high bits would return 0.
  EXPECT_THROW(Value(BigInt(1) << 64).as_uint64(), TypeError);
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).as_uint64(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(Value(BigInt(12)).is_small_int());  // normalised
  // Equality works because a BigInt that fits is stored in the small form, so one number does not
  // have two unequal representations.
  EXPECT_EQ(Value(BigInt(12)), Value(12));
  // Kinds are kept apart in comparison, as they are in the output: 12 against 12.0.
  EXPECT_FALSE(Value(12) == Value(12.0));
  EXPECT_EQ(Value(Bytes{1, 2}).kind(), Kind::Bytes);
  EXPECT_EQ(Value(std::string_view("sv")).as_string(), "sv");
  Value fresh;
  fresh["a"]["b"] = 1;  // null becomes an object
  EXPECT_EQ(to_json(fresh), R"({"a": {"b": 1}})");
  // Objects compare regardless of member order.
  EXPECT_EQ(from_json(R"({"a":1,"b":2})"), from_json(R"({"b":2,"a":1})"));
  EXPECT_FALSE(from_json(R"({"a":1})") == from_json(R"({"a":1.0})"));
}

TEST(ValueModel, ObjectKeepsInsertionOrderAndIndex) {
  Object o;
  // Inserts key999 first with value 0 and key0 last with value 999, so the number in the name plus
  // the value is always 999. Insertion order is thus the reverse of numeric order and can't be
  // mistaken for it.
  for (int i = 0; i < 1000; ++i) o.set("key" + std::to_string(999 - i), i);
  EXPECT_EQ(o.size(), 1000u);
  o.set("key500", "replaced");
  EXPECT_EQ(o.size(), 1000u);
  // key500 was inserted at i = 499, and replacing its value must not move it from that position.
  EXPECT_EQ((o.begin() + 499)->first, "key500");
  EXPECT_EQ(o.find("key500")->as_string(), "replaced");
  // Erases the 334 keys whose number is divisible by 3, key0 among them, which is why erasing it
  // again returns false.
  for (int i = 0; i < 1000; i += 3) EXPECT_TRUE(o.erase("key" + std::to_string(i)));
  EXPECT_FALSE(o.erase("key0"));
  // Looks up every key after the erasures. Entries behind an erased one may have a new position,
  // so an index that was not kept in step would miss a key or still find an erased one.
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(o.contains("key" + std::to_string(i)), i % 3 != 0) << i;
  o["new"] = 1;
  EXPECT_EQ((o.end() - 1)->first, "new");
  EXPECT_EQ(o.at("new").as_int64(), 1);
  // at throws for an absent key, where find would return null and operator[] would add a member.
  EXPECT_THROW(o.at("absent"), TypeError);
  Object copy = o;
  // key998 was the second insertion, so its value is 1, and 998 is not divisible by 3, so it was
  // not erased. The lookup has to work in the copy, and again after the move.
  EXPECT_EQ(copy.find("key998")->as_int64(), 1);
  Object moved = std::move(copy);
  EXPECT_EQ(moved.find("key998")->as_int64(), 1);
  EXPECT_EQ(moved, o);
  // Small objects too.
  Object s{{"b", 1}, {"a", 2}, {"b", 3}};
  // A repeated key in an initializer list follows the rule for parsed text: b keeps its first
  // place and takes the last value, 3.
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(to_json_compact(s), R"({"b":3,"a":2})");
}

}  // namespace
}  // namespace tessaron::utils::json
