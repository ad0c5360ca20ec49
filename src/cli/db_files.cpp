#include "cli/db_files.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "storage/database.h"
#include "storage/db_lock.h"
#include "utils/sqlite.h"

namespace tessaron::cli {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void sync_path(const fs::path& p, bool directory) {
  const int fd = ::open(p.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) fail_errno("cannot open " + p.string());
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) fail_errno("cannot sync " + p.string());
}

// Permissions and access and change times of `from` onto `to`.
void copy_mode_and_times(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) fail_errno("cannot read " + from.string());
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0)
    fail_errno("cannot set the mode of " + to.string());
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
    fail_errno("cannot set the times of " + to.string());
}

// A temporary name beside `target` that nothing else uses.
fs::path temporary_beside(const fs::path& target) {
  for (int i = 0; i < 1000; ++i) {
    fs::path t = target;
    t += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(i);
    if (!fs::exists(t)) return t;
  }
  throw std::runtime_error("no temporary name beside " + target.string());
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  for (const char* side : {"-journal", "-wal", "-shm"}) {
    fs::path s = p;
    s += side;
    fs::remove(s, ec);
  }
}

// A committed state of a database in write-ahead-log mode, copied by the
// kernel. While a read transaction is open, a checkpoint writes into the
// main file only frames at or below the reader's mark (none at all when the
// reader ignores the log), and frames the reader may use are never
// overwritten. So the main file copied meanwhile, then the log, holds the
// reader's snapshot or a later commit once SQLite replays the copied log:
// pages a checkpoint was writing are pages the replay writes again.
// False when the database is not in that mode.
bool copy_under_read_transaction(utils::sqlite::Connection& from, const fs::path& source,
                                 const fs::path& tmp) {
  const utils::sqlite::Rows mode = from.run("PRAGMA journal_mode");
  if (mode.empty() || std::get<std::string>(mode[0][0]) != "wal") return false;
  from.exec("BEGIN");
  from.run("SELECT COUNT(*) FROM sqlite_master");  // the read transaction starts here
  fs::copy_file(source, tmp);
  fs::path wal = source;
  wal += "-wal";
  fs::path tmp_wal = tmp;
  tmp_wal += "-wal";
  std::error_code ec;
  fs::copy_file(wal, tmp_wal, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw std::runtime_error("cannot copy " + wal.string() + ": " + ec.message());
  }
  from.exec("COMMIT");
  return true;
}

void online_backup(utils::sqlite::Connection& from, const fs::path& tmp) {
  utils::sqlite::Connection to(tmp.string(), 0, utils::sqlite::Access::kReadWrite);
  sqlite3_backup* b = sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
  if (b == nullptr) throw std::runtime_error(sqlite3_errmsg(to.handle()));
  // One step copies every page under one read transaction: a writer's
  // commits land before or after it, never inside.
  const int rc = sqlite3_backup_step(b, -1);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errstr(rc));
}

}  // namespace

void backup_database(const fs::path& source, const fs::path& target) {
  if (fs::exists(target)) throw std::runtime_error("File exists: " + target.string());
  const fs::path tmp = temporary_beside(target);
  try {
    {
      utils::sqlite::Connection from(source.string(), 0, utils::sqlite::Access::kReadOnly);
      if (!copy_under_read_transaction(from, source, tmp)) online_backup(from, tmp);
    }
    {
      // Replays a copied log and folds it in (the copy keeps the source's
      // journal mode), so the file alone holds everything.
      utils::sqlite::Connection to(tmp.string(), 0, utils::sqlite::Access::kReadWrite);
      const utils::sqlite::Rows done = to.run("PRAGMA wal_checkpoint(TRUNCATE)");
      if (!done.empty() && std::get<std::int64_t>(done[0][0]) != 0) {
        throw std::runtime_error("the copy's log could not be folded in");
      }
    }
    // Closing folded the copy's own log into it; a log left over would
    // hold part of the copy.
    fs::path wal = tmp;
    wal += "-wal";
    std::error_code ec;
    if (fs::exists(wal) && fs::file_size(wal, ec) > 0) {
      throw std::runtime_error("the copy's log was not folded in");
    }
    fs::remove(wal, ec);
    fs::path shm = tmp;
    shm += "-shm";
    fs::remove(shm, ec);
    sync_path(tmp, false);
    copy_mode_and_times(source, tmp);
    // link() refuses an existing name, so a backup is never replaced.
    if (::link(tmp.c_str(), target.c_str()) != 0) fail_errno("cannot create " + target.string());
    fs::remove(tmp);
    sync_path(target.parent_path().empty() ? fs::path(".") : target.parent_path(), true);
  } catch (...) {
    remove_quietly(tmp);
    throw;
  }
}

void check_chain_database(const fs::path& file) {
  try {
    utils::sqlite::Connection c(file.string(), 0, utils::sqlite::Access::kReadOnly);
    utils::sqlite::Rows ok = c.run("PRAGMA quick_check");
    if (ok.empty() || std::get<std::string>(ok[0][0]) != "ok") throw std::runtime_error("damaged");
    utils::sqlite::Rows v = c.run("SELECT MAX(version) FROM schema_version");
    if (v.empty() || !std::holds_alternative<std::int64_t>(v[0][0]) ||
        std::get<std::int64_t>(v[0][0]) < 1 ||
        std::get<std::int64_t>(v[0][0]) > storage::Database::SCHEMA_VERSION) {
      throw std::runtime_error("no schema version this build reads");
    }
    c.run("SELECT height, hash, header_json FROM blocks LIMIT 1");
  } catch (const std::exception&) {
    throw std::runtime_error("not a chain database: " + file.string());
  }
}

bool database_in_use(const fs::path& db) { return storage::DatabaseLock::held(db); }

namespace {

fs::path side_file(const fs::path& db, const char* side) {
  fs::path s = db;
  s += side;
  return s;
}

// Folds the database's log (and any half-written rollback journal) into its
// main file, so that file alone holds its last committed state. False when
// SQLite cannot do that (a damaged file, another process holding it).
bool fold_into_main_file(const fs::path& db) {
  try {
    {
      utils::sqlite::Connection c(db.string(), 0, utils::sqlite::Access::kReadWrite);
      // The first read replays a log or rolls back a hot journal.
      c.run("SELECT COUNT(*) FROM sqlite_master");
      const utils::sqlite::Rows mode = c.run("PRAGMA journal_mode");
      if (!mode.empty() && std::get<std::string>(mode[0][0]) == "wal") {
        const utils::sqlite::Rows done = c.run("PRAGMA wal_checkpoint(TRUNCATE)");
        if (done.empty() || std::get<std::int64_t>(done[0][0]) != 0) return false;
      }
    }
    const fs::path wal = side_file(db, "-wal");
    std::error_code ec;
    if (fs::exists(wal) && fs::file_size(wal, ec) > 0) return false;
    if (fs::exists(side_file(db, "-journal"))) return false;
    sync_path(db, false);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A name beside `db` for the replaced database, free with all its side files.
fs::path aside_name(const fs::path& db) {
  for (int i = 0; i < 1000; ++i) {
    fs::path t = db;
    t += ".replaced." + std::to_string(i);
    if (!fs::exists(t) && !fs::exists(side_file(t, "-wal")) &&
        !fs::exists(side_file(t, "-journal"))) {
      return t;
    }
  }
  throw std::runtime_error("no name beside " + db.string() + " for the replaced database");
}

// Moves a database with its log and journal to `aside`. The main file is
// linked first, so every step leaves the whole old state under one name or
// the other.
void move_aside(const fs::path& db, const fs::path& aside) {
  if (::link(db.c_str(), aside.c_str()) != 0) fail_errno("cannot link " + aside.string());
  for (const char* side : {"-wal", "-journal"}) {
    const fs::path from = side_file(db, side);
    if (!fs::exists(from)) continue;
    fs::rename(from, side_file(aside, side));
  }
}

}  // namespace

std::optional<fs::path> restore_database(const fs::path& backup, const fs::path& db) {
  const fs::path folder = db.parent_path().empty() ? fs::path(".") : db.parent_path();
  fs::create_directories(folder);
  // The node's lock, held for the whole replacement: no node starts on a
  // half-restored file.
  const std::optional<storage::DatabaseLock> lock = storage::DatabaseLock::try_acquire(db);
  if (!lock) throw std::runtime_error("database is in use by a running node");
  const fs::path tmp = temporary_beside(db);
  std::optional<fs::path> aside;
  try {
    fs::copy_file(backup, tmp);
    sync_path(tmp, false);
    copy_mode_and_times(backup, tmp);
    // SQLite replays a log found beside a file onto it, whichever file that
    // is: the replaced database's log goes before the restored file takes
    // the name. Folded into its main file first, so removing it loses
    // nothing; a log that cannot be folded goes aside with its file.
    if (fs::exists(db) && !fold_into_main_file(db)) {
      aside = aside_name(db);
      move_aside(db, *aside);
    }
    // Without its main file a log is no state at all.
    for (const char* side : {"-wal", "-journal", "-shm"}) fs::remove(side_file(db, side));
    sync_path(folder, true);
    fs::rename(tmp, db);
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
  sync_path(folder, true);
  return aside;
}

}  // namespace tessaron::cli
