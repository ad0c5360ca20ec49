/*
 * Builds the CLI11 command tree and ties it to one shared Args. Parsing writes the values straight
 * into that Args, while each runnable command is stored next to its handler, so a caller can look
 * up which one was parsed and run it. The order of the setup matters, because CLI11 copies a
 * parent's formatter and footer into a subcommand at the moment it is added. A group's footer
 * serves for a while as the carrier of its list title: add_group stores it, the command helper
 * reads it, and the end of build_parser empties it again.
 */
#include "cli/parser.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "protocol/amounts.h"
#include "protocol/chain.h"
#include "protocol/network.h"
#include "utils/version.h"

namespace tessaron::cli {

namespace {

// Built on the first call and kept, so both loops in examples_text read the same list.
const std::vector<std::pair<std::string, std::string>>& examples() {
  static const std::vector<std::pair<std::string, std::string>> e = {
      {"tessaron wallet create", "Create a new wallet"},
      {"tessaron wallet balance 0xabc123...", "Check balance"},
      {"tessaron wallet send 0xfrom 0xto 10.5", "Send 10.5 TQX"},
      {"tessaron wallet list", "List all wallets"},
      {"tessaron wallet hd-create --words 24", "Create HD wallet"},
      {"tessaron wallet hd-restore 'word1 word2...'", "Restore from mnemonic"},
      {"tessaron wallet hd-derive 'mnemonic' --index 3", "Derive address"},
      {"tessaron wallet history 0xabc123...", "TX history"},
      {"tessaron wallet address-book", "Address book"},
      {"tessaron node start --founder", "Start genesis node"},
      {"tessaron node status", "Show chain status"},
      {"tessaron node health", "Network health report"},
      {"tessaron chain gas-info", "Gas oracle pricing"},
      {"tessaron game stats", "Game statistics"},
      {"tessaron game leaderboard", "Player leaderboard"},
      {"tessaron governance proposals", "Pending proposals"},
      {"tessaron ai rank 0xabc123...", "AI validator rank"},
      {"tessaron ai immune-status", "Immune system status"},
      {"tessaron info", "Show chain parameters"},
  };
  return e;
}

std::string examples_text() {
  std::size_t width = 0;
  for (const auto& [cmd, _] : examples()) width = std::max(width, cmd.size());
  std::string s = "Examples:\n";
  for (const auto& [cmd, what] : examples()) {
    // Descriptions start two blanks after the longest command. That one has 46 characters, so
    // "tessaron info" with 13 is followed by 35 blanks. Widths are counted in bytes, which fits as
    // long as the commands stay plain ASCII.
    s += "  " + cmd + std::string(width + 2 - cmd.size(), ' ') + what + "\n";
  }
  return s;
}

// A decimal number as people type it, "inf" and "nan" included (the
// handler refuses those); hex floats are no amounts.
std::string check_amount(const std::string& text) {
  // Blanks around the number are dropped only for this check; the text itself is not changed.
  std::string_view s = text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string_view digits = s;
  // std::from_chars does not take a leading plus, so the sign is stepped over by hand.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Only the form is judged and v is dropped. The whole text has to be used up: "0x10" stops at
  // the x and is refused, as is "10.5abc". A number too large for a double, such as 1e999, is
  // reported as out of range, not as invalid, and passes.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return "invalid float value: '" + text + "'";
  }
  // For a CLI11 validator an empty string means accepted; other text is the error shown to the
  // user.
  return "";
}

// A group with its own sub-command list title.
CLI::App* add_group(CLI::App& app, const std::string& name, const std::string& help,
                    const std::string& list_title) {
  CLI::App* g = app.add_subcommand(name, help);
  g->group("Available commands");
  // The commands' list title comes from their group name.
  g->footer(list_title);
  // At most one command, but none is allowed too: a bare "tessaron wallet" parses without an error
  // and selects no handler, which the code running the parser has to expect.
  g->require_subcommand(0, 1);
  return g;
}

}  // namespace

std::string version_text() {
  return "tessaron " + std::string(utils::version()) + " (" + std::string(protocol::COIN_NAME) +
         ")";
}

std::string short_banner() {
  return "Tessaron - AI-Validated Blockchain | Chain ID: " + std::to_string(protocol::CHAIN_ID) +
         " | PoMQ Consensus";
}

// Each backslash of the drawing is doubled in the source, so the rows look uneven here and line up
// only when printed.
std::string banner() {
  return "\n"
         "  _____ _____ ____  ____    _    ____   ___  _   _\n"
         " |_   _| ____/ ___|/ ___|  / \\  |  _ \\ / _ \\| \\ | |\n"
         "   | | |  _| \\___ \\\\___ \\ / _ \\ | |_) | | | |  \\| |\n"
         "   | | | |___ ___) |___) / ___ \\|  _ <| |_| | |\\  |\n"
         "   |_| |_____|____/|____/_/   \\_\\_| \\_\\\\___/|_| \\_|\n"
         "\n"
         "  The World's First AI-Validated Blockchain\n"
         "  Proof of Model Quorum (PoMQ) | Chain ID: " +
         std::to_string(protocol::CHAIN_ID) + "\n";
}

std::unique_ptr<Parser> build_parser() {
  // The Parser lives on the heap because the options keep references to members of its args.
  // Returning the unique_ptr leaves those addresses unchanged; moving the Args elsewhere would
  // leave the options writing to the old place.
  auto p = std::make_unique<Parser>();
  Args& a = p->args;
  p->app = std::make_unique<CLI::App>(short_banner(), "tessaron");
  CLI::App& app = *p->app;
  // When this flag is met, CLI11 leaves the parse by throwing CallForVersion, and App::exit prints
  // the text. No handler is involved.
  app.set_version_flag("-v,--version", version_text(), "Show the version and exit");
  app.require_subcommand(0, 1);
  {
    // Has to be in place before the first subcommand is added, since each one takes over its
    // parent's formatter; set later, the labels would change in the top-level help only.
    auto f = std::make_shared<CLI::Formatter>();
    f->label("SUBCOMMAND", "COMMAND");
    f->label("SUBCOMMANDS", "COMMANDS");
    app.formatter(f);
  }

  // Adds one runnable command and records it with its handler. A command added to a group any
  // other way would parse but have no entry in p->commands. The stored CLI::App pointer is owned
  // by the tree, so it is valid only as long as p->app.
  auto command = [&](CLI::App* group, const std::string& name, const std::string& help,
                     Handler handler) {
    CLI::App* c = group->add_subcommand(name, help);
    // The app itself has no title in its footer at this point, so its direct commands get the same
    // heading as the groups.
    c->group(group == &app ? std::string("Available commands") : group->get_footer());
    // The new command has just inherited the group's title as its footer; without this the title
    // would also close the command's own help.
    c->footer("");
    p->commands.push_back(Command{c, handler});
    return c;
  };
  // The commands share the single a.data_dir. They cannot clash, as each level accepts at most one
  // subcommand per run.
  auto data_dir = [&](CLI::App* c, const std::string& help = "Data directory") {
    c->add_option("--data-dir", a.data_dir, help);
  };
  const std::string rpc_url_help =
      "RPC endpoint URL (default: http://127.0.0.1:" + std::to_string(protocol::DEFAULT_RPC_PORT) +
      ")";

  // wallet
  CLI::App* wallet = add_group(app, "wallet", "Wallet management", "Wallet commands");
  // Remembered so that the closing loop can empty the footer; a group left out would print its
  // list title below its help.
  p->groups.push_back(wallet);
  {
    CLI::App* c = command(wallet, "create", "Create a new wallet account", cmd_wallet_create);
    data_dir(c, "Data directory (default: ./data)");

    c = command(wallet, "balance", "Check balance for an address", cmd_wallet_balance);
    c->add_option("address", a.address, "Wallet address (0x-prefixed hex)")->required();
    data_dir(c);
    std::vector<std::string> denoms;
    // The choices come from the protocol's table, so a denomination added there is accepted here
    // as well. IsMember keeps its own copy, and the local list may go out of scope.
    for (const auto& d : protocol::DENOMINATIONS) denoms.emplace_back(d.name);
    c->add_option("--denomination,-d", a.denomination, "Display denomination (default: tess)")
        ->check(CLI::IsMember(denoms));
    c->add_flag("--all-denominations,-a", a.all_denominations, "Show balance in all denominations");

    c = command(wallet, "send", "Send TQX coins", cmd_wallet_send);
    // Positional arguments are filled in the order they are added, so swapping these two lines
    // would swap who pays and who receives.
    c->add_option("sender", a.sender, "Sender address (0x-prefixed hex)")->required();
    c->add_option("recipient", a.recipient, "Recipient address (0x-prefixed hex)")->required();
    // "FLOAT" is the type shown in the help. A bad number is turned down while parsing, before the
    // handler runs.
    c->add_option("amount", a.amount, "Amount of TQX to send")
        ->required()
        ->check(CLI::Validator(check_amount, "FLOAT", "float"));
    data_dir(c);
    c->add_option("--gas-price", a.gas_price, "Gas price (default: 1)");
    c->add_option("--rpc-url", a.rpc_url, rpc_url_help);

    c = command(wallet, "list", "List all wallet accounts", cmd_wallet_list);
    data_dir(c);

    c = command(wallet, "hd-create", "Create HD wallet with mnemonic", cmd_wallet_hd_create);
    // The word counts BIP-39 defines. The three hd commands register no --data-dir, so giving them
    // one is a parse error.
    c->add_option("--words", a.words, "Mnemonic word count (default: 24)")
        ->check(CLI::IsMember({12, 15, 18, 21, 24}));
    c->add_option("--passphrase", a.passphrase, "Optional BIP-39 passphrase");

    c = command(wallet, "hd-restore", "Restore HD wallet from mnemonic", cmd_wallet_hd_restore);
    // One positional takes the whole phrase, so the shell has to pass it as a single quoted
    // argument; loose words would be refused as extra arguments.
    c->add_option("mnemonic", a.mnemonic, "Mnemonic phrase (quoted string)")->required();
    c->add_option("--passphrase", a.passphrase, "Optional BIP-39 passphrase");
    c->add_option("--count", a.count, "Number of addresses to derive (default: 5)");

    c = command(wallet, "hd-derive", "Derive address from HD mnemonic", cmd_wallet_hd_derive);
    c->add_option("mnemonic", a.mnemonic, "Mnemonic phrase (quoted string)")->required();
    c->add_option("--account", a.account, "Account index (default: 0)");
    c->add_option("--index", a.index, "Address index (default: 0)");
    c->add_option("--passphrase", a.passphrase, "Optional BIP-39 passphrase");

    c = command(wallet, "history", "Show TX history for an address", cmd_wallet_history);
    c->add_option("address", a.address, "Wallet address (0x-prefixed hex)")->required();
    data_dir(c);
    c->add_option("--limit", a.limit, "Max entries (default: 20)");

    c = command(wallet, "address-book", "Manage named addresses", cmd_wallet_address_book);
    // Optional, unlike most positionals here. The parser does not link the options below to an
    // action: "address-book add" without --name parses and reaches the handler.
    c->add_option("action", a.action, "Action (default: list)")
        ->check(CLI::IsMember({"list", "add", "remove", "search"}));
    c->add_option("--name", a.name, "Contact name");
    c->add_option("--addr", a.addr, "Contact address");
    c->add_option("--label", a.label, "Optional label");
    c->add_option("--query", a.query, "Search query");
    data_dir(c);
  }

  // node
  CLI::App* node = add_group(app, "node", "Node management", "Node commands");
  p->groups.push_back(node);
  {
    CLI::App* c = command(node, "start", "Start a Tessaron node", cmd_node_start);
    // Two spellings of one option. The default named in the help is only text: an option left out
    // does not touch its Args member, so changing a default means changing the place the value
    // comes from as well.
    c->add_option("--port,--p2p-port", a.port,
                  "P2P port (default: " + std::to_string(protocol::DEFAULT_P2P_PORT) + ")");
    c->add_option("--rpc-port", a.rpc_port,
                  "RPC port (default: " + std::to_string(protocol::DEFAULT_RPC_PORT) + ")");
    c->add_option("--rpc-host", a.rpc_host, "RPC server bind address (default: 0.0.0.0)");
    data_dir(c);
    c->add_flag("--founder", a.founder, "Start as founder (create genesis block)");
    c->add_flag("--validator", a.validator, "Enable block production");
    // Takes zero or more values, up to the next option: "--bootstrap a b --tls" gives two URLs and
    // the TLS flag.
    c->add_option("--bootstrap", a.bootstrap, "Bootstrap node URLs")->expected(0, -1);
    c->add_flag("--tls", a.tls, "Enable TLS (wss://) for P2P connections");
    // The comparison is exact, so "Mainnet" is refused.
    c->add_option("--network-type", a.network_type, "Network type (default: mainnet)")
        ->check(CLI::IsMember({"mainnet", "testnet", "local"}));
    c->add_option("--config", a.config, "Path to YAML configuration file");

    c = command(node, "status", "Show node and chain status", cmd_node_status);
    data_dir(c);
    c = command(node, "health", "Show network health report", cmd_node_health);
    data_dir(c);
    c = command(node, "backup", "Create database backup", cmd_node_backup);
    data_dir(c);
    c->add_option("--output", a.output, "Backup output directory");
    c = command(node, "restore", "Restore database from backup", cmd_node_restore);
    c->add_option("backup_file", a.backup_file, "Path to backup file")->required();
    data_dir(c);
  }

  // chain
  CLI::App* chain = add_group(app, "chain", "Blockchain inspection", "Chain commands");
  p->groups.push_back(chain);
  {
    CLI::App* c = command(chain, "info", "Show blockchain information (JSON)", cmd_chain_info);
    data_dir(c);
    c = command(chain, "block", "Show block details", cmd_chain_block);
    c->add_option("height", a.height, "Block height")->required();
    data_dir(c);
    c = command(chain, "gas-info", "Show gas oracle pricing info", cmd_chain_gas_info);
    data_dir(c);
  }

  // game
  CLI::App* game = add_group(app, "game", "Play-to-Earn game commands", "Game commands");
  p->groups.push_back(game);
  {
    CLI::App* c = command(game, "stats", "Show game statistics", cmd_not_built);
    data_dir(c);
    c = command(game, "leaderboard", "Show player leaderboard", cmd_not_built);
    data_dir(c);
    c->add_option("--limit", a.limit, "Number of entries (default: 20)");
  }

  // governance
  CLI::App* gov = add_group(app, "governance", "Token governance commands", "Governance commands");
  p->groups.push_back(gov);
  {
    CLI::App* c = command(gov, "proposals", "List pending governance proposals", cmd_not_built);
    data_dir(c);
  }

  // ai
  CLI::App* ai = add_group(app, "ai", "AI validation commands", "AI commands");
  p->groups.push_back(ai);
  {
    CLI::App* c = command(ai, "rank", "Show AI validator rank for an address", cmd_ai_rank);
    c->add_option("address", a.address, "Validator address (0x-prefixed hex)")->required();
    data_dir(c);
    c = command(ai, "immune-status", "Show neural immune system status", cmd_ai_immune_status);
    data_dir(c);
    // a.limit also serves wallet history and game leaderboard, whose help names 20. One initial
    // value in Args cannot give both 20 and 10, so the difference has to be made after parsing.
    c->add_option("--limit", a.limit, "Number of recent events to show (default: 10)");
    c = command(ai, "status", "Show AI validation gate status", cmd_ai_status);
    data_dir(c);
  }

  // info, alone at the top level
  command(&app, "info", "Show chain parameters and info", cmd_info);
  // Set last: a footer set earlier would be copied into every command.
  for (CLI::App* g : p->groups) g->footer("");
  app.footer(examples_text());
  return p;
}

}  // namespace tessaron::cli
