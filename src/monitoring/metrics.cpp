/*
 * Holds named metrics in memory and renders them in the Prometheus text format. Callers get a
 * Metric from the registry and change it through set or inc, which both end in store. Each sample
 * is keyed by the text label_key builds from its labels, and expose prints that same text between
 * the braces. REGISTRY fills the process-wide registry through register_node_metrics before
 * handing it out.
 */
#include "monitoring/metrics.h"

#include <algorithm>
#include <charconv>

#include "utils/numeric.h"

namespace tessaron::monitoring {

std::string_view type_text(MetricType type) {
  switch (type) {
    case MetricType::COUNTER:
      return "counter";
    case MetricType::GAUGE:
      return "gauge";
    case MetricType::HISTOGRAM:
      return "histogram";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind lacks its text.
  return "untyped";
}

std::string Number::text() const {
  if (!is_int_) return utils::double_text(d_, "NaN", "Infinity");  // as in the canonical bytes
  // The longest int64 takes 20 characters with its sign, so to_chars cannot run out of room and
  // its error code needs no check.
  char buf[24];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, i_).ptr);
}

Number operator+(const Number& a, const Number& b) {
  if (a.is_int_ && b.is_int_) {
    std::int64_t sum = 0;
    // The builtin detects overflow without undefined behaviour. INT64_MAX plus 1 falls through to
    // a double near 9.22e18, where the low digits are no longer exact.
    if (!__builtin_add_overflow(a.i_, b.i_, &sum)) return Number(sum);
  }
  return Number(a.as_double() + b.as_double());
}

std::string label_key(const Labels& labels) {
  if (labels.empty()) return {};
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(labels.size());
  for (const auto& l : labels) sorted.push_back(&l);
  // Sorting makes the key independent of the caller's order: b=2, a=1 and a=1, b=2 both give
  // a="1",b="2" and so share one sample. Labels of equal name keep their given order. Only
  // pointers move, so the caller's list is untouched.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* x, const auto* y) { return x->first < y->first; });
  std::string key;
  for (const auto* l : sorted) {
    if (!key.empty()) key += ',';
    key += l->first;
    key += "=\"";
    key += l->second;
    key += '"';
  }
  return key;
}

Metric::Metric(std::string name, std::string help_text, MetricType type)
    : name_(std::move(name)), help_(std::move(help_text)), type_(type) {}

void Metric::store(std::string key, const Number& value, bool add) {
  // Held over the lookup and the update together, so concurrent inc calls lose no addition.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(key);
  if (it != index_.end()) {
    Number& n = samples_[it->second].second;
    n = add ? n + value : value;
    return;
  }
  // The size before the append is the position the new sample will get, and key is copied here
  // because the next line moves it away. Samples are never removed, so stored positions stay
  // right.
  index_.emplace(key, samples_.size());
  // Adding to the integer 0 keeps the amount's kind: a first inc by 1 gives "1", by the default
  // 1.0 gives "1.0".
  samples_.emplace_back(std::move(key), add ? Number(0) + value : value);
}

void Metric::set(Number value, const Labels& labels) { store(label_key(labels), value, false); }

void Metric::inc(Number amount, const Labels& labels) { store(label_key(labels), amount, true); }

std::optional<Number> Metric::get(const Labels& labels) const {
  const std::string key = label_key(labels);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return samples_[it->second].second;
}

std::string Metric::expose() const {
  std::string out;
  out.reserve(96 + help_.size() + 2 * name_.size());
  out += "# HELP ";
  out += name_;
  out += ' ';
  out += help_;
  out += "\n# TYPE ";
  out += name_;
  out += ' ';
  out += type_text(type_);
  // Name, help and type are const; only the samples need the lock.
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [key, number] : samples_) {
    out += '\n';
    out += name_;
    if (!key.empty()) {
      out += '{';
      out += key;
      out += '}';
    }
    out += ' ';
    out += number.text();
  }
  return out;
}

Metric& MetricsRegistry::get_or_add(std::string_view name, std::string_view help_text,
                                    MetricType type) {
  // One lock covers the lookup and the insertion, so two threads registering the same name get the
  // same metric.
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = by_name_.find(name); it != by_name_.end()) return *it->second;
  auto m = std::make_unique<Metric>(std::string(name), std::string(help_text), type);
  // Refers to the heap object, which stays in place when metrics_ grows and moves its pointers.
  Metric& ref = *m;
  metrics_.push_back(std::move(m));
  by_name_.emplace(std::string(name), &ref);
  return ref;
}

Metric& MetricsRegistry::gauge(std::string_view name, std::string_view help_text) {
  return get_or_add(name, help_text, MetricType::GAUGE);
}

Metric& MetricsRegistry::counter(std::string_view name, std::string_view help_text) {
  return get_or_add(name, help_text, MetricType::COUNTER);
}

Metric* MetricsRegistry::find(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

std::string MetricsRegistry::expose_all() const {
  std::vector<const Metric*> list;
  {
    std::lock_guard<std::mutex> lock(mu_);
    list.reserve(metrics_.size());
    for (const auto& m : metrics_) list.push_back(m.get());
  }
  // Metrics are never removed, so the pointers outlive the lock.
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += "\n\n";
    out += list[i]->expose();
  }
  out += '\n';
  return out;
}

// The order here is the order of the exposition. No sample is set, so until its first set or inc a
// metric shows only its HELP and TYPE lines. A second call on the same registry adds nothing.
void register_node_metrics(MetricsRegistry& r) {
  r.gauge(kChainHeight, "Current blockchain height");
  r.gauge(kChainBlockTime, "Average block time in seconds");
  r.gauge(kPeersConnected, "Number of connected peers");
  r.gauge(kPeersInbound, "Number of inbound peer connections");
  r.gauge(kPeersOutbound, "Number of outbound peer connections");
  r.gauge(kPeersAvgLatency, "Average peer latency in milliseconds");
  r.gauge(kValidatorsActive, "Number of active validators");
  r.gauge(kParticipationRate, "Consensus participation rate (0-1)");
  r.gauge(kMempoolSize, "Number of pending transactions in mempool");
  r.gauge("tessaron_mempool_bytes", "Total size of mempool in bytes");
  r.counter("tessaron_ai_total_scored", "Total transactions scored by AI");
  r.counter("tessaron_ai_accepted", "Transactions accepted by AI");
  r.counter("tessaron_ai_quarantined", "Transactions quarantined by AI");
  r.counter("tessaron_ai_rejected", "Transactions rejected by AI");
  r.counter("tessaron_transactions_total", "Total processed transactions");
  r.gauge(kHealthStatus, "Overall health status (0=healthy, 4=down)");
}

MetricsRegistry& REGISTRY() {
  // A local static is initialised once even when threads race to the first call, and registration
  // is part of that initialiser, so no caller sees a half-filled registry.
  static MetricsRegistry& registry = []() -> MetricsRegistry& {
    static MetricsRegistry r;
    register_node_metrics(r);
    return r;
  }();
  return registry;
}

}  // namespace tessaron::monitoring
