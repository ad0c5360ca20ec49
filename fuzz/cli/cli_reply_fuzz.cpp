// A node's reply to a submission, and text from files and nodes laid out in
// a table: any bytes give an outcome or a clear error, and what reaches the
// terminal has no control characters.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "cli/output.h"
#include "cli/rpc_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaron::cli;
  const std::string text(reinterpret_cast<const char*>(data), size);
  HttpReply reply;
  reply.reached = true;
  reply.status = size > 0 && data[0] == '!' ? 500 : 200;
  reply.body = text;
  try {
    const SubmitOutcome o = read_submit_reply(reply);
    for (char c : o.detail) {
      if (static_cast<unsigned char>(c) < 0x20) __builtin_trap();
    }
  } catch (const std::runtime_error&) {
  }
  const std::string shown = visible(text);
  for (char c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
  }
  std::ostringstream out;
  table(out, {"A", "B"}, {{text, shown}, {shown.substr(0, 7)}});
  table(out, {text}, {{text}}, std::vector<std::size_t>{size % 9});
  if (text_width(text) > text.size()) __builtin_trap();
  return 0;
}
