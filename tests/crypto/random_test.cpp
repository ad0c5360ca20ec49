/*
 * Checks uuid4 with sources that repeat one byte, which exposes the fixed bits, and with its
 * default source, which must not repeat an id.
 */
#include "crypto/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tessaron::crypto {
namespace {

TEST(Uuid4, VersionAndVariantBitsOverTheGivenBytes) {
  const auto fill = [](std::uint8_t b) {
    return RandomSource([b](std::span<std::uint8_t> out) {
      for (auto& x : out) x = b;
    });
  };
  // Byte 6 turns from 0xff into 0x4f and byte 8 into 0xbf; the other bits pass through.
  EXPECT_EQ(uuid4(fill(0xff)), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(uuid4(fill(0x00)), "00000000-0000-4000-8000-000000000000");
}

TEST(Uuid4, SecureSourceGivesDistinctIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = uuid4();
    ASSERT_EQ(id.size(), 36u);
    // Eight digits, a dash, four digits and a dash come before the version digit.
    EXPECT_EQ(id[14], '4');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace tessaron::crypto
