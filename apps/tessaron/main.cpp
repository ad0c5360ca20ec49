// The command-line tool.
#include "cli/cli.h"

int main(int argc, char** argv) { return tessaron::cli::main_entry(argc, argv); }
