/*
 * Keeps a tree of named loggers and carries each record from the logger that was called up to the
 * root, through the handlers attached on the way. The registry creates loggers on demand, parents
 * first, and does not remove them, so the references it hands out stay usable. Only the starting
 * logger's effective level decides whether a record is made; each handler then applies its own
 * threshold, formats the record and passes the line to its sink. Handler lists and emission share
 * one mutex, while levels and the clock pointer are atomics read without it. get_logger also runs
 * the one-time package set-up, which named_logger and package_logger skip.
 */
#include "utils/logging.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>

#include "utils/utf8.h"

namespace tessaron::utils {
namespace {

constexpr std::string_view kPackage = "tessaron";
constexpr std::string_view kPackagePrefix = "tessaron.";

// One lock around every emission and handler-list change, so lines from
// different threads never interleave.
std::mutex& emit_mutex() {
  // Not recursive: a sink or formatter runs with this held, so it must not log or change a handler
  // list itself.
  static std::mutex m;
  return m;
}

// Null selects the system clock. The pointer is not owned, so a clock set here must live until it
// is replaced.
std::atomic<const Clock*> g_clock{nullptr};

double now() {
  const Clock* c = g_clock.load();
  return c != nullptr ? c->wall() : system_clock().wall();
}

// Owns the loggers. Locks are taken in the order setup_mutex, mutex_, emission lock:
// reset_logging_for_tests holds the first, for_each the second, and its callback takes the third.
// Code holding a later lock must not ask for an earlier one, or two threads can block each other.
class Registry {
 public:
  Registry() : root_("root", nullptr) { root_.set_level(LogLevel::WARNING); }

  Logger& root() { return root_; }

  Logger& get(std::string_view name) {
    // Both spellings of the root return before the map is consulted, so no second logger called
    // "root" can appear there.
    if (name.empty() || name == "root") {
      return root_;
    }
    std::lock_guard lock(mutex_);
    return get_locked(name);
  }

  template <class F>
  void for_each(F f) {
    std::lock_guard lock(mutex_);
    f(root_);
    for (auto& [name, logger] : loggers_) {
      f(*logger);
    }
  }

  // Separate from mutex_ because the set-up calls get(), which locks mutex_ itself.
  std::mutex setup_mutex;
  std::atomic<bool> package_ready{false};

 private:
  // Needs mutex_ held, and recurses into itself rather than get() because the mutex cannot be
  // locked twice. With an empty map, "a.b.c" first creates "a" under the root, then "a.b", then
  // "a.b.c", so each parent exists before its child points to it.
  Logger& get_locked(std::string_view name) {
    auto it = loggers_.find(name);
    if (it != loggers_.end()) {
      return *it->second;
    }
    Logger* parent = &root_;
    auto dot = name.rfind('.');
    // A name whose last dot is its first character has no parent part, so it hangs directly under
    // the root.
    if (dot != std::string_view::npos && dot > 0) {
      parent = &get_locked(name.substr(0, dot));
    }
    auto logger = std::make_unique<Logger>(std::string(name), parent);
    // Taken before the pointer is moved into the map; the Logger itself stays at the same address.
    Logger& ref = *logger;
    loggers_.emplace(std::string(name), std::move(logger));
    return ref;
  }

  std::mutex mutex_;
  Logger root_;
  // Children hold raw pointers to their parents, so erasing an entry would leave them dangling.
  // std::less<> lets find() take a string_view without building a string.
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers_;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Pads but does not cut: "INFO" gains one space, while "WARNING" keeps its seven characters.
std::string pad_level(std::string name) {
  if (name.size() < 5) {
    name.append(5 - name.size(), ' ');
  }
  return name;
}

}  // namespace

std::string level_name(LogLevel level) {
  switch (level) {
    case LogLevel::NOTSET:
      return "NOTSET";
    case LogLevel::DEBUG:
      return "DEBUG";
    case LogLevel::INFO:
      return "INFO";
    case LogLevel::WARNING:
      return "WARNING";
    case LogLevel::ERROR:
      return "ERROR";
    case LogLevel::CRITICAL:
      return "CRITICAL";
  }
  // Reached for numbers between the named levels, such as 25, which gives "Level 25".
  return "Level " + std::to_string(static_cast<int>(level));
}

// The match is case-sensitive, so "debug" gives nullopt. NOTSET is a successful result with value
// 0, so test the optional and not the number.
std::optional<LogLevel> parse_log_level(std::string_view name) {
  if (name == "NOTSET") {
    return LogLevel::NOTSET;
  }
  if (name == "DEBUG") {
    return LogLevel::DEBUG;
  }
  if (name == "INFO") {
    return LogLevel::INFO;
  }
  if (name == "WARNING" || name == "WARN") {
    return LogLevel::WARNING;
  }
  if (name == "ERROR") {
    return LogLevel::ERROR;
  }
  if (name == "CRITICAL" || name == "FATAL") {
    return LogLevel::CRITICAL;
  }
  return std::nullopt;
}

std::string format_local_time(double created) {
  std::time_t t = static_cast<std::time_t>(created);
  // The cast cuts toward zero: -1.5 becomes -1, which is later than the record, so one step down
  // gives -2. A whole value such as -1.0 compares equal and stays.
  if (static_cast<double>(t) > created) {
    --t;  // floor for times before 1970
  }
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    // Same width as a normal time, so the columns after it still line up.
    return "0000-00-00 00:00:00";
  }
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string TessaronFormatter::format(const LogRecord& record) const {
  std::string out = format_local_time(record.created);
  out += ' ';
  out += pad_level(level_name(record.level));
  out += " [";
  out += record.name;
  out += "] ";
  out += record.message;
  return out;
}

std::string StandardFormatter::format(const LogRecord& record) const {
  std::string out = format_local_time(record.created);
  out += " [";
  out += level_name(record.level);
  out += "] ";
  out += record.name;
  out += ": ";
  out += record.message;
  return out;
}

// A null formatter is replaced by StandardFormatter, so handle() can use formatter_ without a
// check. Formatters are const and shared, so several handlers may use one.
Handler::Handler(LineSink sink, std::shared_ptr<const Formatter> formatter, LogLevel level)
    : sink_(std::move(sink)),
      formatter_(formatter ? std::move(formatter) : std::make_shared<StandardFormatter>()),
      level_(static_cast<int>(level)) {}

void Handler::handle(const LogRecord& record) const {
  // Tested before formatting, so a dropped record costs only the comparison.
  if (static_cast<int>(record.level) < level_.load()) {
    return;
  }
  if (sink_) {
    sink_(formatter_->format(record));
  }
}

std::shared_ptr<Handler> make_stream_handler(std::ostream& out,
                                             std::shared_ptr<const Formatter> formatter,
                                             LogLevel level) {
  std::ostream* os = &out;
  return std::make_shared<Handler>(
      [os](std::string_view line) {
        *os << line << '\n';
        os->flush();
      },
      std::move(formatter), level);
}

std::shared_ptr<Handler> make_stderr_handler(std::shared_ptr<const Formatter> formatter,
                                             LogLevel level) {
  return make_stream_handler(std::cerr, std::move(formatter), level);
}

std::shared_ptr<Handler> make_stdout_handler(std::shared_ptr<const Formatter> formatter,
                                             LogLevel level) {
  return make_stream_handler(std::cout, std::move(formatter), level);
}

std::shared_ptr<Handler> make_file_handler(const std::filesystem::path& path,
                                           std::shared_ptr<const Formatter> formatter,
                                           LogLevel level) {
  // Messages are UTF-8 already; the file takes their bytes unchanged.
  auto file =
      std::make_shared<std::ofstream>(path, std::ios::out | std::ios::app | std::ios::binary);
  // Failure is reported here because an exception thrown later, during emission, would be
  // swallowed by Logger::log.
  if (!file->is_open()) {
    throw std::runtime_error("cannot open log file: " + path.string());
  }
  // std::function needs a copyable callable and an ofstream can only be moved, so the sink shares
  // ownership of it. The file closes when the last owner goes.
  return std::make_shared<Handler>(
      [file](std::string_view line) {
        *file << line << '\n';
        file->flush();
      },
      std::move(formatter), level);
}

Logger::Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

// Level 0 means "inherit". With the package at DEBUG (10) and the root at WARNING (30), an unset
// "tessaron.net" stops at 10 and does not reach the root's level.
LogLevel Logger::effective_level() const noexcept {
  for (const Logger* l = this; l != nullptr; l = l->parent_) {
    int v = l->level_.load();
    if (v != 0) {
      return static_cast<LogLevel>(v);
    }
  }
  return LogLevel::NOTSET;
}

bool Logger::is_enabled_for(LogLevel level) const noexcept {
  return static_cast<int>(level) >= static_cast<int>(effective_level());
}

// Ancestors contribute handlers but not levels: an INFO record accepted by "tessaron.net" still
// reaches the root's handlers when the root is at WARNING. The outer catch covers failures before
// delivery, such as in the clock or the lock, which would otherwise end the process through
// noexcept.
void Logger::log(LogLevel level, std::string_view message) noexcept {
  if (!is_enabled_for(level)) {
    return;
  }
  try {
    // The record only views the name and message, so a formatter must not keep it after the call.
    // The time is read before the lock, so lines from competing threads can appear slightly out of
    // time order.
    LogRecord record{name_, level, message, now()};
    std::lock_guard lock(emit_mutex());
    for (const Logger* l = this; l != nullptr; l = l->parent_) {
      for (const auto& h : l->handlers_) {
        try {
          h->handle(record);
        } catch (...) {
          // A failing destination must not fail the caller or the others.
        }
      }
    }
  } catch (...) {
  }
}

// Null is ignored, and so is a handler already in the list, which would otherwise write each
// record twice. Identity is the pointer: two handlers on the same stream both stay.
void Logger::add_handler(std::shared_ptr<Handler> handler) {
  if (!handler) {
    return;
  }
  std::lock_guard lock(emit_mutex());
  for (const auto& h : handlers_) {
    if (h == handler) {
      return;
    }
  }
  handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
  // Waits for a delivery in progress, so the list does not change under the loop in log().
  std::lock_guard lock(emit_mutex());
  std::erase(handlers_, handler);
}

void Logger::clear_handlers() {
  std::lock_guard lock(emit_mutex());
  handlers_.clear();
}

bool Logger::has_handlers() const {
  std::lock_guard lock(emit_mutex());
  return !handlers_.empty();
}

Logger& package_logger() { return registry().get(kPackage); }

Logger& named_logger(std::string_view name) { return registry().get(name); }

Logger& root_logger() { return registry().root(); }

// The acquire load pairs with the release store below: a thread that sees true also sees the
// finished set-up and skips the mutex. The second check stops a thread that waited for the lock
// from repeating the work. "net" and "tessaron.net" name the same logger, but plain "tessaron"
// lacks the dot and becomes "tessaron.tessaron"; use package_logger() for the package itself.
Logger& get_logger(std::string_view name) {
  Registry& reg = registry();
  if (!reg.package_ready.load(std::memory_order_acquire)) {
    std::lock_guard lock(reg.setup_mutex);
    if (!reg.package_ready.load(std::memory_order_relaxed)) {
      Logger& pkg = package_logger();
      if (!pkg.has_handlers()) {
        pkg.add_handler(make_stderr_handler(std::make_shared<TessaronFormatter>()));
      }
      // Replaces any level set before the first get_logger call, so choose a package level after
      // that call.
      pkg.set_level(LogLevel::DEBUG);
      reg.package_ready.store(true, std::memory_order_release);
    }
  }
  if (name.starts_with(kPackagePrefix)) {
    return reg.get(name);
  }
  std::string full(kPackagePrefix);
  full += name;
  return reg.get(full);
}

void set_level(LogLevel level) { package_logger().set_level(level); }

// Adds to the root's existing handlers and does not replace them. Package records climb here too,
// besides going to the package logger's own handlers.
void install_process_handlers(LogLevel process_level,
                              std::vector<std::shared_ptr<Handler>> handlers) {
  Logger& root = root_logger();
  root.set_level(process_level);
  for (auto& h : handlers) {
    root.add_handler(std::move(h));
  }
}

void install_stderr_logging(LogLevel process_level) {
  install_process_handlers(process_level,
                           {make_stderr_handler(std::make_shared<StandardFormatter>())});
}

void install_desktop_logging(const std::filesystem::path& log_file) {
  auto formatter = std::make_shared<StandardFormatter>();
  std::vector<std::shared_ptr<Handler>> handlers;
  handlers.push_back(make_stdout_handler(formatter));
  // Runs before anything is installed, so if the file cannot be opened the exception leaves the
  // root logger as it was.
  handlers.push_back(make_file_handler(log_file, formatter));
  install_process_handlers(LogLevel::INFO, std::move(handlers));
}

void set_log_clock(const Clock* clock) { g_clock.store(clock); }

// Holding setup_mutex keeps get_logger's set-up from running halfway through the reset. The
// loggers themselves stay, so references obtained earlier remain valid.
void reset_logging_for_tests() {
  Registry& reg = registry();
  std::lock_guard lock(reg.setup_mutex);
  reg.for_each([](Logger& l) {
    l.clear_handlers();
    l.set_level(LogLevel::NOTSET);
  });
  // The loop has just set the root to NOTSET like the rest, so its default must be put back
  // afterwards.
  reg.root().set_level(LogLevel::WARNING);
  reg.package_ready.store(false);
  g_clock.store(nullptr);
}

// Walks the input one character at a time. max_chars counts input characters, not output: an
// escape such as \x1b counts as one.
std::string log_text(std::string_view outside, std::size_t max_chars) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  const ByteView bytes = as_view(outside);
  std::string out;
  out.reserve(std::min(outside.size(), max_chars) + 8);
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Checked only while input remains, so with a limit of 2 "ab" stays whole and "abc" becomes
    // "ab...".
    if (chars == max_chars) {
      out += "...";
      break;
    }
    const std::uint8_t c = bytes[i];
    std::size_t n = c < 0x80 ? 1 : utf8_sequence_length(bytes, i);
    if (n == 2 && c == 0xC2 && bytes[i + 1] < 0xA0) {  // C1 controls, U+0080..U+009F
      out += "\\u00";
      out += kHexDigits[bytes[i + 1] >> 4];
      out += kHexDigits[bytes[i + 1] & 0xF];
    } else if (n > 1) {
      out.append(outside.substr(i, n));
    } else if (n == 1 && c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
    } else {
      // Moves on by exactly one byte even if the sequence length was 0; without this the loop
      // would not advance.
      n = 1;
      out += '\\';
      if (c == '\n') {
        out += 'n';
      } else if (c == '\r') {
        out += 'r';
      } else if (c == '\t') {
        out += 't';
      } else {
        out += 'x';
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xF];
      }
    }
    i += n;
    ++chars;
  }
  return out;
}

// Formats into a stack buffer first and measures the full length there; only longer text needs a
// second pass. A formatting error gives an empty string.
std::string strprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  // The first vsnprintf uses up args, so the second pass needs its own copy, which must be ended
  // on each way out.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, args);
  va_end(args);
  std::string out;
  if (n < 0) {
    va_end(copy);
    return out;
  }
  // n excludes the terminator: 255 characters still fit the 256 bytes, 256 do not.
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.assign(small, static_cast<std::size_t>(n));
  } else {
    out.resize(static_cast<std::size_t>(n));
    // The extra byte in the size is for the terminator, which lands on the string's own closing
    // null.
    std::vsnprintf(out.data(), out.size() + 1, fmt, copy);
  }
  va_end(copy);
  return out;
}

}  // namespace tessaron::utils
