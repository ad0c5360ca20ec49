/*
 * Returns the version text that the build supplies as a macro.
 */
#include "utils/version.h"

namespace tessaron::utils {

std::string_view version() noexcept { return TESSARON_VERSION; }

}  // namespace tessaron::utils
