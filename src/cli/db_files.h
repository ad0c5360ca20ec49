#pragma once

// Whole-file work on the chain database for `node backup` and `node
// restore`: a consistent copy of a file a node may be writing, a check that
// a file is a chain database, and the running node's advisory lock.

#include <filesystem>
#include <optional>
#include <string>

namespace tessaron::cli {

// Copies the committed state of `source` (its log included) into `target`
// from a read-only connection: in write-ahead-log mode the files themselves
// under one read transaction, the copied log then replayed; otherwise
// SQLite's online backup. A temporary file beside the target, synced, then
// renamed; the source's permissions and times. Never replaces an existing
// target. Throws std::runtime_error.
void backup_database(const std::filesystem::path& source, const std::filesystem::path& target);

// Throws std::runtime_error unless the file opens as a chain database that
// passes SQLite's quick check with a schema version this build reads.
void check_chain_database(const std::filesystem::path& file);

// True while some process holds the node's lock on "<db>.lock".
bool database_in_use(const std::filesystem::path& db);

// Puts a copy of `backup` in place of `db` (temporary file beside it,
// synced, renamed, the backup's permissions and times). The replaced
// database's "-wal" and "-shm" are gone before the rename, so nothing is
// replayed onto the restored file: its log folded into its main file first,
// or, when SQLite cannot fold it, the old file and its log moved to a name
// beside `db`, which is returned. Holds the node's lock meanwhile; refuses
// while a node holds it.
std::optional<std::filesystem::path> restore_database(const std::filesystem::path& backup,
                                                      const std::filesystem::path& db);

}  // namespace tessaron::cli
