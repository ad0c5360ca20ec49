// The `node` group.

#include <cctype>
#include <ctime>
#include <ostream>

#include "cli/commands.h"
#include "cli/db_files.h"
#include "cli/output.h"
#include "node/start_command.h"
#include "utils/numeric.h"

namespace tessaron::cli {

void cmd_node_start(Context& ctx, const Args& a) {
  node::StartOptions o;
  o.p2p_port = a.port;
  o.rpc_port = a.rpc_port;
  if (!a.rpc_host.empty()) o.rpc_host = a.rpc_host;
  o.data_dir = data_dir(a);
  o.founder = a.founder;
  o.validator = a.validator;
  o.bootstrap = a.bootstrap;
  o.tls = a.tls;
  if (!a.network_type.empty()) o.network_type = a.network_type;
  if (!a.config.empty()) o.config = a.config;
  // The node's own run answers SIGTERM (0) and Ctrl+C (130, after the same
  // clean stop and its "Interrupted." line).
  const int status = node::run_node_start(o, ctx.out);
  if (status != 0) throw Exit{status};
}

namespace {

std::string megabytes(const std::filesystem::path& file) {
  const double mb = static_cast<double>(std::filesystem::file_size(file)) / 1048576.0;
  return utils::format_fixed(mb, 2) + " MB";
}

std::string local_stamp(const utils::Clock& clock) {
  const std::time_t t = static_cast<std::time_t>(clock.wall());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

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
    std::filesystem::create_directories(folder);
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
    check_chain_database(backup);
    if (database_in_use(db)) {
      throw std::runtime_error("database is in use by a running node");
    }
  } catch (const std::exception& e) {
    ctx.out << "  [ERROR] Restore failed: " << e.what() << "\n";
    separator(ctx.out);
    return;
  }
  if (std::filesystem::exists(db)) {
    ctx.out << "  [WARN] Existing database will be overwritten: " << db.string() << std::endl;
    // End of input is no.
    const std::optional<std::string> answer = ctx.console.read_line("  Continue? (y/N): ");
    if (!answer || lower_trimmed(*answer) != "y") {
      if (!answer) ctx.out << "\n";
      ctx.out << "  Restore cancelled.\n";
      separator(ctx.out);
      return;
    }
  }
  try {
    restore_database(backup, db);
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
