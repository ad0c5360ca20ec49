// The command-line tool. Its command groups arrive with the subsystems they use.
#include <CLI/CLI.hpp>

#include <iostream>

#include "utils/version.h"

int main(int argc, char** argv) {
  CLI::App app{"Tessaron - AI-validated proof-of-stake blockchain node"};
  app.set_version_flag("-v,--version", "tessaron " + std::string(tessaron::utils::version()));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (argc == 1) {
    std::cout << app.help();
  }
  return 0;
}
