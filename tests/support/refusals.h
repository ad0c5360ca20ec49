#pragma once

// What a call did, for tables of hostile input: readers refuse with
// std::invalid_argument, anything else escaping is a fault.

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace tessaron::test_support {

// "ok", "refused: <text>" for std::invalid_argument, else what escaped.
inline std::string outcome(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const std::invalid_argument& e) {
    return std::string("refused: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("escaped ") + typeid(e).name() + ": " + e.what();
  }
}

// The text of the std::invalid_argument the call throws, else "<no error>".
inline std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace tessaron::test_support
