/*
 * Pins the text form of the metrics and the rules for samples, labels and registration. Most tests
 * build their own registry, set or increment samples and compare the rendered text exactly, since
 * a scraper reads that text. The process-wide registry is compared only by its comment lines,
 * because other tests may have left samples in it.
 */
#include "monitoring/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "crypto/hash.h"
#include "utils/bytes.h"

namespace tessaron::monitoring {
namespace {

std::string sha256_hex(const std::string& text) {
  return utils::to_hex(crypto::sha256(utils::as_view(text)));
}

TEST(Metrics, OneMetricWithoutSamplesRendersItsCommentLines) {
  MetricsRegistry r;
  r.gauge("g", "A gauge");
  EXPECT_EQ(r.expose_all(), "# HELP g A gauge\n# TYPE g gauge\n");
}

TEST(Metrics, BlocksAreSeparatedByOneEmptyLine) {
  MetricsRegistry r;
  r.gauge("a", "first").set(1);
  r.counter("b", "second");
  EXPECT_EQ(r.expose_all(),
            "# HELP a first\n# TYPE a gauge\na 1\n\n# HELP b second\n# TYPE b counter\n");
}

TEST(Metrics, NameRegisteredTwiceKeepsItsFirstKindAndHelp) {
  MetricsRegistry r;
  Metric& g = r.gauge("m", "first help");
  // Addresses are compared: a second registration returns the existing object, so references
  // handed out earlier stay in use.
  EXPECT_EQ(&r.gauge("m", "other"), &g);
  Metric& c = r.counter("m", "as counter");
  EXPECT_EQ(&c, &g);
  EXPECT_EQ(c.type(), MetricType::GAUGE);
  EXPECT_EQ(r.expose_all(), "# HELP m first help\n# TYPE m gauge\n");
}

TEST(Metrics, LabelsAreSortedIntoOneKey) {
  MetricsRegistry r;
  Metric& m = r.gauge("x", "h");
  m.set(5, {{"b", "2"}, {"a", "1"}});
  m.set(7, {{"a", "1"}, {"b", "2"}});
  m.set(3);
  // Both labelled calls reach one sample, so 7 replaces 5, and the sample without labels stands on
  // its own. A single metric renders without a final newline.
  EXPECT_EQ(m.expose(), "# HELP x h\n# TYPE x gauge\nx{a=\"1\",b=\"2\"} 7\nx 3");
  EXPECT_EQ(label_key({{"z", ""}, {"y", "v"}}), "y=\"v\",z=\"\"");
}

TEST(Metrics, NumbersKeepTheirKind) {
  struct Case {
    Number n;
    const char* text;
  };
  // Integers print without a point and doubles keep one or an exponent, so 5 and 1.0 stay
  // distinguishable. The smallest 64-bit value is written as a subtraction because its positive
  // part does not fit the signed type.
  const Case cases[] = {
      {5, "5"},         {-1, "-1"},
      {1.0, "1.0"},     {0.25, "0.25"},
      {1e-05, "1e-05"}, {1750000000.0, "1750000000.0"},
      {1e16, "1e+16"},  {std::int64_t{-9223372036854775807LL - 1}, "-9223372036854775808"}};
  for (const auto& c : cases) EXPECT_EQ(c.n.text(), c.text);
}

TEST(Metrics, IncrementAddsToTheSample) {
  Metric c("c", "h", MetricType::COUNTER);
  c.inc();
  // The default step is a double, hence "1.0"; the integer steps 3 and 4 below add up to a plain
  // "7".
  EXPECT_EQ(c.get()->text(), "1.0");
  c.inc();
  EXPECT_EQ(c.get()->text(), "2.0");

  Metric n("n", "h", MetricType::COUNTER);
  n.inc(3);
  n.inc(4);
  EXPECT_EQ(n.get()->text(), "7");
  // 7 plus the largest 64-bit integer does not fit, so the sample turns into a double of about
  // 9.22e18.
  n.inc(std::numeric_limits<std::int64_t>::max());  // no wrap-around
  EXPECT_FALSE(n.get()->is_int());
  EXPECT_GT(n.get()->as_double(), 9.2e18);
  EXPECT_FALSE(n.get({{"k", "v"}}).has_value());
}

TEST(Metrics, NodeTextIsPinned) {
  MetricsRegistry r;
  register_node_metrics(r);
  r.find(kChainHeight)->set(42);
  r.find(kMempoolSize)->set(0);
  const std::string text = r.expose_all();
  // Size and digest cover the whole text, so a changed help line, order or separator fails here.
  // The prefix check below gives a readable hint of where.
  EXPECT_EQ(text.size(), 1730u);
  EXPECT_EQ(sha256_hex(text), "d863edfcfb98ffe51cfa321ed0a6847a29730f4f881b92d08d53a5363876f9d5");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind("# HELP tessaron_chain_height Current blockchain height\n"
                       "# TYPE tessaron_chain_height gauge\ntessaron_chain_height 42\n\n"
                       "# HELP tessaron_chain_block_time_seconds Average block time in seconds\n"
                       "# TYPE tessaron_chain_block_time_seconds gauge\n\n",
                       0),
            0u);

  r.find(kChainHeight)->set(-1);
  EXPECT_EQ(sha256_hex(r.expose_all()),
            "0cafad02722ef848d96352475752538f60572fea80918fc7e6b598f31ede7492");
}

TEST(Metrics, ProcessRegistryHoldsTheSixteenMetricsInOrder) {
  MetricsRegistry fresh;
  register_node_metrics(fresh);
  // Samples may have been set by other tests; compare the comment lines only.
  auto comments = [](const std::string& text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (text.compare(at, 1, "#") == 0) out += text.substr(at, end - at + 1);
      at = end + 1;
    }
    return out;
  };
  EXPECT_EQ(comments(REGISTRY().expose_all()), comments(fresh.expose_all()));
  EXPECT_EQ(&REGISTRY(), &REGISTRY());
}

TEST(Metrics, ConcurrentSetsAndRendersAreSafe) {
  MetricsRegistry r;
  register_node_metrics(r);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The registry is shared by reference, but t is copied because the loop variable changes while
    // the threads run. Each thread also registers a gauge of its own, so the list of metrics grows
    // during lookups and renders.
    threads.emplace_back([&r, t] {
      for (int i = 0; i < 2000; ++i) {
        r.find(kChainHeight)->set(i);
        r.counter("tessaron_transactions_total", "").inc();
        r.gauge("extra_" + std::to_string(t), "late registration").set(0.5);
        if (i % 100 == 0) (void)r.expose_all();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads with 2000 increments each give 8000; a lost update would leave less.
  EXPECT_EQ(r.find("tessaron_transactions_total")->get()->text(), "8000.0");
}

}  // namespace
}  // namespace tessaron::monitoring
