#pragma once

#include <string_view>

namespace tessaron::utils {

// The project version ("0.3.0"), set by the build on one source file.
std::string_view version() noexcept;

}  // namespace tessaron::utils
