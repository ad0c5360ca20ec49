#pragma once

#include <stdexcept>

namespace tessaron::ai::engine {

// Raised by the abstract operations (forward, load, step) of the base classes.
class NotImplementedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace tessaron::ai::engine
