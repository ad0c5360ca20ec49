#include "storage/row_json.h"

namespace tessaron::storage {

namespace json = utils::json;

namespace {

void write(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& x : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        write(out, x);
      }
      out += ']';
      break;
    }
    case json::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, x] : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        json::append_json(out, json::Value(k));
        out += ": ";
        write(out, x);
      }
      out += '}';
      break;
    }
    default:
      json::append_json(out, v);  // scalars: canonical text
  }
}

}  // namespace

std::string row_json(const json::Value& v) {
  std::string out;
  out.reserve(512);
  write(out, v);
  return out;
}

}  // namespace tessaron::storage
