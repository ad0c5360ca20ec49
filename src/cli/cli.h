#pragma once

// The command-line tool `tessaron`, callable in-process: run() parses the
// arguments (without the program name), runs the command and answers the
// exit status: 0 on success and on refusals a command reports itself, 1 on a
// fatal error, 2 for a malformed command line, 130 on Ctrl+C.

#include <iosfwd>
#include <string>
#include <vector>

#include "utils/logging.h"

namespace tessaron::utils {
class Clock;
}  // namespace tessaron::utils

namespace tessaron::cli {

class Console;
class RpcTransport;

// What a run reads and writes besides its arguments; null members take the
// process's own (terminal, HTTP client, system clock).
struct Io {
  Console* console = nullptr;
  RpcTransport* rpc = nullptr;
  const utils::Clock* clock = nullptr;
};

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, Io io = {});

// The level TESSARON_LOG_LEVEL names, in any case (absent or unknown: INFO).
utils::LogLevel log_level(const char* value);

// The program: log level from TESSARON_LOG_LEVEL, line-buffered output, the
// Ctrl+C handler, then run() on the process's streams.
int main_entry(int argc, char** argv);

}  // namespace tessaron::cli
