/*
 * Builds the shared out-of-gas text and does the checked changes to a meter's used and refund
 * counts. Refunds build up apart from used gas, so adding one leaves the remaining gas unchanged.
 */
#include "vm/gas.h"

#include <stdexcept>

#include "vm/errors.h"

namespace tessaron::vm {

std::string out_of_gas_message(const std::string& need, std::int64_t remaining, std::int64_t used,
                               std::int64_t limit) {
  return "Out of gas: need " + need + ", have " + std::to_string(remaining) + " remaining (used " +
         std::to_string(used) + " of " + std::to_string(limit) + ")";
}

GasMeter::GasMeter(std::int64_t gas_limit) : limit_(gas_limit) {
  if (gas_limit < 0) throw std::invalid_argument("Gas limit cannot be negative");
}

void GasMeter::consume(std::int64_t amount) {
  if (amount < 0) throw std::invalid_argument("Cannot consume negative gas");
  // Comparing with the remainder avoids computing used_ + amount, which could overflow.
  if (amount > limit_ - used_) {
    // The text must be built before used_ is raised to the limit, or it would report 0 remaining.
    std::string msg = out_of_gas_message(std::to_string(amount), limit_ - used_, used_, limit_);
    used_ = limit_;
    throw OutOfGasError(msg);
  }
  used_ += amount;
}

void GasMeter::return_gas(std::int64_t amount) {
  if (amount < 0) throw std::invalid_argument("Cannot return negative gas");
  // Clamps at zero: returning 150 with 100 used leaves 0, not -50.
  used_ = used_ > amount ? used_ - amount : 0;
}

void GasMeter::add_refund(std::int64_t amount) {
  if (amount < 0) throw std::invalid_argument("Cannot add negative refund");
  refund_ += amount;
}

std::string GasMeter::to_string() const {
  return "GasMeter(limit=" + std::to_string(limit_) + ", used=" + std::to_string(used_) +
         ", remaining=" + std::to_string(gas_remaining()) + ", refund=" + std::to_string(refund_) +
         ")";
}

}  // namespace tessaron::vm
