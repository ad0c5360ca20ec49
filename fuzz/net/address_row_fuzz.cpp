// Rows of a tampered address book: an entry or nothing, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/address_book.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tessaron::net::Cell;
  std::vector<Cell> row;
  std::size_t i = 0;
  // Stops at seven cells, so rows can also come out shorter, down to none.
  while (i < size && row.size() < 7) {
    const std::uint8_t kind = data[i++] % 5;
    if (kind == 0) {
      row.emplace_back(std::monostate{});
    } else if (kind == 1 && i + 8 <= size) {
      std::int64_t v;
      // The input has no alignment guarantee, so the number is copied out rather than read through
      // a cast pointer.
      std::memcpy(&v, data + i, 8);
      i += 8;
      row.emplace_back(v);
    } else if (kind == 2 && i + 8 <= size) {
      double v;
      std::memcpy(&v, data + i, 8);
      i += 8;
      row.emplace_back(v);
    } else {
      // Numeric kinds with fewer than 8 bytes left also land here and become text.
      const std::size_t n = i < size ? data[i++] : 0;
      // Cuts the claimed length to what remains: 200 with 5 bytes left takes 5. The index never
      // passes size, so the subtraction cannot wrap.
      const std::size_t take = n < size - i ? n : size - i;
      if (kind == 4) {
        row.emplace_back(tessaron::utils::Bytes(data + i, data + i + take));
      } else {
        row.emplace_back(std::string(reinterpret_cast<const char*>(data + i), take));
      }
      i += take;
    }
  }
  const auto a = tessaron::net::address_from_row(row);
  // No entry is a valid answer, but a returned one must not carry negative counts.
  if (a && (a->failures < 0 || a->successes < 0)) std::abort();
  return 0;
}
