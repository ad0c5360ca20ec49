// The `node` group.

#include <cctype>
#include <ctime>
#include <filesystem>
#include <optional>
#include <ostream>

#include "chain/blockchain.h"
#include "cli/commands.h"
#include "cli/db_files.h"
#include "cli/output.h"
#include "cli/parser.h"
#include "cli/report.h"
#include "crypto/types.h"
#include "node/node.h"
#include "node/start_command.h"
#include "protocol/amounts.h"
#include "utils/bytes.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::cli {

// Translates the parsed arguments into start options, then hands control to node::run_node_start,
// which reports back through the callbacks set up here. The callbacks capture the local options
// and stream by reference, so they are valid only while this function is running; the call at the
// end is made inside that lifetime.
void cmd_node_start(Context& ctx, const Args& a) {
  node::StartOptions o;
  o.p2p_port = a.port;
  o.rpc_port = a.rpc_port;
  // An empty argument means the option was not given, so the default already held by StartOptions
  // stays. The network type and config path below follow the same rule.
  if (!a.rpc_host.empty()) o.rpc_host = a.rpc_host;
  o.data_dir = data_dir(a);
  o.founder = a.founder;
  o.validator = a.validator;
  // "--bootstrap" without a URL reads as one empty text: none given, so the
  // file's list stays.
  for (const std::string& url : a.bootstrap) {
    if (!url.empty()) o.bootstrap.push_back(url);
  }
  o.tls = a.tls;
  if (!a.network_type.empty()) o.network_type = a.network_type;
  if (!a.config.empty()) o.config = a.config;

  std::ostream& out = ctx.out;
  out << banner();
  header(out, "Starting Tessaron Node");
  node::StartReport report;
  report.config_line = [&](std::string_view line) { out << line << "\n"; };
  // The validator and TLS rows come from the configuration passed in, the other rows from the
  // options, so a setting that is on only in the configuration still shows.
  report.configured = [&](const utils::NodeConfig& c) {
    kv(out, "P2P Port:", std::to_string(o.p2p_port));
    kv(out, "RPC Port:", std::to_string(o.rpc_port));
    kv(out, "RPC Host:", o.rpc_host);
    kv(out, "Data Dir:", o.data_dir.string());
    kv(out, "Validator:", c.validator.enabled ? "Yes" : "No");
    kv(out, "Founder Mode:", o.founder ? "Yes" : "No");
    kv(out, "TLS:", c.network.tls.enabled ? "Enabled" : "Disabled");
    kv(out, "Network:", o.network_type);
    if (!o.bootstrap.empty()) {
      std::string joined;
      // The separator goes before every entry but the first: "a" and "b" become "a, b", and a
      // single URL has no trailing comma.
      for (const std::string& u : o.bootstrap) joined += (joined.empty() ? "" : ", ") + u;
      kv(out, "Bootstrap Nodes:", joined);
    }
    separator(out);
    out.flush();
  };
  // n.validator_key() may be null, so the founder rows need both the founder option and a key.
  // Without them only the running notice and the two URLs are printed.
  report.started = [&](node::Node& n) {
    // The founder key signs the founder's blocks and holds the genesis
    // allocation; the node's own P2P key holds nothing.
    if (o.founder && n.validator_key() != nullptr) {
      const crypto::Address address = n.validator_key()->address();
      out << "\n";
      kv(out, "Founder Address:", "0x" + address.to_hex());
      kv(out,
         "Genesis Balance:", protocol::format_tessaron(n.blockchain().get_balance(address.view())));
      // Other nodes of the network name it as network.founder_pubkey.
      kv(out, "Founder Public Key:", utils::to_hex(n.validator_key()->public_key_bytes()));
      separator(out);
    }
    out << "\n  Node is running. Press Ctrl+C to stop.\n";
    kv(out, "Health:", n.health_url());
    kv(out, "P2P URL:", n.server().own_url());
    separator(out);
    out.flush();
  };
  // This and the remaining callbacks end in std::endl, so each line is flushed at once and is not
  // left in a buffer while the node shuts down.
  report.sigterm = [&] { out << "\n  Received SIGTERM signal." << std::endl; };
  report.stopping = [&] { out << "\n  Shutting down gracefully..." << std::endl; };
  report.stopped = [&] { out << "  Node stopped." << std::endl; };
  report.failed = [&](const std::string& error) { out << "[ERROR] " << error << std::endl; };
  const int status = node::run_node_start(o, report);
  // 130 is the shell convention for an end by Ctrl+C, 128 plus signal number 2. The notice is
  // printed before the throw below, which leaves this function for every nonzero status; zero
  // returns normally.
  if (status == 130) out << "\n  Interrupted." << std::endl;
  if (status != 0) throw Exit{status};
}

namespace {

// Divides by 1024 * 1024, so 1572864 bytes read as "1.50 MB". std::filesystem::file_size throws
// when the file cannot be examined; both callers call this inside their try blocks.
std::string megabytes(const std::filesystem::path& file) {
  const double mb = static_cast<double>(std::filesystem::file_size(file)) / 1048576.0;
  return utils::format_fixed(mb, 2) + " MB";
}

// Local time as a sortable name part with a resolution of one second, such as "20240305_140709".
// That is 15 characters plus the terminator, well within the buffer. localtime_r fills the
// caller's own tm, not storage shared between threads.
std::string local_stamp(const utils::Clock& clock) {
  const std::time_t t = static_cast<std::time_t>(clock.wall());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// Trims by narrowing the view and copies only what is left, so " Y " gives "y" and a text of
// nothing but spaces gives an empty string. The casts to unsigned char keep the character
// functions defined for bytes above 127.
std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

namespace json = utils::json;

namespace {

// The head hash as the status shows it: at most 40 characters and "...".
std::string head_text(const json::Value& stats) {
  // A missing hash and one that is not a string both give "N/A". The cut is made on the raw text
  // before visible() sees it: a hash of 64 characters shows its first 40 and the dots, one of
  // exactly 40 is shown whole.
  const json::Value* hash = stats.as_object().find("head_hash");
  if (hash == nullptr || !hash->is_string()) return "N/A";
  const std::string& h = hash->as_string();
  return h.size() > 40 ? visible(h.substr(0, 40)) + "..." : visible(h);
}

// Per entry of a distribution: "    " + its display name, and its count.
void distribution(std::ostream& out, const json::Object& o, const char* title) {
  // Returns before printing the title when the member is absent, not an object or empty, so no
  // heading stands without rows under it.
  const json::Value* dist = o.find("rank_distribution");
  if (dist == nullptr || !dist->is_object() || dist->as_object().empty()) return;
  kv(out, title, "");
  for (const auto& member : dist->as_object()) {
    kv(out, "    " + display_name(member.first) + ":", text_of(dist->as_object(), member.first));
  }
}

}  // namespace

// Prints the header before the chain is loaded, so a load that throws leaves the header already
// written. The rows are then read from one get_stats() result, which is kept in a local because
// `top` refers into it.
void cmd_node_status(Context& ctx, const Args& a) {
  header(ctx.out, "Tessaron Node Status");
  std::unique_ptr<chain::Blockchain> chain = load_inspection(ctx, a);
  const json::Value stats = chain->get_stats();
  const json::Object& top = stats.as_object();
  ctx.out << "\n";
  kv(ctx.out, "Chain ID:", text_of(top, "chain_id"));
  kv(ctx.out, "Block Height:", text_of(top, "height", "-1"));
  kv(ctx.out, "Head Hash:", head_text(stats));
  ctx.out << "\n";
  const json::Object& state = section(stats, "state");
  kv(ctx.out, "Accounts:", text_of(state, "account_count"));
  // The ledger's sum of balances, the one total the state keeps.
  kv(ctx.out, "Total Balance:", coins_of(state, "total_supply"));
  ctx.out << "\n";
  const json::Object& gate = section(stats, "ai");
  kv(ctx.out, "AI Enabled:", text_of(gate, "ai_enabled", "False"));
  kv(ctx.out, "AI Model Version:", text_of(gate, "model_version", "N/A"));
  kv(ctx.out, "Total Scored:", text_of(gate, "total_scored"));
  kv(ctx.out, "Accepted:", text_of(gate, "accepted"));
  kv(ctx.out, "Quarantined:", text_of(gate, "quarantined"));
  kv(ctx.out, "Rejected:", text_of(gate, "rejected"));
  kv(ctx.out, "Kill Switch:", text_of(gate, "kill_switch_triggered", "False"));
  ctx.out << "\n";
  kv(ctx.out, "Quarantine Pool Size:", text_of(section(stats, "quarantine"), "pool_size"));
  ctx.out << "\n";
  kv(ctx.out, "Total Nodes:", text_of(section(stats, "node_ranking"), "total_nodes"));
  ctx.out << "\n";
  const json::Object& game = section(stats, "game");
  kv(ctx.out, "Total Players:", text_of(game, "total_players"));
  kv(ctx.out, "Total Games Played:", text_of(game, "total_games_played"));
  ctx.out << "\n";
  const json::Object& governance = section(stats, "governance");
  kv(ctx.out, "Total Proposals:", text_of(governance, "total_proposals"));
  kv(ctx.out, "Deployed Tokens:", text_of(governance, "total_deployed"));
  kv(ctx.out, "Pending Proposals:", text_of(governance, "pending"));
  separator(ctx.out);
}

// Reads from get_network_health(), whose section names differ from those of get_stats(): the game
// figures are under "game_engine" here and under "game" in the status command. A renamed section
// has to be followed in each command separately.
void cmd_node_health(Context& ctx, const Args& a) {
  header(ctx.out, "Tessaron Network Health");
  std::unique_ptr<chain::Blockchain> chain = load_inspection(ctx, a);
  const json::Value health = chain->get_network_health();

  const json::Object& immune = section(health, "immune_status");
  ctx.out << "\n  --- Neural Immune System ---\n";
  // Joins the level's name and number into one value: "GREEN" with a value of 0 reads "GREEN
  // (Level 0)".
  kv(ctx.out, "Alert Level:",
     text_of(immune, "alert_level", "GREEN") + " (Level " + text_of(immune, "alert_level_value") +
         ")");
  kv(ctx.out, "Total Threats:", text_of(immune, "total_threats"));
  kv(ctx.out, "Blocked Addresses:", text_of(immune, "blocked_addresses"));
  // The same guard as in distribution(): the heading appears only if there is at least one entry.
  // The keys go through visible() here, not display_name().
  if (const json::Value* types = immune.find("threat_types");
      types != nullptr && types->is_object() && !types->as_object().empty()) {
    kv(ctx.out, "Threat Types:", "");
    for (const auto& member : types->as_object()) {
      kv(ctx.out, "    " + visible(member.first) + ":", text_of(types->as_object(), member.first));
    }
  }

  const json::Object& nodes = section(health, "node_ranking");
  ctx.out << "\n  --- Node Ranking ---\n";
  kv(ctx.out, "Total Nodes:", text_of(nodes, "total_nodes"));
  distribution(ctx.out, nodes, "Rank Distribution:");

  const json::Object& ranks = section(health, "ai_ranks");
  ctx.out << "\n  --- AI Validator Ranks ---\n";
  kv(ctx.out, "Total AI Validators:", text_of(ranks, "total_validators"));
  distribution(ctx.out, ranks, "Rank Distribution:");

  const json::Object& wallets = section(health, "wallet_registry");
  ctx.out << "\n  --- Wallet Registry ---\n";
  kv(ctx.out, "Total Wallets:", text_of(wallets, "total_wallets"));
  // No registry counts verified wallets yet: 0 until one does.
  kv(ctx.out, "Verified:", text_of(wallets, "verified"));
  kv(ctx.out, "Blacklisted:", text_of(wallets, "blacklisted"));

  const json::Object& game = section(health, "game_engine");
  ctx.out << "\n  --- Game Engine ---\n";
  kv(ctx.out, "Total Players:", text_of(game, "total_players"));
  kv(ctx.out, "Games Played:", text_of(game, "total_games_played"));
  kv(ctx.out, "Total Distributed:", coins_of(game, "total_distributed"));
  kv(ctx.out, "Pending Rewards:", coins_of(game, "pending_rewards"));

  const json::Object& governance = section(health, "governance");
  ctx.out << "\n  --- Token Governance ---\n";
  kv(ctx.out, "Total Proposals:", text_of(governance, "total_proposals"));
  kv(ctx.out, "Deployed Tokens:", text_of(governance, "total_deployed"));
  kv(ctx.out, "Council Members:", text_of(governance, "council_members"));
  kv(ctx.out, "Pending:", text_of(governance, "pending"));

  const json::Object& forensics = section(health, "forensics");
  ctx.out << "\n  --- Forensic Reporter ---\n";
  kv(ctx.out, "Total Reports:", text_of(forensics, "total_reports"));
  // As "Verified:": 0 until the reporter counts flagged reports.
  kv(ctx.out, "Total Flagged:", text_of(forensics, "total_flagged"));
  separator(ctx.out);
}

// A missing database or a failed backup is reported as an [ERROR] line and the function returns
// normally; it throws no Exit. The existence check comes before any folder is created, so a run
// without a database leaves nothing behind.
void cmd_node_backup(Context& ctx, const Args& a) {
  header(ctx.out, "Node Backup");
  const std::filesystem::path db = db_path(a);
  if (!std::filesystem::exists(db)) {
    ctx.out << "  [ERROR] No database found to back up.\n";
    separator(ctx.out);
    return;
  }
  try {
    const std::filesystem::path folder =
        a.output.empty() ? data_dir(a) / "backups" : std::filesystem::path(a.output);
    // Must come before backup_database, which writes its temporary file beside the target and does
    // not create the folder itself.
    std::filesystem::create_directories(folder);
    // Two backups into one folder within the same second get the same name; backup_database then
    // refuses the second with "File exists" and the first stays intact.
    const std::filesystem::path target =
        folder / ("tessaron_backup_" + local_stamp(ctx.clock) + ".db");
    backup_database(db, target);
    ctx.out << "\n";
    kv(ctx.out, "Source:", db.string());
    kv(ctx.out, "Backup:", target.string());
    kv(ctx.out, "Size:", megabytes(target));
    ctx.out << "\n  Backup created successfully.\n";
  } catch (const std::exception& e) {
    ctx.out << "  [ERROR] Backup failed: " << e.what() << "\n";
  }
  separator(ctx.out);
}

// Everything that can refuse the restore is tried before the question is asked, and nothing on
// disk is changed until restore_database runs. As with the backup, failures caught here are
// printed and not passed on.
void cmd_node_restore(Context& ctx, const Args& a) {
  header(ctx.out, "Node Restore");
  const std::filesystem::path backup = a.backup_file;
  const std::filesystem::path db = db_path(a);
  if (!std::filesystem::exists(backup)) {
    ctx.out << "  [ERROR] Backup file not found: " << backup.string() << "\n";
    separator(ctx.out);
    return;
  }
  try {
    // restore_database copies the file without looking at its contents, so this is the check that
    // keeps an unrelated or damaged file from taking the database's place.
    check_chain_database(backup);
    // Only an early answer, to spare the user a pointless question: no lock is kept while the
    // prompt waits. A node that starts in the meantime is caught by restore_database, which takes
    // the lock itself and throws if it cannot.
    if (database_in_use(db)) {
      throw std::runtime_error("database is in use by a running node");
    }
  } catch (const std::exception& e) {
    ctx.out << "  [ERROR] Restore failed: " << e.what() << "\n";
    separator(ctx.out);
    return;
  }
  // With no database in place there is nothing to lose, so the restore goes ahead without asking.
  if (std::filesystem::exists(db)) {
    ctx.out << "  [WARN] Existing database will be overwritten: " << db.string() << std::endl;
    // End of input is no.
    const std::optional<std::string> answer = ctx.console.read_line("  Continue? (y/N): ");
    // Only a single "y" in either case, with or without spaces around it, goes on. An empty line,
    // "yes" or anything else cancels.
    if (!answer || lower_trimmed(*answer) != "y") {
      // At end of input nobody typed a line break, so one is written to keep the message off the
      // prompt's line.
      if (!answer) ctx.out << "\n";
      ctx.out << "  Restore cancelled.\n";
      separator(ctx.out);
      return;
    }
  }
  try {
    // A path comes back only when the old database's log could not be folded into its main file
    // and the old files were moved aside. Otherwise the old database has been replaced and no copy
    // of it is kept.
    const std::optional<std::filesystem::path> aside = restore_database(backup, db);
    if (aside) {
      ctx.out << "  [WARN] The replaced database could not be read; kept as: " << aside->string()
              << "\n";
    }
    ctx.out << "\n";
    kv(ctx.out, "Restored from:", backup.string());
    kv(ctx.out, "Database:", db.string());
    kv(ctx.out, "Size:", megabytes(db));
    ctx.out << "\n  Database restored successfully.\n";
  } catch (const std::exception& e) {
    ctx.out << "  [ERROR] Restore failed: " << e.what() << "\n";
  }
  separator(ctx.out);
}

}  // namespace tessaron::cli
