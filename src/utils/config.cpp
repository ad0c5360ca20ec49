/*
 * Turns YAML text into a checked NodeConfig and looks up environment variables. NodeConfig::load
 * reads the file under a size limit, parse_yaml converts it to a json::Value tree, and from_dict
 * hands each map in that tree to a read function through a Section. Each of these functions starts
 * from a struct holding its defaults and overwrites fields from the keys it finds. Bad syntax,
 * tags, kinds and ranges are raised as ConfigError, with the full key name where there is one.
 * load_config_or_defaults catches such an error, reports it and returns the defaults instead.
 */
#include "utils/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "utils/logging.h"
#include "utils/numeric.h"
#include "utils/record.h"

namespace tessaron::utils {

namespace fs = std::filesystem;

// A variable set to nothing gives an empty string, not nullopt. The value is copied out because a
// later change to the environment may invalidate the pointer getenv returned.
std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
  // A string_view need not end in a zero byte, which getenv requires, hence the temporary string.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Built on the first call, which the language makes thread-safe, and shared by every caller after
// that.
Environment& process_environment() {
  static ProcessEnvironment env;
  return env;
}

// A name missing from the map reads as unset, just as in the process environment.
std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------
// YAML reading

namespace {

// A configuration file is small; these bounds keep a hostile file (huge, or
// an alias bomb that expands exponentially) from exhausting memory.
constexpr std::uintmax_t kMaxConfigFileBytes = 1 << 20;
// Counted per visit, not per node in the text: an alias is converted again at each place it is
// used, so ten aliases to a list of 100 scalars cost over 1000.
constexpr std::size_t kMaxYamlNodes = 100000;
// Bounds the recursion of convert. The root is depth 0 and depth 64 still passes, so 65 levels are
// accepted, the root included.
constexpr int kMaxYamlDepth = 64;
// Counts digits only, without a sign or a 0o or 0x in front, and applies to every radix.
constexpr std::size_t kMaxIntegerDigits = 1000;

// What yaml-cpp expands a "!!" tag to: "!!int" arrives as this prefix followed by "int".
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// False on empty text, unlike std::all_of, so that a lone "+" or "-" is not taken for an integer
// once its sign is dropped.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return hex_digit_value(c) >= 0; }

// Multiplies and adds digit by digit: "1f" in radix 16 gives 1, then 1 * 16 + 15 = 31. The digits
// must have been checked before, since hex_digit_value answers -1 for anything else.
BigInt parse_radix(std::string_view digits, int radix) {
  BigInt v = 0;
  for (char c : digits) v = v * radix + hex_digit_value(c);
  return v;
}

// Gives nullopt for text that is no integer, so the caller can try the next type. "0o17" becomes
// 15 and "0x1F" becomes 31, while "017" takes the decimal branch. "-0x1F" matches no branch and
// ends up as text.
std::optional<json::Value> resolve_int(std::string_view s) {
  std::string_view digits = s;
  int radix = 10;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (all_of(digits, is_dec)) {
    radix = 10;
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of(s.substr(2), is_oct)) {
    radix = 8;  // core schema: 0o and 0x forms carry no sign
    digits = s.substr(2);
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(s.substr(2), is_hex)) {
    radix = 16;
    digits = s.substr(2);
  } else {
    return std::nullopt;
  }
  // Checked after the branches, so it covers all three forms, and before the conversion, whose
  // cost grows faster than the digit count. An integer that is too long is an error and does not
  // fall through to a float or text.
  if (digits.size() > kMaxIntegerDigits) throw ConfigError("YAML integer is too long");
  // Passes s and not digits, because the sign was removed from digits.
  if (radix == 10) return json::Value(parse_bigint(s));
  return json::Value(parse_radix(digits, radix));
}

// Checks the grammar by hand because from_chars also accepts words such as "inf", which must stay
// text here. Bare digits pass too, so resolve_int has to run first.
bool is_float_text(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_dec(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_dec(s[i])) ++i, ++frac_digits;
    // ".5" and "5." are floats; "." alone is not.
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  // An exponent needs at least one digit after its optional sign: "1e5" passes, "1e" and "1e+" do
  // not.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // The whole text must be used up. "1.2.3" stops at the second dot, at index 3 of 5, and so stays
  // text.
  return i == s.size();
}

// The sign is taken off first, since from_chars refuses a leading "+", and put back at the end,
// which also keeps "-0.0" negative.
std::optional<json::Value> resolve_float(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    double inf = std::numeric_limits<double>::infinity();
    return json::Value(neg ? -inf : inf);
  }
  // Compared with s, not body: a signed ".nan" is not a NaN in the core schema and ends up as
  // text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN")
    return json::Value(std::numeric_limits<double>::quiet_NaN());
  if (!is_float_text(s)) return std::nullopt;
  std::string text(body);
  // is_float_text has made sure that a digit or a dot follows the sign, so text is not empty here.
  // ".5" becomes "0.5".
  if (text.front() == '.') text.insert(text.begin(), '0');
  double d = 0.0;
  // On an out-of-range result d is left unchanged, so "1e400" would read as 0 without the branch
  // below.
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the double range: the nearest value is an infinity or zero.
    d = std::strtod(text.c_str(), nullptr);
  } else if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return json::Value(neg ? -d : d);
}

// A plain (unquoted) scalar under the YAML 1.2 core schema.
json::Value resolve_plain(const std::string& s) {
  // Only these spellings count. "yes", "no" and "tRUE" fall through every test and stay text.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return json::Value();
  if (s == "true" || s == "True" || s == "TRUE") return json::Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return json::Value(false);
  // Integers are tried before floats because digits alone satisfy both: 12 must become an Int and
  // 12.0 a Double.
  if (auto v = resolve_int(s)) return *v;
  if (auto v = resolve_float(s)) return *v;
  return json::Value(s);
}

std::string mark_text(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  if (m.line < 0) return "";
  return " at line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

// Walks the node tree depth first and builds the matching json::Value. The node count runs across
// the whole recursion, so each document needs a converter of its own.
class YamlConverter {
 public:
  json::Value convert(const YAML::Node& n, int depth) {
    if (++nodes_ > kMaxYamlNodes) throw ConfigError("YAML document has too many nodes");
    if (depth > kMaxYamlDepth) throw ConfigError("YAML document is nested too deeply");
    // yaml-cpp gives a plain scalar the tag "?" and a quoted one "!". An explicit tag replaces
    // either.
    const std::string& tag = n.Tag();
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        check_tag(n, tag, {"", "?", "!", "null"});
        return json::Value();
      case YAML::NodeType::Scalar:
        return scalar(n, tag);
      case YAML::NodeType::Sequence: {
        check_tag(n, tag, {"", "?", "!", "seq"});
        json::Array out;
        for (const auto& item : n) out.push_back(convert(item, depth + 1));
        return json::Value(std::move(out));
      }
      case YAML::NodeType::Map: {
        check_tag(n, tag, {"", "?", "!", "map"});
        json::Object out;
        for (const auto& kv : n) {
          if (!kv.first.IsScalar() && !kv.first.IsNull())
            throw ConfigError("YAML map keys must be scalars" + mark_text(kv.first));
          // Keys do not pass through convert, so they are counted here, and the limit is checked
          // when the value is converted. A map of n scalar pairs costs 2n + 1 nodes.
          ++nodes_;
          // Keys are kept as text and never resolved: the key 1 becomes "1", and an empty key or
          // "~" becomes "null".
          out.set(kv.first.IsNull() ? std::string("null") : kv.first.Scalar(),
                  convert(kv.second, depth + 1));
        }
        return json::Value(std::move(out));
      }
    }
    // Every node type returns inside the switch; this satisfies the compiler and covers a value
    // outside the enumeration.
    return json::Value();
  }

 private:
  // Compares the tag without its standard prefix, so "!!map" passes for a map and "!!str" on a
  // list is refused. The message shows the tag in full.
  static void check_tag(const YAML::Node& n, const std::string& tag,
                        std::initializer_list<std::string_view> allowed) {
    std::string_view t = tag;
    if (t.substr(0, kTagPrefix.size()) == kTagPrefix) t.remove_prefix(kTagPrefix.size());
    for (std::string_view a : allowed)
      if (t == a) return;
    throw ConfigError("Unsupported YAML tag " + tag + mark_text(n));
  }

  // Quotes decide the type: 8080 becomes an Int and "8080" stays text, which an integer setting
  // then refuses. An explicit core tag overrides the quotes, so !!int "12" is an Int.
  static json::Value scalar(const YAML::Node& n, const std::string& tag) {
    const std::string& s = n.Scalar();
    if (tag == "?") return resolve_plain(s);
    if (tag == "!" || tag.empty()) return json::Value(s);  // quoted: always text
    std::string_view t = tag;
    if (t.substr(0, kTagPrefix.size()) == kTagPrefix) {
      t.remove_prefix(kTagPrefix.size());
      if (t == "str") return json::Value(s);
      // The text is resolved as if it were plain and its kind is then compared with the tag:
      // "!!int 1.5" is refused, and "!!float 3" is converted to 3.0 below.
      json::Value v = resolve_plain(s);
      if ((t == "int" && v.is_int()) || (t == "float" && v.is_double()) ||
          (t == "bool" && v.is_bool()) || (t == "null" && v.is_null()))
        return v;
      if (t == "float" && v.is_int()) {
        // This n hides the node of the same name until the end of the block. An integer of up to
        // 1000 digits can exceed the double range and then becomes an infinity, as "1e400" does in
        // resolve_float.
        const BigInt& n = v.as_bigint();
        try {
          return json::Value(to_double(n));
        } catch (const std::overflow_error&) {
          const double inf = std::numeric_limits<double>::infinity();
          return json::Value(n < 0 ? -inf : inf);
        }
      }
      if (t == "int" || t == "float" || t == "bool" || t == "null")
        throw ConfigError("YAML value \"" + s + "\" does not match its tag " + tag + mark_text(n));
    }
    throw ConfigError("Unsupported YAML tag " + tag + mark_text(n));
  }

  std::size_t nodes_ = 0;
};

}  // namespace

json::Value parse_yaml(std::string_view text) {
  // The reader's memory grows many times over the text: bounded like a file.
  if (text.size() > kMaxConfigFileBytes) throw ConfigError("YAML document is larger than 1 MiB");
  YAML::Node root;
  // Turns the library's exception into ConfigError, so callers need not know yaml-cpp. Empty text
  // is no error: it loads as a null node, which from_dict takes as an empty map.
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    throw ConfigError(std::string("Invalid YAML: ") + e.what());
  }
  YamlConverter conv;
  return conv.convert(root, 0);
}

// ---------------------------------------------------------------------------
// Typed reading of the document

namespace {

// Words the value found for an error message. Text and bytes are named by kind only, so their
// content does not appear in messages or logs.
std::string describe(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return "nothing (null)";
    case json::Kind::Bool:
      return v.as_bool() ? "true" : "false";
    case json::Kind::Int: {
      std::string s = to_string(v.as_bigint());
      return s.size() > 40 ? "a very long integer" : s;
    }
    case json::Kind::Double:
      return "a number with a fraction";
    case json::Kind::String:
      return "text";
    case json::Kind::Bytes:
      return "bytes";
    case json::Kind::Array:
      return "a list";
    case json::Kind::Object:
      return "a map";
  }
  return "a value";
}

// Refusals of configuration values name the full key ("network.p2p_port"):
// a record's name is its section's prefix.
class ConfigStyle final : public record::Style {
 public:
  // Must not return: the readers go on as if the value were good once a check has passed.
  [[noreturn]] void refuse(const record::Refusal& r) const override {
    const std::string name = std::string(r.record) + std::string(r.key);
    // A number out of its range is shown as it is.
    const std::string got = r.value == nullptr ? "nothing"
                            : r.fault == record::Fault::kRange && r.value->is_double()
                                ? double_text(r.value->as_double())
                                : describe(*r.value);
    // Tested before the section case, because from_dict also passes Object as the wanted kind and
    // would otherwise get a message about a section with an empty name.
    if (r.fault == record::Fault::kNotObject)
      throw ConfigError("Configuration document must be a map, got " + got);
    if (r.wanted == json::Kind::Object)
      throw ConfigError("Configuration section \"" + name + "\" must be a map, got " + got);
    throw ConfigError("Invalid configuration value for \"" + name + "\": expected " +
                      std::string(r.expected) + ", got " + got);
  }
};

constexpr ConfigStyle kConfigStyle;

// A view of one map in the document together with the dotted prefix of its keys. It does not own
// the map, so the document must outlive it. A null obj_ stands for an absent section.
class Section {
 public:
  Section(const json::Object* obj, std::string prefix) : obj_(obj), prefix_(std::move(prefix)) {}

  // A sub-section: absent gives an empty section; present must be a map.
  Section section(std::string_view key) const {
    const json::Value* v = reader().find(key);
    if (v == nullptr) return Section(nullptr, name(key) + ".");
    // A section written with nothing under it is present but null, so it is refused here and not
    // treated as absent.
    if (!v->is_object()) reader().refuse(record::Fault::kKind, key, json::Kind::Object, v);
    return Section(&v->as_object(), name(key) + ".");
  }

  // This and the other readers pass the current value of out as the fallback, so the default must
  // be in place before the call.
  void read(std::string_view key, bool& out) const {
    out = reader("true or false").boolean_or(key, out);
  }

  void read(std::string_view key, std::string& out) const {
    out = reader("text").text_or(key, out);
  }

  void read(std::string_view key, fs::path& out) const {
    if (has(key)) out = reader("a path as text").text(key);
  }

  // An optional setting has three cases: an explicit null clears it, an absent key keeps the
  // default, and a value replaces it. The optional overloads below follow the same rule.
  void read(std::string_view key, std::optional<fs::path>& out) const {
    if (is_null(key)) {
      out.reset();
    } else if (has(key)) {
      out = reader("a path as text").text(key);
    }
  }

  void read_int(std::string_view key, std::int64_t& out, std::int64_t lo, std::int64_t hi,
                const char* expected) const {
    out = reader(expected).int64_or(key, out, lo, hi);
  }

  void read_int(std::string_view key, int& out, int lo, int hi, const char* expected) const {
    // The cast loses nothing, as both bounds and the fallback are ints.
    out = static_cast<int>(reader(expected).int64_or(key, out, lo, hi));
  }

  // A number within [lo, hi] (so never NaN); `range` words the bounds.
  void read_in(std::string_view key, double& out, double lo, double hi, const char* range) const {
    if (has(key)) out = number_in(key, lo, hi, range);
  }

  void read_in(std::string_view key, std::optional<double>& out, double lo, double hi,
               const char* range) const {
    if (is_null(key)) {
      out.reset();
    } else if (has(key)) {
      out = number_in(key, lo, hi, range);
    }
  }

  void read(std::string_view key, std::vector<std::string>& out) const {
    // The current list is moved in as the fallback and assigned back. If the read throws, out may
    // be left empty, which is of no consequence to the callers here: they fill a local struct that
    // is dropped.
    out = reader("a list of text").text_list_or(key, std::move(out));
  }

  void read(std::string_view key, std::optional<std::vector<std::string>>& out) const {
    if (is_null(key)) {
      out.reset();
    } else if (has(key)) {
      out = reader("a list of text").text_list_or(key, {});
    }
  }

  // A list of host names or peer URLs: text without blanks or controls.
  void read_hosts(std::string_view key, std::vector<std::string>& out) const {
    constexpr const char* kHosts = "a list of host names or peer URLs (text without blanks)";
    // Kept so that a refusal can point at the offending element. as_array is reached only after
    // text_list_or has returned entries, so the value is a list by then.
    const json::Value* list = reader().find(key);
    if (list == nullptr) return;
    std::vector<std::string> hosts = reader(kHosts).text_list_or(key, {});
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      const std::string& h = hosts[i];
      const bool blank = h.empty() || std::any_of(h.begin(), h.end(), [](char c) {
                           // The cast matters where char is signed: the UTF-8 byte 0xC3 would be
                           // negative and count as a blank, whereas as unsigned it is 195.
                           return static_cast<unsigned char>(c) <= ' ' || c == '\x7f';
                         });
      if (blank) {
        reader(kHosts).refuse(record::Fault::kKind, key, json::Kind::String, &list->as_array()[i]);
      }
    }
    // Assigned only after every entry has passed, so a refused list leaves out as it was.
    out = std::move(hosts);
  }

  // Hex text of exactly `size` bytes, one leading "0x" allowed; null clears.
  void read_hex(std::string_view key, std::optional<Bytes>& out, std::size_t size) const {
    // The quotes asked for in the message are needed: an unquoted 0x12ab, or hex made of decimal
    // digits alone, has already been resolved to an Int and is no longer text.
    if (is_null(key)) {
      out.reset();
    } else if (has(key)) {
      // Held in a local variable because reader takes a view of it, which has to stay valid until
      // the hex call ends.
      const std::string expected = std::to_string(size) + " bytes as hex text in quotes (" +
                                   std::to_string(2 * size) + " hex digits)";
      out = reader(expected).hex(key, {HexPrefix::kOptional, size});
    }
  }

  // A list of such texts.
  void read_hex_list(std::string_view key, std::vector<Bytes>& out, std::size_t size) const {
    const std::string expected = "a list of " + std::to_string(size) +
                                 "-byte keys as hex text in quotes (" + std::to_string(2 * size) +
                                 " hex digits each)";
    out = reader(expected).hex_list_or(key, std::move(out), {HexPrefix::kOptional, size});
  }

 private:
  record::Reader reader(std::string_view expected = {}) const {
    return record::Reader(obj_, prefix_, kConfigStyle).expecting(expected);
  }
  bool has(std::string_view key) const { return reader().has(key); }
  double number_in(std::string_view key, double lo, double hi, const char* range) const {
    const double d = reader("a number").number(key);
    // Written as a negated "inside" test so that NaN, which fails every comparison, is refused
    // too. "d < lo || d > hi" would let ".nan" through.
    if (!(d >= lo && d <= hi)) {
      reader(range).refuse(record::Fault::kRange, key, json::Kind::Double, reader().find(key));
    }
    return d;
  }
  // Tells an explicit null from an absent key, for which find returns no pointer at all.
  bool is_null(std::string_view key) const {
    const json::Value* v = reader().find(key);
    return v != nullptr && v->is_null();
  }
  std::string name(std::string_view key) const { return prefix_ + std::string(key); }

  const json::Object* obj_;
  std::string prefix_;
};

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr const char* kPortText = "an integer from 0 to 65535";
constexpr const char* kFractionText = "a number from 0 to 1";

// Like the read functions below, builds a struct with its defaults and returns it whole. Keys not
// named here are not looked up.
TLSConfig read_tls(const Section& s) {
  TLSConfig c;
  s.read("enabled", c.enabled);
  s.read("cert_path", c.cert_path);
  s.read("key_path", c.key_path);
  s.read("ca_path", c.ca_path);
  s.read("verify_peers", c.verify_peers);
  s.read("generate_self_signed", c.generate_self_signed);
  return c;
}

SeedNodes read_seed_nodes(const Section& s) {
  SeedNodes c;
  s.read_hosts("mainnet", c.mainnet);
  s.read_hosts("testnet", c.testnet);
  return c;
}

NetworkConfig read_network(const Section& s, const ConfigDefaults& defaults) {
  NetworkConfig c(defaults);
  s.read_int("p2p_port", c.p2p_port, 0, 65535, kPortText);
  s.read_int("rpc_port", c.rpc_port, 0, 65535, kPortText);
  s.read("p2p_host", c.p2p_host);
  s.read("rpc_host", c.rpc_host);
  s.read_int("max_peers", c.max_peers, 0, std::numeric_limits<int>::max(),
             "a non-negative integer");
  s.read("bootstrap_nodes", c.bootstrap_nodes);
  // Assigned whether or not the section is present: an absent one yields a default SeedNodes,
  // which replaces what the constructor put there. The same holds for tls below.
  c.seed_nodes = read_seed_nodes(s.section("seed_nodes"));
  s.read("ntp_servers", c.ntp_servers);
  s.read("network_type", c.network_type);
  c.tls = read_tls(s.section("tls"));
  // Sizes are in bytes: a key of 32 takes 64 hex digits and the genesis hash of 64 takes 128, not
  // counting an optional "0x".
  s.read_hex("founder_pubkey", c.founder_pubkey, 32);
  s.read_hex("genesis_hash", c.genesis_hash, 64);
  s.read_hex_list("emergency_keys", c.emergency_keys, 32);
  return c;
}

ValidatorConfig read_validator(const Section& s) {
  ValidatorConfig c;
  s.read("enabled", c.enabled);
  s.read("private_key_path", c.private_key_path);
  s.read("password_path", c.password_path);
  s.read("nvn_enabled", c.nvn_enabled);
  s.read("founder_seed_path", c.founder_seed_path);
  return c;
}

// Only records the names. The directories are created later by ensure_dirs.
StorageConfig read_storage(const Section& s) {
  StorageConfig c;
  s.read("data_dir", c.data_dir);
  s.read("db_name", c.db_name);
  return c;
}

AIConfig read_ai(const Section& s) {
  AIConfig c;
  s.read("enabled", c.enabled);
  s.read("model_path", c.model_path);
  s.read("model_dir", c.model_dir);
  s.read("auto_train", c.auto_train);
  // Scores and fractions of the gate.
  s.read_in("accept_threshold", c.accept_threshold, 0.0, 1.0, kFractionText);
  s.read_in("quarantine_threshold", c.quarantine_threshold, 0.0, 1.0, kFractionText);
  s.read_in("kill_switch_threshold", c.kill_switch_threshold, 0.0, 1.0, kFractionText);
  return c;
}

}  // namespace

// Stops with ConfigError at the first bad value. The result is built in a local, so a caller never
// sees a half-read configuration.
NodeConfig NodeConfig::from_dict(const json::Value& doc, const ConfigDefaults& defaults) {
  NodeConfig cfg(defaults);
  // An empty document is an empty map; a list has none of the keys.
  if (doc.is_null() || doc.is_array()) return cfg;
  if (!doc.is_object()) {
    // A document that is a single scalar ends here. refuse throws, so as_object below is reached
    // with a map only.
    record::Reader(nullptr, "", kConfigStyle)
        .refuse(record::Fault::kNotObject, "", json::Kind::Object, &doc);
  }
  const Section top(&doc.as_object(), "");
  // Signed into every transaction and header: a chain has a positive id.
  top.read_int("chain_id", cfg.chain_id, 1, kInt64Max, "a positive integer");
  top.read("log_level", cfg.log_level);
  const json::Object& o = doc.as_object();
  // Only a present section replaces the defaults, and then whole.
  if (o.contains("network")) cfg.network = read_network(top.section("network"), defaults);
  if (o.contains("validator")) cfg.validator = read_validator(top.section("validator"));
  if (o.contains("storage")) cfg.storage = read_storage(top.section("storage"));
  if (o.contains("ai")) cfg.ai = read_ai(top.section("ai"));
  return cfg;
}

NodeConfig NodeConfig::load(const fs::path& path, const ConfigDefaults& defaults) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // Tested before ec, because a missing file can set ec as well. A missing file means defaults;
  // any other failure to query it is an error.
  if (st.type() == fs::file_type::not_found) return NodeConfig(defaults);
  if (ec) throw ConfigError("Cannot read config file " + path.string() + ": " + ec.message());
  // Opening a directory as a stream can succeed on Linux and fail only on reading, so it is
  // refused by type first.
  if (fs::is_directory(st))
    throw ConfigError("Cannot read config file " + path.string() + ": it is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError("Cannot read config file " + path.string());
  std::string text;
  char buf[8192];
  // The last, short read sets the fail bit yet still delivers bytes, which gcount catches. A file
  // of 10000 bytes comes as 8192, then 1808, then 0, which ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    // Measured on the bytes read, not on the reported file size, so a file that grows meanwhile is
    // bounded too. The text exceeds the limit by at most one buffer.
    if (text.size() > kMaxConfigFileBytes)
      throw ConfigError("Config file " + path.string() + " is larger than 1 MiB");
  }
  // The loop ends the same way at the end of the file and on a read error; only the bad bit tells
  // them apart, and without this test a truncated text would be parsed.
  if (in.bad()) throw ConfigError("Cannot read config file " + path.string());
  return from_dict(parse_yaml(text), defaults);
}

// May be called again at any time, since existing directories are left alone. Failures come out as
// filesystem_error, not ConfigError.
void NodeConfig::ensure_dirs() const {
  for (const fs::path& dir : {storage.data_dir, storage.keystore_dir(), storage.ai_models_dir()}) {
    fs::create_directories(dir);
    // create_directories reports success when a file already holds the name.
    if (!fs::is_directory(dir))
      throw fs::filesystem_error("Cannot create directory", dir,
                                 std::make_error_code(std::errc::not_a_directory));
  }
}

// Falls back to the defaults as a whole: one bad value discards everything else in the file. The
// returned value does not show which case occurred; only report and the log do.
NodeConfig load_config_or_defaults(const fs::path& path, const ConfigDefaults& defaults,
                                   const std::function<void(std::string_view)>& report) {
  std::error_code ec;
  // load also returns defaults for a missing file, but silently, and the message below would then
  // claim that a file was loaded.
  if (fs::status(path, ec).type() == fs::file_type::not_found) {
    report("  [WARN] Config file not found: " + path.string());
    report("         Using default configuration.");
    return NodeConfig(defaults);
  }
  try {
    NodeConfig loaded = NodeConfig::load(path, defaults);
    report("  Loaded config from: " + path.string());
    return loaded;
  } catch (const std::exception& e) {
    get_logger("tessaron.config").warning(std::string("config_parse_failed: ") + e.what());
    report(std::string("  [WARN] Failed to parse config file: ") + e.what());
    report("         Using default configuration.");
    return NodeConfig(defaults);
  }
}

}  // namespace tessaron::utils
