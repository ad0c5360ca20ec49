#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.h"

namespace tessaron::utils {

enum class LogLevel : int {
  NOTSET = 0,
  DEBUG = 10,
  INFO = 20,
  WARNING = 30,
  ERROR = 40,
  CRITICAL = 50
};

// "DEBUG", "INFO", ...; "Level N" for any other number.
std::string level_name(LogLevel level);
// Upper-case level names ("WARN" and "FATAL" as aliases); nullopt otherwise.
std::optional<LogLevel> parse_log_level(std::string_view name);

struct LogRecord {
  std::string_view name;
  LogLevel level = LogLevel::NOTSET;
  std::string_view message;
  double created = 0.0;  // seconds since the Unix epoch
};

// Local time of a record, "%Y-%m-%d %H:%M:%S", no fraction.
std::string format_local_time(double created);

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string format(const LogRecord& record) const = 0;
};

// Package handler layout: "<local time> <LEVEL padded to 5> [<name>] <message>".
class TessaronFormatter final : public Formatter {
 public:
  std::string format(const LogRecord& record) const override;
};

// Entry-point layout: "%(asctime)s [%(levelname)s] %(name)s: %(message)s"
// with the date format "%Y-%m-%d %H:%M:%S".
class StandardFormatter final : public Formatter {
 public:
  std::string format(const LogRecord& record) const override;
};

// Receives one formatted line, without its line break.
using LineSink = std::function<void(std::string_view line)>;

// A destination for records: drops those below its own level (NOTSET keeps
// everything), formats the rest and hands each line to its sink.
class Handler {
 public:
  Handler(LineSink sink, std::shared_ptr<const Formatter> formatter,
          LogLevel level = LogLevel::NOTSET);
  LogLevel level() const { return static_cast<LogLevel>(level_.load()); }
  void set_level(LogLevel level) { level_.store(static_cast<int>(level)); }
  // Called with the emission lock held.
  void handle(const LogRecord& record) const;

 private:
  LineSink sink_;
  std::shared_ptr<const Formatter> formatter_;
  std::atomic<int> level_;
};

// Writes lines (each followed by '\n' and flushed) to a stream that outlives
// the handler.
std::shared_ptr<Handler> make_stream_handler(std::ostream& out,
                                             std::shared_ptr<const Formatter> formatter,
                                             LogLevel level = LogLevel::NOTSET);
std::shared_ptr<Handler> make_stderr_handler(std::shared_ptr<const Formatter> formatter,
                                             LogLevel level = LogLevel::NOTSET);
std::shared_ptr<Handler> make_stdout_handler(std::shared_ptr<const Formatter> formatter,
                                             LogLevel level = LogLevel::NOTSET);
// Appends UTF-8 lines to a file; throws std::runtime_error when it cannot be
// opened.
std::shared_ptr<Handler> make_file_handler(const std::filesystem::path& path,
                                           std::shared_ptr<const Formatter> formatter,
                                           LogLevel level = LogLevel::NOTSET);

// A named logger. Records are made when the level passes the logger's
// effective level (its own, else the nearest ancestor's), then written by the
// handlers of the logger and of every ancestor up to the root. Logging never
// throws.
class Logger {
 public:
  Logger(std::string name, Logger* parent);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  Logger* parent() const { return parent_; }

  void debug(std::string_view message) noexcept { log(LogLevel::DEBUG, message); }
  void info(std::string_view message) noexcept { log(LogLevel::INFO, message); }
  void warning(std::string_view message) noexcept { log(LogLevel::WARNING, message); }
  void error(std::string_view message) noexcept { log(LogLevel::ERROR, message); }
  void critical(std::string_view message) noexcept { log(LogLevel::CRITICAL, message); }
  void log(LogLevel level, std::string_view message) noexcept;

  bool is_enabled_for(LogLevel level) const noexcept;
  LogLevel level() const { return static_cast<LogLevel>(level_.load()); }
  LogLevel effective_level() const noexcept;
  void set_level(LogLevel level) { level_.store(static_cast<int>(level)); }

  void add_handler(std::shared_ptr<Handler> handler);
  void remove_handler(const std::shared_ptr<Handler>& handler);
  void clear_handlers();
  bool has_handlers() const;

 private:
  friend struct LoggingAccess;
  std::string name_;
  Logger* parent_;
  std::atomic<int> level_{0};
  std::vector<std::shared_ptr<Handler>> handlers_;  // guarded by the emission lock
};

// The logger "tessaron." + name, or the logger `name` when it already begins
// with "tessaron.". The first call in the process attaches a standard-error
// handler with TessaronFormatter to the package logger (unless it already has
// a handler) and sets the package level to DEBUG.
Logger& get_logger(std::string_view name);
// Sets the package logger's level.
void set_level(LogLevel level);

// The package logger "tessaron" itself (no set-up side effect).
Logger& package_logger();
// Any logger by its full dotted name; "" is the root (process-wide) logger.
Logger& named_logger(std::string_view name);
Logger& root_logger();

// Entry points: sets the process level (the root logger's) and attaches the
// handlers to the root logger. The process level gates only loggers outside
// "tessaron".
void install_process_handlers(LogLevel process_level,
                              std::vector<std::shared_ptr<Handler>> handlers);
// Command-line tool: standard error with StandardFormatter.
void install_stderr_logging(LogLevel process_level);
// Desktop application: standard output and a UTF-8 log file at INFO.
void install_desktop_logging(const std::filesystem::path& log_file);

// Clock for record times (local matter only); the system clock by default.
void set_log_clock(const Clock* clock);

// Restores the state of a fresh process: no handlers, default levels, package
// set-up not yet done. For tests.
void reset_logging_for_tests();

// Text from outside (peers, clients, files) made safe for one log line: at
// most max_chars characters (then "..."), control characters, DEL and bytes
// that are not UTF-8 written as \n, \r, \t or \xNN.
std::string log_text(std::string_view outside, std::size_t max_chars = 200);

// printf-style formatting into a std::string.
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tessaron::utils
