/*
 * Holds what several command handlers share: the paths inside the data folder, the checked opening
 * of the chain database and the password prompt. Failures the user can act on are printed first
 * and then thrown as Exit, which run() turns into the exit status.
 */
#include <ostream>

#include "cli/commands.h"
#include "cli/output.h"

namespace tessaron::cli {

std::filesystem::path data_dir(const Args& a) {
  return a.data_dir.empty() ? std::filesystem::path("./data") : std::filesystem::path(a.data_dir);
}

std::filesystem::path db_path(const Args& a) { return data_dir(a) / "tessaron.db"; }

std::filesystem::path keystore_dir(const Args& a) { return data_dir(a) / "keystore"; }

void missing_database(Context& ctx, const std::filesystem::path& db) {
  ctx.out << "[ERROR] No blockchain data found at " << db.string() << "\n"
          << "        Run 'tessaron node start --founder' to create the genesis chain."
          << std::endl;
}

std::unique_ptr<OfflineChain> load_chain(Context& ctx, const Args& a) {
  const std::filesystem::path db = db_path(a);
  // Tested before OfflineChain is built, so a missing file gives the hint on creating a chain.
  if (!std::filesystem::exists(db)) {
    missing_database(ctx, db);
    throw Exit{1};
  }
  return std::make_unique<OfflineChain>(db);
}

Secret prompt_password(Context& ctx, bool confirm) {
  // The console may write straight to the terminal, past ctx.out, so buffered output has to appear
  // before the prompt.
  ctx.out.flush();
  Secret first = ctx.console.read_password("Password: ");
  if (confirm) {
    Secret second = ctx.console.read_password("Confirm password: ");
    if (first.text() != second.text()) {
      ctx.out << "[ERROR] Passwords do not match." << std::endl;
      throw Exit{1};
    }
  }
  return first;
}

void cmd_not_built(Context& ctx, const Args&) {
  ctx.out << "[ERROR] Command not built yet" << std::endl;
  throw Exit{1};
}

}  // namespace tessaron::cli
