/*
 * Gives the shared record reader the exception types and wording of the consensus records, and
 * parses their text forms of bytes, addresses and integer keys. The hex parser reports through the
 * same style object that readers use, so malformed hex is worded alike on both paths.
 */
#include "consensus/dict_util.h"

#include <charconv>

#include "utils/numeric.h"

namespace tessaron::consensus::detail {

namespace {

namespace json = utils::json;
namespace record = utils::record;

class ConsensusStyle final : public record::Style {
 public:
  // Each branch must throw, since callers rely on no return. Bytes are reported as a string
  // because JSON carries them as hex text, and an absent value is reported as null.
  [[noreturn]] void refuse(const record::Refusal& r) const override {
    switch (r.fault) {
      case record::Fault::kMissing:
        throw std::out_of_range("missing member: " + std::string(r.key));
      case record::Fault::kHex:
        throw std::invalid_argument("invalid hex: " + std::string(r.hex_digits.substr(0, 80)));
      case record::Fault::kRange:
        throw json::TypeError(r.wanted == json::Kind::Int ? "JSON integer does not fit 64 bits"
                                                          : "JSON number is out of range");
      default: {
        const json::Kind wanted = r.wanted == json::Kind::Bytes ? json::Kind::String : r.wanted;
        const json::Kind got = r.value != nullptr ? r.value->kind() : json::Kind::Null;
        throw json::TypeError(std::string("JSON value is ") + json::kind_name(got) + ", expected " +
                              json::kind_name(wanted));
      }
    }
  }
};

constexpr ConsensusStyle kStyle;

}  // namespace

const utils::record::Style& record_style() { return kStyle; }

utils::Bytes bytes_from_hex_text(std::string_view text) {
  constexpr utils::HexPrefix kPrefix = utils::HexPrefix::kAnyCase;
  utils::Bytes out;
  if (!utils::parse_hex(text, out, {kPrefix})) {
    kStyle.refuse({record::Fault::kHex, "", "", json::Kind::Bytes, nullptr, "",
                   utils::hex_digits(text, kPrefix)});
  }
  return out;
}

// Hex is checked before length: "0x12" decodes well, then fails as "address is not 20 bytes: 12".
crypto::Address address_member(const json::Value& v) {
  const utils::Bytes b = hex_member(v);
  if (auto a = crypto::Address::from_bytes(b)) return *a;
  throw std::invalid_argument("address is not 20 bytes: " + utils::to_hex(b).substr(0, 80));
}

std::int64_t parse_int_key(std::string_view text) {
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  // The end test refuses trailing text such as "12a"; from_chars itself takes no leading space or
  // plus sign and reports overflow through ec. "-5" is accepted.
  if (text.empty() || ec != std::errc() || ptr != last) {
    throw std::invalid_argument("invalid integer key: " + std::string(text.substr(0, 40)));
  }
  return value;
}

std::string double_repr(double x) { return utils::double_text(x); }

}  // namespace tessaron::consensus::detail
