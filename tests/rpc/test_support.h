#pragma once

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tessaron::rpc::test {

using test_support::LogCapture;
using test_support::TempDir;

}  // namespace tessaron::rpc::test
