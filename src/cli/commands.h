#pragma once

// The parsed command line and what every handler shares. Internal to the
// tool.

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/offline.h"
#include "cli/rpc_client.h"
#include "utils/clock.h"

namespace tessaron::cli {

// Every option and argument of every command. A command reads only its
// own; numbers are 0 and texts empty when not given (the handler then takes
// the default).
struct Args {
  std::string data_dir;
  // wallet
  std::string address;
  std::string denomination;
  bool all_denominations = false;
  std::string sender;
  std::string recipient;
  std::string amount;
  long long gas_price = 0;
  std::string rpc_url;
  int words = 0;
  std::string passphrase;
  std::string mnemonic;
  long long count = 0;
  long long account = 0;
  long long index = 0;
  long long limit = 0;
  std::string action;
  std::string name;
  std::string addr;
  std::string label;
  std::string query;
  // node start: its ports keep 0 for "any free port"
  int port = 9000;
  int rpc_port = 8545;
  std::string rpc_host;
  bool founder = false;
  bool validator = false;
  std::vector<std::string> bootstrap;
  bool tls = false;
  std::string network_type;
  std::string config;
  // node backup / restore, chain block
  std::string output;
  std::string backup_file;
  long long height = 0;
};

// Ends the program with this status (after the handler printed why).
struct Exit {
  int status;
};

struct Context {
  std::ostream& out;
  std::ostream& err;
  Console& console;
  RpcTransport& rpc;
  const utils::Clock& clock;
};

// "./data" when the option is empty.
std::filesystem::path data_dir(const Args& a);
std::filesystem::path db_path(const Args& a);
std::filesystem::path keystore_dir(const Args& a);

// The two lines that say the data folder holds no chain database.
void missing_database(Context& ctx, const std::filesystem::path& db);

// The offline open: a missing file prints the two-line error and ends the
// program with status 1.
std::unique_ptr<OfflineChain> load_chain(Context& ctx, const Args& a);

// A password read without echo; with confirm a second time, and a mismatch
// ends the program with status 1.
Secret prompt_password(Context& ctx, bool confirm = false);

using Handler = void (*)(Context&, const Args&);

void cmd_wallet_create(Context&, const Args&);
void cmd_wallet_balance(Context&, const Args&);
void cmd_wallet_send(Context&, const Args&);
void cmd_wallet_list(Context&, const Args&);
void cmd_wallet_hd_create(Context&, const Args&);
void cmd_wallet_hd_restore(Context&, const Args&);
void cmd_wallet_hd_derive(Context&, const Args&);
void cmd_wallet_history(Context&, const Args&);
void cmd_wallet_address_book(Context&, const Args&);
void cmd_node_start(Context&, const Args&);
void cmd_node_status(Context&, const Args&);
void cmd_node_health(Context&, const Args&);
void cmd_node_backup(Context&, const Args&);
void cmd_node_restore(Context&, const Args&);
void cmd_chain_info(Context&, const Args&);
void cmd_chain_block(Context&, const Args&);
void cmd_chain_gas_info(Context&, const Args&);
void cmd_info(Context&, const Args&);
void cmd_ai_rank(Context&, const Args&);
void cmd_ai_immune_status(Context&, const Args&);
void cmd_ai_status(Context&, const Args&);
// The commands whose handlers come later: "[ERROR] Command not built yet".
void cmd_not_built(Context&, const Args&);

}  // namespace tessaron::cli
