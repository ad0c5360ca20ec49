#pragma once

// The command table: every group, command, argument, option, default and
// choice, with the help texts people read.

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace tessaron::cli {

// "tessaron <version> (<coin name>)".
std::string version_text();

std::string short_banner();
std::string banner();

struct Command {
  CLI::App* app = nullptr;
  Handler handler = nullptr;
};

struct Parser {
  std::unique_ptr<CLI::App> app;
  std::vector<CLI::App*> groups;
  std::vector<Command> commands;
  Args args;
};

std::unique_ptr<Parser> build_parser();

}  // namespace tessaron::cli
