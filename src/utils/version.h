#pragma once

namespace tessaron::utils {

// Set by the build from the project version.
inline constexpr const char* kVersion = TESSARON_VERSION;

}  // namespace tessaron::utils
