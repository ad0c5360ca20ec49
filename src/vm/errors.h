// Error kinds of the contract machine. Inside the interpreter failures travel as
// status codes; these types are thrown by the stand-alone stack, memory and gas
// meter operations and by the precompiles.
#pragma once

#include <stdexcept>
#include <string>

namespace tessaron::vm {

class VMError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class InvalidJumpError : public VMError {
 public:
  using VMError::VMError;
};
class WriteInStaticCallError : public VMError {
 public:
  using VMError::VMError;
};

class OutOfGasError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class StackOverflowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class StackUnderflowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class MemoryLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class MemoryAccessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class PrecompileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tessaron::vm
