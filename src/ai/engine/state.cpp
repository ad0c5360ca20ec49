/*
 * Converts named arrays to and from a flat little-endian byte form that ends in a SHA-256 digest,
 * and computes checksums and sizes for them. Double-only dictionaries go through to_typed() first,
 * so serialising and checksumming have one implementation each. Writing checks that every array's
 * shape, element type and byte count agree before appending it. Reading verifies the digest first,
 * then parses through a bounds-checked cursor, testing each length before using it to allocate or
 * advance.
 */
#include "ai/engine/state.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "utils/utf8.h"

namespace tessaron::ai::engine {

namespace {

constexpr std::size_t kDigestSize = 32;

// Holds one digest computation: construct, update as often as needed, then call final() once, as
// nothing restarts the context afterwards.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    // If this throws, ctx_ is already constructed, so the context is still freed.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 is unavailable");
  }
  void update(const std::uint8_t* p, std::size_t n) {
    // Empty input is skipped, so the null pointer an empty vector may give never reaches the
    // library.
    if (n && EVP_DigestUpdate(ctx_.get(), p, n) != 1) throw std::runtime_error("SHA-256 failed");
  }
  void update(const std::string& s) {
    update(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  utils::Bytes final() {
    utils::Bytes out(kDigestSize);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != kDigestSize)
      throw std::runtime_error("SHA-256 failed");
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Appends v as four bytes, lowest first: 258 becomes 02 01 00 00. The parameter is 64 bits wide so
// that an oversized length or dimension is refused here, not silently cut.
void put_u32(utils::Bytes& out, std::uint64_t v, const char* what) {
  if (v > 0xffffffffULL)
    throw std::invalid_argument(std::string(what) + " " + std::to_string(v) +
                                " does not fit in 32 bits");
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The enum's underlying type is a byte, so a cast can produce values beyond the eight named ones.
bool known_dtype(DType t) { return static_cast<unsigned>(t) <= 7; }

std::string supported_list() {
  std::string s;
  for (unsigned c = 0; c <= 7; ++c) {
    if (c) s += ", ";
    s += dtype_name(static_cast<DType>(c));
  }
  return s;
}

void check_dtype(DType t) {
  if (!known_dtype(t))
    throw std::invalid_argument("Unsupported dtype 'code " +
                                std::to_string(static_cast<unsigned>(t)) +
                                "'. Supported: " + supported_list());
}

// Multiplies the dimensions, testing by division before each product so that the test itself
// cannot wrap. An empty shape gives 1, a scalar; a zero dimension skips the division and makes the
// product 0.
std::uint64_t checked_count(const std::vector<std::uint64_t>& shape) {
  std::uint64_t n = 1;
  for (std::uint64_t d : shape) {
    if (d != 0 && n > std::numeric_limits<std::uint64_t>::max() / d)
      throw std::invalid_argument("array dimensions overflow");
    n *= d;
  }
  return n;
}

template <class T>
T load_le(const std::uint8_t* p) {
  // Assembling by shifts gives the same value on any host byte order. The bits are then narrowed
  // to an integer of the target's size and copied, which preserves float patterns exactly.
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  T out;
  if constexpr (sizeof(T) == 8) {
    std::memcpy(&out, &v, 8);
  } else if constexpr (sizeof(T) == 4) {
    auto w = static_cast<std::uint32_t>(v);
    std::memcpy(&out, &w, 4);
  } else if constexpr (sizeof(T) == 2) {
    auto w = static_cast<std::uint16_t>(v);
    std::memcpy(&out, &w, 2);
  } else {
    auto w = static_cast<std::uint8_t>(v);
    std::memcpy(&out, &w, 1);
  }
  return out;
}

// Expands a 16-bit float by hand. For 0xC000 the sign is 1, exp is 16 and frac is 0, so 1024 *
// 2^(16 - 25) = 2 and the result is -2.
double half_to_double(std::uint16_t h) {
  const int sign = (h >> 15) & 1;
  const int exp = (h >> 10) & 0x1f;
  const int frac = h & 0x3ff;
  double v;
  if (exp == 0) {
    // Subnormals have no implicit leading bit and a fixed scale; this also covers zero.
    v = std::ldexp(static_cast<double>(frac), -24);
  } else if (exp == 31) {
    v = frac ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
  } else {
    // 0x400 restores the implicit leading bit. The 25 is the exponent bias of 15 plus the 10
    // fraction bits now counted as integer.
    v = std::ldexp(static_cast<double>(frac | 0x400), exp - 25);
  }
  return sign ? -v : v;
}

// Bounds-checked reader over the payload.
class Reader {
 public:
  // Borrows the bytes without owning them, so the buffer must outlive the reader and the pointers
  // take() returns.
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  std::size_t remaining() const { return n_ - pos_; }
  const std::uint8_t* take(std::size_t k, const char* what) {
    // Compares against what is left instead of adding k to pos_, which could wrap. This keeps pos_
    // at or below n_, so remaining() cannot underflow.
    if (k > remaining())
      throw std::invalid_argument(std::string("Truncated serialized state: ") + what +
                                  " runs past the end of the data");
    const std::uint8_t* at = p_ + pos_;
    pos_ += k;
    return at;
  }
  std::uint32_t u32(const char* what) { return load_le<std::uint32_t>(take(4, what)); }
  std::uint8_t u8(const char* what) { return *take(1, what); }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

}  // namespace

std::size_t dtype_size(DType t) {
  switch (t) {
    case DType::Float32:
    case DType::Int32:
      return 4;
    case DType::Float64:
    case DType::Int64:
      return 8;
    case DType::Float16:
      return 2;
    case DType::UInt8:
    case DType::Int8:
    case DType::Bool:
      return 1;
  }
  // Reached only for values outside the enum, where this throws; callers can therefore divide by
  // the returned size.
  check_dtype(t);
  return 0;
}

std::string dtype_name(DType t) {
  switch (t) {
    case DType::Float32:
      return "float32";
    case DType::Float64:
      return "float64";
    case DType::Int32:
      return "int32";
    case DType::Int64:
      return "int64";
    case DType::Float16:
      return "float16";
    case DType::UInt8:
      return "uint8";
    case DType::Int8:
      return "int8";
    case DType::Bool:
      return "bool";
  }
  // Unknown values get a printable name instead of an exception.
  return "code " + std::to_string(static_cast<unsigned>(t));
}

std::uint64_t TypedArray::element_count() const { return checked_count(shape); }

TypedArray TypedArray::from_ndarray(const NDArray& a) {
  TypedArray t;
  t.dtype = DType::Float64;
  t.shape.assign(a.shape().begin(), a.shape().end());
  t.bytes.reserve(a.size() * 8);
  for (double v : a.values()) {
    // The double's bit pattern is copied out and written lowest byte first, so 1.0 ends in the
    // bytes f0 3f and NaN payloads are kept.
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) t.bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return t;
}

NDArray TypedArray::to_ndarray() const {
  check_dtype(dtype);
  const std::uint64_t n = element_count();
  const std::size_t es = dtype_size(dtype);
  // The division comes first so that n * es cannot overflow. With 13 bytes of Float32 and n = 3,
  // 13 / 4 = 3 passes, but 12 differs from 13 and is refused.
  if (n > bytes.size() / es || n * es != bytes.size())
    throw std::invalid_argument("typed array holds " + std::to_string(bytes.size()) +
                                " bytes for " + std::to_string(n) + " elements");
  std::vector<double> v(static_cast<std::size_t>(n));
  const std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < v.size(); ++i, p += es) {
    switch (dtype) {
      case DType::Float32:
        v[i] = load_le<float>(p);
        break;
      case DType::Float64:
        v[i] = load_le<double>(p);
        break;
      case DType::Int32:
        v[i] = load_le<std::int32_t>(p);
        break;
      case DType::Int64:
        v[i] = static_cast<double>(load_le<std::int64_t>(p));
        break;
      case DType::Float16:
        v[i] = half_to_double(load_le<std::uint16_t>(p));
        break;
      case DType::UInt8:
        v[i] = *p;
        break;
      case DType::Int8:
        v[i] = static_cast<std::int8_t>(*p);
        break;
      case DType::Bool:
        // Any nonzero byte counts as true.
        v[i] = *p ? 1.0 : 0.0;
        break;
    }
  }
  Shape s(shape.begin(), shape.end());
  return NDArray(s, std::move(v));
}

TypedStateDict to_typed(const StateDict& state) {
  TypedStateDict out;
  for (const auto& [k, v] : state) out.set(k, TypedArray::from_ndarray(v));
  return out;
}

StateDict to_float64(const TypedStateDict& state) {
  StateDict out;
  for (const auto& [k, v] : state) out.set(k, v.to_ndarray());
  return out;
}

// Writes the entry count, then for each entry the name length, name, rank, dimensions, one type
// byte and the elements, and last the digest. One Float32 entry "w" of shape {2} takes 4 + 4 + 1 +
// 4 + 4 + 1 + 8 = 26 bytes, plus 32. Entries follow insertion order, so equal contents inserted
// differently give different bytes.
utils::Bytes serialize_state(const TypedStateDict& state) {
  utils::Bytes out;
  put_u32(out, state.size(), "entry count");
  for (const auto& [name, arr] : state) {
    check_dtype(arr.dtype);
    const std::uint64_t n = arr.element_count();
    const std::size_t es = dtype_size(arr.dtype);
    // The reader derives the element byte count from shape and type, as no byte length is written;
    // a mismatch would shift everything after it.
    if (n > std::numeric_limits<std::uint64_t>::max() / es || n * es != arr.bytes.size())
      throw std::invalid_argument("array '" + name + "' holds " + std::to_string(arr.bytes.size()) +
                                  " bytes for " + std::to_string(n) + " elements");
    put_u32(out, name.size(), "name length");
    out.insert(out.end(), name.begin(), name.end());
    put_u32(out, arr.shape.size(), "rank");
    for (std::uint64_t d : arr.shape) put_u32(out, d, "dimension");
    out.push_back(static_cast<std::uint8_t>(arr.dtype));
    out.insert(out.end(), arr.bytes.begin(), arr.bytes.end());
  }
  Sha256 h;
  // Covers every byte so far, including counts and shapes, and must run before the digest is
  // appended.
  h.update(out.data(), out.size());
  utils::Bytes digest = h.final();
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

utils::Bytes serialize_state(const StateDict& state) { return serialize_state(to_typed(state)); }

TypedStateDict deserialize_state(utils::ByteView data) {
  // The smallest valid input is 36 bytes: a zero entry count and the digest.
  if (data.size() < 4 + kDigestSize)
    throw std::invalid_argument("Data too short to contain a valid serialized state.");
  const std::size_t payload = data.size() - kDigestSize;
  Sha256 h;
  h.update(data.data(), payload);
  utils::Bytes computed = h.final();
  utils::ByteView stored = data.subspan(payload);
  // Both ranges are 32 bytes long, as stored is exactly the tail after payload, so comparing
  // without a second end is in bounds.
  if (!std::equal(stored.begin(), stored.end(), computed.begin()))
    throw std::invalid_argument(
        "Checksum mismatch: data is corrupted or has been tampered with. Expected " +
        utils::to_hex(stored) + ", got " + utils::to_hex(computed));
  // Ends at payload, so the digest cannot be parsed as entry data.
  Reader r(data.data(), payload);
  const std::uint32_t count = r.u32("entry count");
  TypedStateDict out;
  for (std::uint32_t e = 0; e < count; ++e) {
    const std::uint32_t name_len = r.u32("name length");
    const std::uint8_t* name_p = r.take(name_len, "name");
    if (!utils::is_valid_utf8(utils::ByteView(name_p, name_len)))
      throw std::invalid_argument("Entry name is not valid UTF-8");
    std::string name(reinterpret_cast<const char*>(name_p), name_len);
    const std::uint32_t rank = r.u32("rank");
    // Each dimension takes four bytes, so this bounds the rank before reserve() allocates. With
    // 100 bytes left, a rank above 25 is refused.
    if (rank > r.remaining() / 4)
      throw std::invalid_argument(
          "Truncated serialized state: dimensions run past the end of the data");
    TypedArray arr;
    arr.shape.reserve(rank);
    for (std::uint32_t d = 0; d < rank; ++d) arr.shape.push_back(r.u32("dimension"));
    const std::uint8_t code = r.u8("element type");
    // Must precede the cast and dtype_size(), so that es is a real element size.
    if (code > 7)
      throw std::invalid_argument("Unknown dtype code " + std::to_string(code) +
                                  ". Known codes: [0, 1, 2, 3, 4, 5, 6, 7]");
    arr.dtype = static_cast<DType>(code);
    const std::size_t es = dtype_size(arr.dtype);
    // The product is checked step by step against what the payload can still hold.
    const std::uint64_t limit = r.remaining() / es;
    std::uint64_t n = 1;
    bool zero = false;
    // Zeros are looked for first: they mean no elements however large the other dimensions are,
    // and they would divide by zero in the loop below.
    for (std::uint64_t d : arr.shape) zero = zero || d == 0;
    if (!zero)
      for (std::uint64_t d : arr.shape) {
        // Keeps n at or below limit. With a limit of 6, shape {2, 3} reaches 6, while {2, 4} stops
        // because 2 exceeds 6 / 4 = 1.
        if (n > limit / d)
          throw std::invalid_argument(
              "Truncated serialized state: elements run past the end of the data");
        n *= d;
      }
    if (zero) n = 0;
    // A scalar skips the loop with n = 1, so this call is what checks that its single element is
    // present.
    const std::uint8_t* el = r.take(static_cast<std::size_t>(n * es), "elements");
    arr.bytes.assign(el, el + n * es);
    out.set(name, std::move(arr));
  }
  return out;
}

// Sorts pointers to the entries by name, so insertion order has no effect and no array is copied.
// Names are unique within the map, so the order is unambiguous. Shape and element type are not
// hashed: reshaping an array leaves the checksum unchanged.
std::string compute_checksum(const TypedStateDict& state) {
  std::vector<const TypedStateDict::Entry*> entries;
  for (const auto& e : state) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  Sha256 h;
  for (const auto* e : entries) {
    h.update(e->first);
    h.update(e->second.bytes.data(), e->second.bytes.size());
  }
  return utils::to_hex(h.final());
}

std::string compute_checksum(const StateDict& state) { return compute_checksum(to_typed(state)); }

// Counts element bytes as implied by shape and type; names, headers and the digest are left out.
std::uint64_t state_dict_size(const TypedStateDict& state) {
  std::uint64_t total = 0;
  for (const auto& [k, v] : state) total += v.element_count() * dtype_size(v.dtype);
  return total;
}

std::uint64_t state_dict_size(const StateDict& state) {
  std::uint64_t total = 0;
  // Elements here are doubles, hence eight bytes each, which matches what to_typed() would
  // produce.
  for (const auto& [k, v] : state) total += v.size() * 8;
  return total;
}

}  // namespace tessaron::ai::engine
