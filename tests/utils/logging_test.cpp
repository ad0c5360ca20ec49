/*
 * Checks the logging library through its text output: lines are caught in vectors, in a swapped
 * std::cerr buffer or in a temporary file, then compared whole. Logging state is global to the
 * process, so the fixture resets it around each of its tests and installs a manual clock, which
 * makes time stamps predictable. A request through get_logger sets up the package logger, and
 * records then climb from child to package to root. The tests therefore depend on whether a
 * handler or level is set before or after the first get_logger call.
 */
#include "utils/logging.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tessaron::utils {
namespace {

// The reset runs on both sides of a test because loggers, handlers and the clock pointer outlive
// the fixture object. Without the one in TearDown, the library would keep a pointer to clock_
// after it is destroyed.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_logging_for_tests();
    set_log_clock(&clock_);
  }
  void TearDown() override { reset_logging_for_tests(); }

  // A handler that keeps its lines; called under the emission lock.
  std::shared_ptr<Handler> capture(std::vector<std::string>& lines,
                                   std::shared_ptr<const Formatter> formatter,
                                   LogLevel level = LogLevel::NOTSET) {
    // The handler holds a reference to the caller's vector, so that vector must outlive the last
    // line logged through it. The vector has no lock of its own and relies on the library emitting
    // one line at a time.
    return std::make_shared<Handler>([&lines](std::string_view l) { lines.emplace_back(l); },
                                     std::move(formatter), level);
  }

  // Swaps std::cerr's buffer for the life of the object.
  struct CaptureStderr {
    // Declared before old because the constructor's initialiser already passes out.rdbuf() to
    // std::cerr; members are built in declaration order.
    std::ostringstream out;
    std::streambuf* old;
    CaptureStderr() : old(std::cerr.rdbuf(out.rdbuf())) {}
    ~CaptureStderr() { std::cerr.rdbuf(old); }
  };

  ManualClock clock_{1750000000.5};
  std::shared_ptr<const Formatter> tessaron_ = std::make_shared<TessaronFormatter>();
  std::shared_ptr<const Formatter> standard_ = std::make_shared<StandardFormatter>();
};

// Runs the body with the local time zone set to UTC, restoring it afterwards.
template <class F>
void in_utc(F body) {
  // The value is copied into saved because setenv may invalidate the pointer getenv returned.
  // Afterwards old serves just as a flag that tells an unset TZ from one set to some value, so the
  // right one of setenv and unsetenv is chosen.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  // The C library caches the zone, so tzset has to follow each change of TZ, here and after the
  // restore.
  tzset();
  body();
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(LoggingTest, TessaronFormatterLayout) {
  in_utc([&] {
    // The half second is dropped, not rounded up: 1750000000.5 still prints as second 40.
    EXPECT_EQ(format_local_time(1750000000.5), "2025-06-15 15:06:40");
    struct Case {
      LogLevel level;
      const char* line;
    };
    // The level is padded to five characters but never cut: INFO gains a space, while WARNING and
    // CRITICAL run over and push the rest of the line right.
    const Case cases[] = {
        {LogLevel::DEBUG, "2025-06-15 15:06:40 DEBUG [tessaron.chain] block 7"},
        {LogLevel::INFO, "2025-06-15 15:06:40 INFO  [tessaron.chain] block 7"},
        {LogLevel::WARNING, "2025-06-15 15:06:40 WARNING [tessaron.chain] block 7"},
        {LogLevel::ERROR, "2025-06-15 15:06:40 ERROR [tessaron.chain] block 7"},
        {LogLevel::CRITICAL, "2025-06-15 15:06:40 CRITICAL [tessaron.chain] block 7"},
    };
    for (const auto& c : cases) {
      LogRecord r{"tessaron.chain", c.level, "block 7", 1750000000.5};
      EXPECT_EQ(TessaronFormatter().format(r), c.line);
    }
    LogRecord r{"tessaron.chain", LogLevel::WARNING, "bad peer", 1750000000.5};
    EXPECT_EQ(StandardFormatter().format(r),
              "2025-06-15 15:06:40 [WARNING] tessaron.chain: bad peer");
  });
}

TEST_F(LoggingTest, NamesJoinThePackageHierarchy) {
  // Comparing addresses shows that the short and the qualified name reach one shared logger
  // object, not two that happen to have equal names.
  Logger& a = get_logger("chain");
  Logger& b = get_logger("tessaron.chain");
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.name(), "tessaron.chain");
  EXPECT_EQ(get_logger("chain.blockchain").parent(), &a);
  EXPECT_EQ(a.parent(), &package_logger());
  EXPECT_EQ(package_logger().parent(), &root_logger());
  // Only a "tessaron." prefix counts as already qualified.
  EXPECT_EQ(get_logger("tessaronx").name(), "tessaron.tessaronx");
}

TEST_F(LoggingTest, FirstRequestInstallsPackageHandlerOnce) {
  CaptureStderr err;
  // Set before the first get_logger call on purpose: that call must overwrite WARNING with DEBUG,
  // or the debug line below would be dropped.
  package_logger().set_level(LogLevel::WARNING);
  Logger& log = get_logger("chain");
  EXPECT_EQ(package_logger().level(), LogLevel::DEBUG);
  get_logger("node");
  log.debug("one");
  // Two requests, one handler: the line appears once.
  EXPECT_EQ(err.out.str(), format_local_time(clock_.wall()) + " DEBUG [tessaron.chain] one\n");
}

TEST_F(LoggingTest, ConcurrentFirstRequestsInstallOneHandler) {
  CaptureStderr err;
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, since the loop changes it while the threads run. The eight names
    // differ, so the threads compete for the package set-up and not merely for one logger.
    threads.emplace_back([t] { get_logger("worker" + std::to_string(t)); });
  }
  for (auto& th : threads) {
    th.join();
  }
  // A handler installed twice would write this line twice and break the exact comparison.
  get_logger("worker0").info("once");
  EXPECT_EQ(err.out.str(), format_local_time(clock_.wall()) + " INFO  [tessaron.worker0] once\n");
}

TEST_F(LoggingTest, FrontEndHandlerOnPackagePreventsASecond) {
  CaptureStderr err;
  std::vector<std::string> lines;
  // Reaching package_logger() directly does not count as a first request, so this handler is in
  // place before get_logger decides whether to add its own. The level is still reset to DEBUG, but
  // nothing goes to stderr.
  package_logger().add_handler(capture(lines, tessaron_));
  package_logger().set_level(LogLevel::ERROR);
  Logger& log = get_logger("app");
  EXPECT_EQ(package_logger().level(), LogLevel::DEBUG);
  log.debug("hello");
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(err.out.str(), "");
}

TEST_F(LoggingTest, ProcessLevelGatesOnlyOutsideThePackage) {
  CaptureStderr err;
  std::vector<std::string> package_lines, process_lines, picky_lines;
  package_logger().add_handler(capture(package_lines, tessaron_));
  install_process_handlers(LogLevel::WARNING, {capture(process_lines, standard_),
                                               capture(picky_lines, standard_, LogLevel::INFO)});
  // The package logger's DEBUG level decides for chain, so the WARNING given to
  // install_process_handlers does not stop the record. On its way up, just the handlers' own
  // levels are consulted.
  Logger& chain = get_logger("chain");
  chain.debug("detail");
  // The package handler and the level-less process handler both write it;
  // the handler with its own INFO level drops it.
  ASSERT_EQ(package_lines.size(), 1u);
  EXPECT_EQ(package_lines[0], format_local_time(clock_.wall()) + " DEBUG [tessaron.chain] detail");
  ASSERT_EQ(process_lines.size(), 1u);
  EXPECT_EQ(process_lines[0], format_local_time(clock_.wall()) + " [DEBUG] tessaron.chain: detail");
  EXPECT_TRUE(picky_lines.empty());

  // named_logger adds no "tessaron." prefix, so this logger sits outside the package and takes the
  // process level, WARNING. Its lines reach the process handlers and leave package_lines at one.
  Logger& other = named_logger("urllib");
  EXPECT_FALSE(other.is_enabled_for(LogLevel::INFO));
  other.info("dropped by the process level");
  other.warning("kept");
  ASSERT_EQ(process_lines.size(), 2u);
  EXPECT_EQ(process_lines[1], format_local_time(clock_.wall()) + " [WARNING] urllib: kept");
  EXPECT_EQ(package_lines.size(), 1u);

  // This moves the package's threshold from DEBUG to INFO, so the record is refused at the logger
  // and both counts stay as they were.
  set_level(LogLevel::INFO);
  EXPECT_FALSE(chain.is_enabled_for(LogLevel::DEBUG));
  chain.debug("now gated");
  EXPECT_EQ(package_lines.size(), 1u);
  EXPECT_EQ(process_lines.size(), 2u);
}

TEST_F(LoggingTest, FailingHandlerNeverFailsTheCaller) {
  CaptureStderr err;
  std::vector<std::string> lines;
  auto thrower = std::make_shared<Handler>(
      [](std::string_view) { throw std::runtime_error("disk full"); }, tessaron_);
  Logger& log = get_logger("x");
  // The throwing handler sits on the child and the capturing one on the package, so the record
  // meets both. The exception must neither reach the caller nor keep the line from the other
  // handler.
  log.add_handler(thrower);
  package_logger().add_handler(capture(lines, tessaron_));
  EXPECT_NO_THROW(log.error("still written"));
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(LoggingTest, ConcurrentLinesStayWhole) {
  CaptureStderr err;
  std::vector<std::string> lines;
  Logger& log = get_logger("threads");
  // The get_logger call above has already installed the stderr handler; it is removed so that just
  // the capturing one remains.
  package_logger().clear_handlers();
  package_logger().add_handler(capture(lines, tessaron_));
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        get_logger("threads").info(strprintf("t%d-%d", t, i));
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  // 4 threads times 200 lines. The vector is read only after the joins, so no writer is left.
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    EXPECT_NE(l.find("INFO  [tessaron.threads] t"), std::string::npos);
  }
  (void)log;
}

TEST_F(LoggingTest, FileHandlerAppendsUtf8Lines) {
  const test_support::TempDir dir;
  const std::filesystem::path path = dir.path() / "node.log";
  {
    // The inner scope matters: remove_handler drops the logger's reference and the closing brace
    // drops h, so the file is released before it is read back.
    auto h = make_file_handler(path, standard_);
    root_logger().add_handler(h);
    root_logger().set_level(LogLevel::INFO);
    named_logger("app").info("caf\xc3\xa9 \xe2\x9c\x93");
    root_logger().remove_handler(h);
  }
  // Binary mode keeps the bytes as written, so the two UTF-8 sequences and the single newline can
  // be compared exactly.
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, format_local_time(clock_.wall()) + " [INFO] app: caf\xc3\xa9 \xe2\x9c\x93\n");
  // A path that cannot be opened must fail when the handler is made, not at the first log line.
  EXPECT_THROW(make_file_handler("/nonexistent-dir/x/y.log", standard_), std::runtime_error);
}

TEST(LogLevelTest, NamesAndParsing) {
  // Names are matched in upper case only; WARN is accepted as a second spelling of WARNING, and
  // anything unknown gives nullopt instead of a default.
  EXPECT_EQ(parse_log_level("INFO"), LogLevel::INFO);
  EXPECT_EQ(parse_log_level("WARN"), LogLevel::WARNING);
  EXPECT_EQ(parse_log_level("CRITICAL"), LogLevel::CRITICAL);
  EXPECT_EQ(parse_log_level("info"), std::nullopt);
  EXPECT_EQ(parse_log_level("LOUD"), std::nullopt);
  EXPECT_EQ(level_name(LogLevel::WARNING), "WARNING");
  // A value between two named levels, here 25, is printed by number.
  EXPECT_EQ(level_name(static_cast<LogLevel>(25)), "Level 25");
}

TEST(StrprintfTest, FormatsShortAndLong) {
  EXPECT_EQ(strprintf("Block %d rejected: %s", 12, "bad root"), "Block 12 rejected: bad root");
  // The result is 1002 characters long, enough to show truncation if the output were cut to a
  // small fixed buffer.
  std::string big(1000, 'z');
  EXPECT_EQ(strprintf("<%s>", big.c_str()), "<" + big + ">");
  EXPECT_EQ(strprintf("%s", ""), "");
}

}  // namespace
}  // namespace tessaron::utils
