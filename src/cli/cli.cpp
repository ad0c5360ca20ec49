/*
 * Turns a command line into one handler call and an exit status. run() parses the arguments,
 * answers help, version and usage errors itself, then builds a Context from the given or default
 * console, transport and clock and hands it to the chosen command. Handlers end early by throwing
 * Exit, whose status run() returns. main_entry() sets up output buffering, logging and the
 * interrupt handler before it calls run() on the standard streams.
 */
#include "cli/cli.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <ostream>

#include "cli/commands.h"
#include "cli/parser.h"
#include "utils/logging.h"

namespace tessaron::cli {

namespace {

// The deepest command of the line that the parser reached.
CLI::App* deepest(CLI::App* app) {
  for (;;) {
    std::vector<CLI::App*> subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

// Usage and error as the parser words them, on standard error.
void usage_error(CLI::App& app, const CLI::ParseError& e, std::ostream& err) {
  CLI::App* at = deepest(&app);
  std::string name = at->get_name();
  // Puts each parent's name in front, so the error names the whole command path from the program
  // down.
  for (const CLI::App* up = at->get_parent(); up != nullptr; up = up->get_parent()) {
    name = up->get_name() + " " + name;
  }
  // make_usage belongs to CLI11's Formatter and not to its base class; with another kind of
  // formatter only the error line is printed.
  if (auto f = std::dynamic_pointer_cast<CLI::Formatter>(at->get_formatter())) {
    err << f->make_usage(at, name);
  }
  err << name << ": error: " << e.what() << "\n";
}

}  // namespace

utils::LogLevel log_level(const char* value) {
  if (value == nullptr) return utils::LogLevel::INFO;
  std::string upper(value);
  // Going through unsigned char matters because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return utils::parse_log_level(upper).value_or(utils::LogLevel::INFO);
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, Io io) {
  std::unique_ptr<Parser> parser = build_parser();
  CLI::App& app = *parser->app;
  try {
    // CLI11 takes a vector of arguments in reverse order: "chain block 5" is passed as {"5",
    // "block", "chain"}.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion&) {
    out << version_text() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    // The help and version exceptions derive from ParseError too, so their handlers must stay
    // ahead of this one.
    usage_error(app, e, err);
    return 2;
  }

  const Command* chosen = nullptr;
  for (const Command& c : parser->commands) {
    if (c.app->parsed()) chosen = &c;
  }
  if (chosen == nullptr) {
    for (CLI::App* g : parser->groups) {
      if (g->parsed()) {
        out << short_banner() << "\n\n" << g->help("tessaron");
        return 0;
      }
    }
    out << banner() << app.help();
    return 0;
  }

  // Made only after parsing, so help and usage errors need neither console nor transport. The
  // owners live at this level because ctx keeps references to them until the handler returns.
  std::unique_ptr<Console> own_console;
  if (io.console == nullptr) {
    own_console = make_process_console();
    io.console = own_console.get();
  }
  std::unique_ptr<RpcTransport> own_rpc;
  if (io.rpc == nullptr) {
    own_rpc = make_http_transport();
    io.rpc = own_rpc.get();
  }
  Context ctx{out, err, *io.console, *io.rpc, io.clock ? *io.clock : utils::system_clock()};
  try {
    chosen->handler(ctx, parser->args);
  } catch (const Exit& e) {
    out.flush();
    return e.status;
  } catch (const std::exception& e) {
    out << "\n[ERROR] " << e.what() << std::endl;
    return 1;
  }
  out.flush();
  return 0;
}

int main_entry(int argc, char** argv) {
  // Line by line, so nothing typed so far is lost when Ctrl+C ends the
  // program at once.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const utils::LogLevel level = log_level(std::getenv("TESSARON_LOG_LEVEL"));
  // The first logger call sets the package up with its own handler and
  // level; the tool's handler and level replace both.
  utils::get_logger("tessaron.cli.main");
  utils::package_logger().clear_handlers();
  utils::install_stderr_logging(level);
  utils::set_level(level);
  install_interrupt_handler();
  // Skips the program name; with argc 0 the range is empty instead of running backwards.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return run(args, std::cout, std::cerr);
}

}  // namespace tessaron::cli
