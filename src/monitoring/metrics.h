#pragma once

// The node's named counters and gauges and their text exposition. One
// process-wide registry, REGISTRY(), holds the sixteen metrics of a node.
//
// Locking: the registry's mutex guards registration and the copy of its list;
// each metric's mutex guards its samples. No thread holds the registry's mutex
// while it takes a metric's, so rendering never blocks registration for long.

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessaron::monitoring {

enum class MetricType { COUNTER, GAUGE, HISTOGRAM };

// "counter", "gauge", "histogram": the kind text of a "# TYPE" line.
std::string_view type_text(MetricType type);

// A sample's number: an integer or a double, kept as given ("5" stays "5",
// 1.0 stays "1.0").
class Number {
 public:
  Number(double d) : is_int_(false), d_(d) {}
  template <class T>
  requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)Number(T v)
      : is_int_(true), i_(checked(v)) {}

  bool is_int() const { return is_int_; }
  std::int64_t as_int() const { return i_; }
  double as_double() const { return is_int_ ? static_cast<double>(i_) : d_; }

  // Integers in plain decimal; doubles in the shortest form that reads back,
  // always with a fraction or an exponent ("1.0", "0.25", "1e-05").
  std::string text() const;

  // Integer plus integer stays an integer (a double once it would overflow);
  // anything with a double is a double.
  friend Number operator+(const Number& a, const Number& b);
  friend bool operator==(const Number& a, const Number& b) {
    return a.is_int_ == b.is_int_ && (a.is_int_ ? a.i_ == b.i_ : a.d_ == b.d_);
  }

 private:
  template <class T>
  static std::int64_t checked(T v);

  bool is_int_;
  std::int64_t i_ = 0;
  double d_ = 0.0;
};

// Label names and values, in any order.
using Labels = std::vector<std::pair<std::string, std::string>>;

// name="value" for every label, sorted by name and joined by ","; "" for none.
std::string label_key(const Labels& labels);

class Metric {
 public:
  Metric(std::string name, std::string help_text, MetricType type);
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  const std::string& name() const { return name_; }
  const std::string& help_text() const { return help_; }
  MetricType type() const { return type_; }

  void set(Number value, const Labels& labels = {});
  // The sample becomes its number (0 when unset) plus the amount.
  void inc(Number amount = Number(1.0), const Labels& labels = {});
  // The sample's number, or nothing when it was never set.
  std::optional<Number> get(const Labels& labels = {}) const;

  // "# HELP" and "# TYPE" lines, then one line per sample in first-set order;
  // no newline after the last line.
  std::string expose() const;

 private:
  void store(std::string key, const Number& value, bool add);

  const std::string name_;
  const std::string help_;
  const MetricType type_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Number>> samples_;  // first-set order
  std::map<std::string, std::size_t, std::less<>> index_;
};

class MetricsRegistry {
 public:
  MetricsRegistry() = default;
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // The metric registered under the name, registered first when the name is
  // new; a name registered before keeps its first kind and help text. The
  // reference stays valid for the registry's life.
  Metric& gauge(std::string_view name, std::string_view help_text);
  Metric& counter(std::string_view name, std::string_view help_text);
  // nullptr when no metric has the name.
  Metric* find(std::string_view name) const;

  // Every metric's text in registration order, blocks separated by one empty
  // line, the whole ended by one newline.
  std::string expose_all() const;

 private:
  Metric& get_or_add(std::string_view name, std::string_view help_text, MetricType type);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Metric>> metrics_;  // registration order
  std::map<std::string, Metric*, std::less<>> by_name_;
};

// Registers the node's sixteen metrics, in their order, into `registry`.
void register_node_metrics(MetricsRegistry& registry);

// The process-wide registry, made with the sixteen metrics on first use.
MetricsRegistry& REGISTRY();

// Names of the metrics the collector feeds.
inline constexpr std::string_view kChainHeight = "tessaron_chain_height";
inline constexpr std::string_view kChainBlockTime = "tessaron_chain_block_time_seconds";
inline constexpr std::string_view kPeersConnected = "tessaron_peers_connected";
inline constexpr std::string_view kPeersInbound = "tessaron_peers_inbound";
inline constexpr std::string_view kPeersOutbound = "tessaron_peers_outbound";
inline constexpr std::string_view kPeersAvgLatency = "tessaron_peers_avg_latency_ms";
inline constexpr std::string_view kValidatorsActive = "tessaron_validators_active";
inline constexpr std::string_view kParticipationRate = "tessaron_consensus_participation_rate";
inline constexpr std::string_view kMempoolSize = "tessaron_mempool_size";
inline constexpr std::string_view kHealthStatus = "tessaron_health_status";

template <class T>
std::int64_t Number::checked(T v) {
  if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
    if (v > static_cast<T>(std::numeric_limits<std::int64_t>::max()))
      throw std::out_of_range("metric value beyond int64");
  }
  return static_cast<std::int64_t>(v);
}

}  // namespace tessaron::monitoring
