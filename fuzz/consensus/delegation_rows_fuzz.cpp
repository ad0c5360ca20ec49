// The delegation store's row readers over rows of any shape: a row is taken
// or refused with StoreRowError, never anything else; a taken amount writes
// back as the decimal text the store keeps and reads again the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "consensus/delegation_store.h"
#include "utils/numeric.h"
#include "utils/sqlite.h"

namespace {

namespace sql = tessaron::utils::sqlite;
using tessaron::consensus::StoreRowError;

// Each column: a tag byte (NULL, INTEGER, REAL, TEXT, BLOB), then 8 bytes of
// number or a length byte and that many bytes.
class Cursor {
 public:
  Cursor(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ >= end_; }
  std::uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  template <typename T>
  T fixed() {
    T out{};
    std::uint8_t buf[sizeof(T)] = {};
    for (auto& b : buf) b = byte();
    std::memcpy(&out, buf, sizeof(T));
    return out;
  }
  sql::Value value() {
    switch (byte() % 5) {
      case 0:
        return std::monostate{};
      case 1:
        return fixed<std::int64_t>();
      case 2:
        return fixed<double>();
      case 3: {
        std::string s(byte(), '\0');
        for (auto& c : s) c = static_cast<char>(byte());
        return s;
      }
      default: {
        tessaron::utils::Bytes b(byte());
        for (auto& c : b) c = byte();
        return b;
      }
    }
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

template <typename Read>
void check(const sql::Row& row, Read read) {
  try {
    const auto record = read(row);
    const std::string text = tessaron::utils::to_string(record.amount);
    if (record.amount < 0 || tessaron::utils::parse_bigint(text) != record.amount) std::abort();
  } catch (const StoreRowError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  Cursor in(data, size);
  const std::size_t columns = in.byte() % 8;
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<sql::Value> values;
  for (std::size_t i = 0; i < columns; ++i) {
    names->push_back("c" + std::to_string(i));
    values.push_back(in.value());
  }
  const sql::Row row(names, values);
  check(row, tessaron::consensus::delegation_from_row);
  check(row, tessaron::consensus::unbonding_from_row);
  return 0;
}
