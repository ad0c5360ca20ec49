/*
 * Dispatches on the first four bytes of revert data: the two known selectors lead to helpers that
 * receive the payload with the selector cut off, and other data is shown as hex. The reverse
 * direction, encode_revert, lays out a message so that decode reads it back. Apart from constant
 * tables there is no state, so calls are independent.
 */
#include "vm/revert_decoder.h"

#include <exception>

#include "utils/logging.h"
#include "utils/utf8.h"

namespace tessaron::vm {

const utils::Bytes RevertDecoder::ERROR_SELECTOR = {0x08, 0xc3, 0x79, 0xa0};
const utils::Bytes RevertDecoder::PANIC_SELECTOR = {0x4e, 0x48, 0x7b, 0x71};

const std::map<std::uint64_t, std::string>& RevertDecoder::PANIC_CODES() {
  static const std::map<std::uint64_t, std::string> codes = {
      {0x00, "Generic compiler panic"},
      {0x01, "Assert condition failed"},
      {0x11, "Arithmetic overflow or underflow"},
      {0x12, "Division or modulo by zero"},
      {0x21, "Invalid enum conversion"},
      {0x22, "Storage encoding error"},
      {0x31, "Array pop on empty array"},
      {0x32, "Array index out of bounds"},
      {0x41, "Too much memory allocated"},
      {0x51, "Zero-initialized function pointer called"},
  };
  return codes;
}

namespace {

bool starts_with(utils::ByteView data, const utils::Bytes& prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}


}  // namespace

std::string RevertDecoder::decode(utils::ByteView data) {
  try {
    if (data.empty()) return "Unknown error";
    if (starts_with(data, ERROR_SELECTOR)) return _decode_error_string(data.subspan(4));
    if (starts_with(data, PANIC_SELECTOR)) return _decode_panic(data.subspan(4));
    // Only the selector is shown here; arguments after it are dropped. Data of one to three bytes
    // cannot hold a selector and is printed whole.
    if (data.size() >= 4) return "Custom error: 0x" + utils::to_hex(data.subspan(0, 4));
    return "0x" + utils::to_hex(data);
  } catch (const std::exception& e) {
    utils::get_logger("vm.revert_decoder")
        .debug(utils::strprintf("Revert data decode failed, returning raw hex: %s", e.what()));
    return "0x" + utils::to_hex(data);
  }
}

std::string RevertDecoder::_decode_error_string(utils::ByteView payload) {
  // Two 32-byte words, offset and length, must precede the text. The offset word is not read: the
  // text is taken to start at byte 64.
  if (payload.size() < 64) return "Error (malformed): 0x" + utils::to_hex(payload);
  Word length = Word::from_be32(payload.data() + 32);
  if (length.is_zero()) return "Error: (empty message)";
  std::size_t avail = payload.size() - 64;
  // The declared length is capped by the bytes present. With 36 bytes available, a length of 5
  // gives 5 and a length of 1000 gives 36, so subspan stays in range.
  std::size_t n = (length.fits64() && length.w[0] < avail) ? length.w[0] : avail;
  utils::ByteView text = payload.subspan(64, n);
  if (utils::is_valid_utf8(text)) return "Error: " + utils::to_string(text);
  return "Error: 0x" + utils::to_hex(text);
}

std::string RevertDecoder::_decode_panic(utils::ByteView payload) {
  if (payload.size() < 32) return "Panic (malformed): 0x" + utils::to_hex(payload);
  Word code = Word::from_be32(payload.data());
  std::string hex = code.to_hex().substr(2);
  // to_hex drops leading zeros, so code 1 arrives as "1" and is shown as "01".
  if (hex.size() < 2) hex.insert(0, "0");
  std::string description = "Unknown panic code";
  if (code.fits64()) {
    auto it = PANIC_CODES().find(code.w[0]);
    if (it != PANIC_CODES().end()) description = it->second;
  }
  return "Panic(0x" + hex + "): " + description;
}

utils::Bytes RevertDecoder::encode_revert(std::string_view message) {
  utils::Bytes out(ERROR_SELECTOR);
  utils::Bytes w = Word(32).to_bytes();
  out.insert(out.end(), w.begin(), w.end());
  w = Word(message.size()).to_bytes();
  out.insert(out.end(), w.begin(), w.end());
  out.insert(out.end(), message.begin(), message.end());
  // Pads the text with zeros to a multiple of 32 after the 68 bytes of selector, offset and
  // length: 5 characters give 100 bytes, an empty message gives 68.
  out.resize(68 + (message.size() + 31) / 32 * 32, 0);
  return out;
}

}  // namespace tessaron::vm
