#pragma once

// Commitments to the chain at fixed heights (0 and every 10,000 blocks):
// height, block hash, state root and a few totals, with the place a syncing
// node could start from. Held in memory; persisted only when the manager is
// given a file, which may be encrypted at rest.
//
// Thread-safe: block import records checkpoints on its thread while readers
// on other threads look them up.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "crypto/secret.h"
#include "utils/bytes.h"
#include "utils/clock.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::utils::sqlite {
class Connection;
}

namespace tessaron::storage {

inline constexpr std::int64_t kCheckpointInterval = 10000;
inline constexpr std::int64_t kSnapshotInterval = 100000;

struct Checkpoint {
  std::int64_t height = 0;
  utils::Bytes block_hash;          // 64 bytes
  utils::Bytes state_root;          // 64 bytes
  utils::Bytes transactions_root;   // 64 bytes; zeros when none is passed
  utils::Bytes validator_set_hash;  // 64 bytes; zeros when none is passed
  utils::BigInt total_supply_at_height = 0;
  std::int64_t total_accounts = 0;
  double created_at = 0.0;
  std::int64_t verified_by = 0;
  bool finalized = false;

  // SHA-512 of the height (8 bytes big-endian), the block hash, the state
  // root and the validator-set hash; the transactions root is not part of it.
  utils::Bytes checkpoint_hash() const;

  // Byte fields as lower-case hex, then "checkpoint_hash".
  utils::json::Value to_dict() const;
  // Requires "height", "block_hash" and "state_root"; a missing root or set
  // hash becomes 64 zero bytes; "checkpoint_hash" is not read; a created_at
  // of 0.0 becomes the clock's time. Throws std::invalid_argument.
  static Checkpoint from_dict(const utils::json::Value& obj,
                              const utils::Clock& clock = utils::system_clock());
};

// A record of a state snapshot taken elsewhere (not the world state's
// numbered snapshots); never written to the file.
struct StateSnapshot {
  std::int64_t height = 0;
  utils::Bytes block_hash;
  utils::Bytes state_root;
  std::int64_t accounts_count = 0;
  std::int64_t contracts_count = 0;
  utils::Bytes snapshot_hash;
  std::int64_t size_bytes = 0;
  double created_at = 0.0;
  bool compressed = false;

  utils::json::Value to_dict() const;
  // Requires the first six members. Throws std::invalid_argument.
  static StateSnapshot from_dict(const utils::json::Value& obj,
                                 const utils::Clock& clock = utils::system_clock());
};

class CheckpointManager {
 public:
  // With a path, opens (decrypting when a password is given and the file is
  // encrypted) and loads every stored checkpoint; without one, memory only.
  // Errors of the file propagate. The clock must outlive the manager.
  explicit CheckpointManager(std::optional<std::filesystem::path> db_path = std::nullopt,
                             std::optional<std::string> encryption_password = std::nullopt,
                             const utils::Clock& clock = utils::system_clock());
  ~CheckpointManager();
  CheckpointManager(const CheckpointManager&) = delete;
  CheckpointManager& operator=(const CheckpointManager&) = delete;

  bool is_encrypted() const { return password_.has_value(); }

  static bool should_create_checkpoint(std::int64_t height);
  static bool should_create_snapshot(std::int64_t height);

  // Empty roots become 64 zero bytes; replaces a record at the same height.
  Checkpoint create_checkpoint(std::int64_t height, utils::ByteView block_hash,
                               utils::ByteView state_root, utils::ByteView transactions_root = {},
                               utils::ByteView validator_set_hash = {},
                               const utils::BigInt& total_supply = 0,
                               std::int64_t total_accounts = 0);
  bool verify_checkpoint(std::int64_t height, utils::ByteView validator_address);
  bool finalize_checkpoint(std::int64_t height);
  StateSnapshot register_snapshot(std::int64_t height, utils::ByteView block_hash,
                                  utils::ByteView state_root, std::int64_t accounts_count,
                                  std::int64_t contracts_count, utils::ByteView snapshot_hash,
                                  std::int64_t size_bytes = 0);

  std::optional<Checkpoint> get_checkpoint(std::int64_t height) const;
  std::optional<StateSnapshot> get_snapshot(std::int64_t height) const;
  std::optional<Checkpoint> latest_checkpoint() const;
  std::optional<StateSnapshot> latest_snapshot() const;
  std::optional<Checkpoint> latest_finalized_checkpoint() const;
  // (height, state root) of the latest finalized checkpoint, else of the
  // latest checkpoint, else (0, none).
  std::pair<std::int64_t, std::optional<utils::Bytes>> get_sync_start_point() const;
  // Object forms in ascending height.
  utils::json::Value get_all_checkpoints() const;
  utils::json::Value get_all_snapshots() const;
  // Every stored height is 0 or a multiple of 10,000; else a warning names
  // the first other one.
  bool validate_checkpoint_chain() const;

  // With a password and a file: merges the write-ahead log, closes the
  // connection and leaves the file encrypted (the working copy is encrypted
  // straight into the file and then removed). Later checkpoints live in
  // memory only.
  void encrypt_at_rest();
  void close();

  utils::json::Value get_stats() const;

 private:
  void open_file();
  void load();
  void save(const Checkpoint& c);  // under mu_

  const utils::Clock& clock_;
  std::optional<std::filesystem::path> db_path_;
  std::optional<crypto::SecretBytes> password_;
  std::optional<std::filesystem::path> active_path_;

  mutable std::mutex mu_;
  std::unique_ptr<utils::sqlite::Connection> conn_;
  std::map<std::int64_t, Checkpoint> checkpoints_;
  std::map<std::int64_t, StateSnapshot> snapshots_;
  std::int64_t latest_checkpoint_height_ = 0;
  std::int64_t latest_snapshot_height_ = 0;
};

}  // namespace tessaron::storage
