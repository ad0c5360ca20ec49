#pragma once

// What the chain object asks of its consensus engine. The engine itself lives
// in consensus; a factory handed to the chain builds one behind this port, at
// genesis and again when a stored chain loads (in memory, from the founder's
// key and the stored stake records), so every node has one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "utils/bytes.h"
#include "utils/json.h"
#include "utils/numeric.h"

namespace tessaron::consensus {
class ValidatorRegistry;
}

namespace tessaron::chain {

struct GenesisValidator {
  utils::Bytes pubkey;  // 32 bytes
  utils::BigInt stake = 0;
  double commission_rate = 0.05;
  bool is_nvn = false;
};

// What the engine made of a committed block (hooks 1 to 3).
struct ConsensusBlockOutcome {
  std::optional<std::int64_t> new_epoch;  // set when the block opened an epoch
  // Addresses the epoch change flagged as censors, with their lifetime
  // inclusion rate (0.0 when the detector holds no record).
  std::vector<std::pair<utils::Bytes, double>> censors;
};

class ConsensusEngine {
 public:
  virtual ~ConsensusEngine() = default;

  // Whether the epoch has an election result.
  virtual bool has_election(std::int64_t epoch) const = 0;
  // Elects the epoch with the seed; too few eligible validators throws
  // std::invalid_argument.
  virtual void run_election(std::int64_t epoch, utils::ByteView seed) = 0;
  // A reloaded chain's step into its head's epoch: the epoch change that the
  // epoch's first block (hash, timestamp) made in a running engine, with no
  // censors to report. Throws like an epoch change in process_block.
  virtual void resume_epoch(std::int64_t epoch, utils::ByteView first_block_hash, double at) = 0;
  virtual bool validate_block_proposer(std::int64_t slot,
                                       utils::ByteView proposer_pubkey) const = 0;
  virtual bool submit_attestation(std::int64_t slot, utils::ByteView block_hash,
                                  utils::ByteView validator_address, utils::ByteView signature) = 0;
  virtual bool is_finalized(std::int64_t slot, utils::ByteView block_hash) const = 0;
  virtual bool report_double_sign(utils::ByteView validator_address, utils::ByteView block_hash_a,
                                  utils::ByteView block_hash_b, std::int64_t slot,
                                  utils::ByteView signature_a, utils::ByteView signature_b) = 0;
  virtual utils::json::Value get_status() const = 0;
  // The proposer of the slot from its epoch's election; absent without one.
  virtual std::optional<utils::Bytes> get_proposer(std::int64_t slot) const = 0;
  // Addresses of the active NVN validators in registration order.
  virtual std::vector<utils::Bytes> nvn_addresses() const = 0;
  // A committed block above height 0: finality record, the censorship count
  // (transfers included and available), then any epoch change. Errors reach
  // the caller (block import logs them; the block stays committed).
  virtual ConsensusBlockOutcome process_block(std::int64_t slot, utils::ByteView proposer,
                                              utils::ByteView block_hash, double timestamp,
                                              std::int64_t transfers) = 0;
  // The registry STAKE and UNSTAKE change (handed to the executor).
  virtual consensus::ValidatorRegistry* registry() = 0;
  // The attestation tracker's statistics map; absent for an engine without
  // one.
  virtual std::optional<utils::json::Value> attestation_stats() const { return std::nullopt; }
};

// Builds an engine whose genesis holds these validators (registered at the
// genesis time, epoch 0 elected). Errors reach the caller.
using ConsensusFactory = std::function<std::unique_ptr<ConsensusEngine>(
    double genesis_time, std::span<const GenesisValidator> validators)>;

// SHA-512 of the hash followed by the epoch as 8 big-endian bytes.
utils::Bytes derive_epoch_seed(utils::ByteView last_block_hash, std::int64_t epoch);

}  // namespace tessaron::chain
