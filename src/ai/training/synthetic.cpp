/*
 * Builds labelled transaction samples from one seeded generator and writes them out as JSON text.
 * generate_and_save drives the whole run: generate_dataset draws the three classes one after the
 * other, counts and shuffles them, dataset_text serialises the result, and the file is then
 * replaced in one go. All draws share the generator's state, so the order of the draws is part of
 * the output: adding, removing or moving one changes everything drawn after it.
 */
#include "ai/training/synthetic.h"

#include <filesystem>
#include <stdexcept>

#include "utils/files.h"
#include "utils/numeric.h"

namespace tessaron::ai::training {

namespace json = utils::json;

namespace {

// Thin wrapper over a borrowed generator. The upper end of randint is exclusive, so integer() adds
// 1 to make both of its bounds inclusive.
struct Draw {
  engine::DeterministicRNG& rng;
  double real(double lo, double hi) { return rng.rng().uniform(lo, hi); }
  std::int64_t integer(std::int64_t lo, std::int64_t hi) { return rng.randint(lo, hi + 1); }
  std::int64_t coin() { return rng.randint(0, 2); }
};

// The C++ type passed for each trait decides how it is printed later: integers go through
// std::to_string, doubles through double_text.
json::Value sample(double value, double gas, std::int64_t nonce_gap, std::int64_t age,
                   std::int64_t known, std::int64_t call, std::int64_t size, double since,
                   int label) {
  json::Object o;
  o.set("value_normalized", value);
  o.set("gas_ratio", gas);
  o.set("nonce_gap", static_cast<long long>(nonce_gap));
  o.set("sender_age_blocks", static_cast<long long>(age));
  o.set("recipient_known", static_cast<long long>(known));
  o.set("contract_call", static_cast<long long>(call));
  o.set("data_size", static_cast<long long>(size));
  o.set("time_since_last_tx", since);
  o.set("label", label);
  return o;
}

// Appends a value and, by recursion, everything inside it. Keys are written without escaping, so a
// key with a quote or backslash would break the text.
void write_value(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, m] : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        out += '"';
        out += k;  // our own plain keys
        out += "\": ";
        write_value(out, m);
      }
      out += '}';
      break;
    }
    case json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& m : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        write_value(out, m);
      }
      out += ']';
      break;
    }
    case json::Kind::Int:
      out += std::to_string(v.as_int64());
      break;
    case json::Kind::Double:
      out += utils::double_text(v.as_double());
      break;
    // The data set holds just objects, arrays, integers and doubles; a value of another kind stops
    // the run instead of being written in some guessed form.
    default:
      throw std::invalid_argument("unexpected value in the data set");
  }
}

}  // namespace

const std::string& default_data_folder() {
  // The path is fixed at build time by the macro. The static string lives until the program ends,
  // so the returned reference stays valid.
  static const std::string folder = TESSARON_TRAINING_DATA_DIR;
  return folder;
}

// Each trait is drawn in its own statement because C++ leaves the evaluation order of function
// arguments open: draws placed inside the sample() call could come out in a different order with
// another compiler and change the file. Nonce gap 0, known recipient 1 and label 0 are constants
// and use no draw.
json::Array generate_normal_transactions(engine::DeterministicRNG& rng, std::size_t count) {
  Draw d{rng};
  json::Array out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double value = d.real(0.0, 0.3);
    const double gas = d.real(0.8, 1.2);
    const std::int64_t age = d.integer(100, 100000);
    const std::int64_t call = d.coin();
    const std::int64_t size = d.integer(0, 500);
    const double since = d.real(10.0, 3600.0);
    out.push_back(sample(value, gas, 0, age, 1, call, size, since, 0));
  }
  return out;
}

// The contract call is fixed at 1 here, while the recipient may be known or not. The value range
// overlaps the malicious one between 0.8 and 0.9, and the sender ages overlap from 1 to 5.
json::Array generate_suspicious_transactions(engine::DeterministicRNG& rng, std::size_t count) {
  Draw d{rng};
  json::Array out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double value = d.real(0.5, 0.9);
    const double gas = d.real(1.5, 3.0);
    const std::int64_t gap = d.integer(0, 2);
    const std::int64_t age = d.integer(1, 50);
    const std::int64_t known = d.coin();
    const std::int64_t size = d.integer(500, 5000);
    const double since = d.real(0.1, 5.0);
    out.push_back(sample(value, gas, gap, age, known, 1, size, since, 1));
  }
  return out;
}

// The nonce gap starts at 3, just above the suspicious maximum of 2, so this trait alone separates
// the two classes.
json::Array generate_malicious_transactions(engine::DeterministicRNG& rng, std::size_t count) {
  Draw d{rng};
  json::Array out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double value = d.real(0.8, 1.0);
    const double gas = d.real(3.0, 10.0);
    const std::int64_t gap = d.integer(3, 50);
    const std::int64_t age = d.integer(0, 5);
    const std::int64_t size = d.integer(5000, 50000);
    const double since = d.real(0.0, 0.5);
    out.push_back(sample(value, gas, gap, age, 0, 1, size, since, 2));
  }
  return out;
}

// The three calls must keep this order and their counts, since each starts from the generator
// state the previous one left.
json::Value generate_dataset(std::int64_t seed) {
  engine::DeterministicRNG rng(seed);
  json::Array normal = generate_normal_transactions(rng);
  json::Array suspicious = generate_suspicious_transactions(rng);
  json::Array malicious = generate_malicious_transactions(rng);
  json::Object dist;
  dist.set("normal", static_cast<long long>(normal.size()));
  dist.set("suspicious", static_cast<long long>(suspicious.size()));
  dist.set("malicious", static_cast<long long>(malicious.size()));
  json::Array all;
  all.reserve(normal.size() + suspicious.size() + malicious.size());
  for (auto* part : {&normal, &suspicious, &malicious})
    for (auto& s : *part) all.push_back(std::move(s));
  // Uses the same generator after all the draws, so the final order is also fixed by the seed.
  rng.shuffle(all);
  json::Object o;
  o.set("version", 1);
  // The size has to be read before the list is moved into the object below.
  o.set("total_samples", static_cast<long long>(all.size()));
  o.set("class_distribution", std::move(dist));
  o.set("samples", std::move(all));
  return o;
}

std::string dataset_text(const json::Value& dataset) {
  std::string out;
  // Reserves 2 MiB up front to avoid repeated regrowth; longer text still fits, as the string
  // grows by itself.
  out.reserve(2 << 20);
  write_value(out, dataset);
  return out;
}

std::string generate_and_save(const std::optional<std::string>& output_dir, std::ostream* out) {
  const std::filesystem::path dir = output_dir ? *output_dir : default_data_folder();
  std::filesystem::create_directories(dir);
  json::Value ds = generate_dataset(42);
  const std::string path = (dir / kSyntheticFileName).string();
  utils::remove_stale_temporaries(path);  // of a run killed half-way
  utils::write_file_atomic(path, dataset_text(ds), 0644);
  if (out != nullptr)
    *out << "Generated " << ds.find("total_samples")->as_int64() << " samples -> " << path << "\n";
  return path;
}

}  // namespace tessaron::ai::training
