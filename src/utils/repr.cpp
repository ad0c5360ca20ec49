/*
 * Renders JSON values as Python-like text. repr starts an empty string and append_repr adds to it,
 * calling itself for the items of arrays and objects, so containers share one buffer. Strings and
 * object keys go through repr_str, which picks the quote and leaves the escaping to
 * append_escaped.
 */
#include "utils/repr.h"

#include <cmath>

namespace tessaron::utils {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Walks unsigned bytes, so a byte of 0x80 or more is not taken for a control character and passes
// through unchanged, which keeps UTF-8 text whole.
void append_escaped(std::string& out, std::string_view text, char quote) {
  for (unsigned char c : text) {
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      // High half first: 0x1F becomes \x1f.
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
}

void append_repr(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      out += "None";
      break;
    case json::Kind::Bool:
      out += v.as_bool() ? "True" : "False";
      break;
    case json::Kind::Int:
      out += json::to_json(v);
      break;
    case json::Kind::Double: {
      const double d = v.as_double();
      // JSON has no spelling for NaN or the infinities, so they are written here before to_json is
      // asked.
      if (std::isnan(d)) {
        out += "nan";
      } else if (std::isinf(d)) {
        out += d > 0 ? "inf" : "-inf";
      } else {
        out += json::to_json(v);
      }
      break;
    }
    case json::Kind::String:
      out += repr_str(v.as_string());
      break;
    case json::Kind::Bytes: {
      out += "b'";
      for (std::uint8_t c : v.as_bytes()) {
        // The quote is fixed for bytes, so ' and the backslash take the hex form too, as \x27 and
        // \x5c. Unlike in text, bytes from 0x7F up are escaped.
        if (c >= 0x20 && c < 0x7F && c != '\'' && c != '\\') {
          out += static_cast<char>(c);
        } else {
          out += "\\x";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xF];
        }
      }
      out += '\'';
      break;
    }
    case json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const json::Value& item : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, item);
      }
      out += ']';
      break;
    }
    case json::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        out += repr_str(key);
        out += ": ";
        append_repr(out, item);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string repr_str(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // it's comes out as "it's" with nothing escaped; text holding both quotes stays in single quotes
  // and its ' gets a backslash.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  append_escaped(out, text, quote);
  out += quote;
  return out;
}

std::string repr(const json::Value& v) {
  std::string out;
  append_repr(out, v);
  return out;
}

std::string repr_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += repr_str(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace tessaron::utils
