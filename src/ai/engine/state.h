#pragma once
// State dictionaries and their checksummed byte form.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ai/engine/ndarray.h"
#include "utils/bytes.h"

namespace tessaron::ai::engine {

// Insertion-ordered map from names to values; setting an existing name keeps its position.
template <class V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;
  OrderedMap() = default;
  OrderedMap(std::initializer_list<Entry> init) {
    for (const auto& e : init) set(e.first, e.second);
  }
  void set(const std::string& key, V value) {
    if (V* v = find(key)) {
      *v = std::move(value);
    } else {
      index_.emplace(key, entries_.size());
      entries_.emplace_back(key, std::move(value));
    }
  }
  V* find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  const V* find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(const std::string& key) const { return find(key) != nullptr; }
  const V& at(const std::string& key) const {
    if (const V* v = find(key)) return *v;
    throw std::out_of_range("no entry named '" + key + "'");
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> k;
    for (const auto& e : entries_) k.push_back(e.first);
    return k;
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  bool operator==(const OrderedMap& o) const { return entries_ == o.entries_; }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;  // lookup only, never iterated
};

using StateDict = OrderedMap<NDArray>;

enum class DType : std::uint8_t {
  Float32 = 0,
  Float64 = 1,
  Int32 = 2,
  Int64 = 3,
  Float16 = 4,
  UInt8 = 5,
  Int8 = 6,
  Bool = 7,
};

std::size_t dtype_size(DType t);
std::string dtype_name(DType t);

// A typed array: element type, dimensions and the elements in row-major little-endian bytes.
struct TypedArray {
  DType dtype = DType::Float64;
  std::vector<std::uint64_t> shape;
  utils::Bytes bytes;

  static TypedArray from_ndarray(const NDArray& a);
  // Elements converted to doubles (int64 to the nearest double).
  NDArray to_ndarray() const;
  std::uint64_t element_count() const;
  bool operator==(const TypedArray&) const = default;
};

using TypedStateDict = OrderedMap<TypedArray>;

TypedStateDict to_typed(const StateDict& state);
StateDict to_float64(const TypedStateDict& state);

utils::Bytes serialize_state(const TypedStateDict& state);
utils::Bytes serialize_state(const StateDict& state);
// Verifies the trailing SHA-256 before reading anything; every refusal is
// std::invalid_argument and nothing partial is returned.
TypedStateDict deserialize_state(utils::ByteView data);
// Order-independent SHA-256 over names and element bytes, 64 lower-case hex digits.
std::string compute_checksum(const TypedStateDict& state);
std::string compute_checksum(const StateDict& state);
std::uint64_t state_dict_size(const TypedStateDict& state);
std::uint64_t state_dict_size(const StateDict& state);

}  // namespace tessaron::ai::engine
