// Gas constants and the per-frame gas meter.
#pragma once

#include <cstdint>
#include <string>

namespace tessaron::vm {

inline constexpr std::int64_t SSTORE_SET_GAS = 20000;
inline constexpr std::int64_t SSTORE_RESET_GAS = 5000;
inline constexpr std::int64_t SSTORE_REFUND_GAS = 15000;
inline constexpr std::int64_t LOG_DATA_GAS = 8;
inline constexpr std::int64_t LOG_TOPIC_GAS = 375;
inline constexpr std::int64_t MEMORY_GAS_WORD = 3;
inline constexpr std::int64_t MEMORY_GAS_QUADRATIC = 1;
inline constexpr std::int64_t CALL_VALUE_TRANSFER_GAS = 9000;
inline constexpr std::int64_t CALL_NEW_ACCOUNT_GAS = 25000;
inline constexpr std::int64_t EXP_BYTE_GAS = 50;
inline constexpr std::int64_t COPY_GAS_PER_WORD = 3;
inline constexpr std::int64_t CREATE_DATA_GAS = 200;
// Per 32-byte word hashed by the hash instructions and by VERIFY_SIG over its message.
inline constexpr std::int64_t SHA_WORD_GAS = 12;
inline constexpr std::int64_t BLAKE2B_WORD_GAS = 8;

// "Out of gas: need N, have R remaining (used U of L)".
std::string out_of_gas_message(const std::string& need, std::int64_t remaining, std::int64_t used,
                               std::int64_t limit);

class GasMeter {
 public:
  explicit GasMeter(std::int64_t gas_limit);

  std::int64_t gas_limit() const { return limit_; }
  std::int64_t gas_used() const { return used_; }
  std::int64_t gas_remaining() const { return limit_ - used_; }
  std::int64_t gas_refund() const { return refund_; }

  // Throws OutOfGasError (meter then empty) or std::invalid_argument for a negative amount.
  void consume(std::int64_t amount);
  void consume_all() { used_ = limit_; }
  void return_gas(std::int64_t amount);
  void add_refund(std::int64_t amount);
  void sub_refund(std::int64_t amount) { refund_ = refund_ > amount ? refund_ - amount : 0; }
  std::int64_t effective_refund() const { return refund_ < used_ / 5 ? refund_ : used_ / 5; }
  std::int64_t effective_gas_used() const { return used_ - effective_refund(); }
  std::int64_t gas_for_call(std::int64_t requested) const {
    std::int64_t rem = gas_remaining();
    std::int64_t cap = rem - rem / 64;
    return requested < cap ? requested : cap;
  }
  bool has_gas(std::int64_t amount) const { return gas_remaining() >= amount; }
  void reset(std::int64_t limit) {
    limit_ = limit;
    used_ = 0;
    refund_ = 0;
  }
  std::string to_string() const;

 private:
  std::int64_t limit_;
  std::int64_t used_ = 0;
  std::int64_t refund_ = 0;
};

}  // namespace tessaron::vm
