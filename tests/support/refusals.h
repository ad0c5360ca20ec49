#pragma once

// What a call did, for tables of hostile input: readers refuse with
// std::invalid_argument, anything else escaping is a fault.

#include <array>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace tessaron::test_support {

// Numbers beyond the double range as JSON text: integers of 310 and 401
// digits of both signs, and a double literal (it reads as an infinity).
inline const std::array<std::string, 4>& numbers_beyond_double() {
  static const std::array<std::string, 4> numbers = {"1" + std::string(309, '0'),
                                                     "-1" + std::string(309, '0'),
                                                     "1" + std::string(400, '0'), "1e400"};
  return numbers;
}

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

// True when a reader's outcome for numbers_beyond_double()[i] is right: an
// integer is refused, the infinity is refused or read; nothing else escapes.
inline bool beyond_double_handled(const std::string& number, const std::string& got) {
  if (got.rfind("refused: ", 0) == 0) return true;
  return got == "ok" && number.find('e') != std::string::npos;
}

// The text of the E the call throws, else "<no error>"; anything else
// escapes.
template <class E, class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

// The text of the std::invalid_argument the call throws, else "<no error>".
inline std::string message_of(const std::function<void()>& f) {
  return error_text<std::invalid_argument>(f);
}

}  // namespace tessaron::test_support
