/*
 * Adapts the DPoS engine to the chain's consensus port, so the chain deals in raw bytes and JSON
 * while the engine deals in typed addresses, hashes and keys. The factory turns the genesis
 * validators into the engine's own records, initializes an engine with them and hands it over
 * inside an adapter that owns it. After that, calls are forwarded: byte arguments are parsed on
 * the way in, and results are turned back into bytes on the way out. The adapter adds no state of
 * its own, and what the engine throws passes through to the caller.
 */
#include "chain/dpos_engine.h"

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "consensus/dpos.h"
#include "consensus/validator.h"
#include "crypto/types.h"

namespace tessaron::chain {
namespace {

using utils::Bytes;
using utils::ByteView;

class DposEngine final : public ConsensusEngine {
 public:
  explicit DposEngine(std::unique_ptr<consensus::DPoSConsensus> engine)
      : engine_(std::move(engine)) {}

  bool has_election(std::int64_t epoch) const override {
    // The election keeps one result per epoch; a null one means the epoch has not been elected,
    // which is an ordinary answer here and not an error.
    return engine_->election().get_result(epoch) != nullptr;
  }
  void run_election(std::int64_t epoch, ByteView seed) override {
    engine_->election().run_election(epoch, seed);
  }
  void resume_epoch(std::int64_t epoch, ByteView first_block_hash, double at) override {
    // Bytes that do not form a hash become the default hash instead of stopping the epoch change,
    // the same substitution process_block makes for a block's hash.
    engine_->on_epoch_boundary(
        epoch, crypto::Hash::from_bytes(first_block_hash).value_or(crypto::Hash{}), at);
  }
  bool validate_block_proposer(std::int64_t slot, ByteView proposer_pubkey) const override {
    return engine_->validate_block_proposer(slot, proposer_pubkey);
  }
  bool submit_attestation(std::int64_t slot, ByteView block_hash, ByteView validator_address,
                          ByteView signature) override {
    const auto address = crypto::Address::from_bytes(validator_address);
    // Bytes that do not form an address make the answer false before the engine is asked, so a
    // caller cannot tell them from an attestation the engine turned down.
    return address && engine_->submit_attestation(slot, block_hash, *address, signature);
  }
  bool is_finalized(std::int64_t slot, ByteView block_hash) const override {
    return engine_->is_finalized(slot, block_hash);
  }
  bool report_double_sign(ByteView validator_address, ByteView block_hash_a, ByteView block_hash_b,
                          std::int64_t slot, ByteView signature_a, ByteView signature_b) override {
    const auto address = crypto::Address::from_bytes(validator_address);
    return address && engine_->report_double_sign(*address, block_hash_a, block_hash_b, slot,
                                                  signature_a, signature_b);
  }
  utils::json::Value get_status() const override { return engine_->get_status(); }
  std::optional<Bytes> get_proposer(std::int64_t slot) const override {
    const auto proposer = engine_->get_proposer(slot);
    if (!proposer) return std::nullopt;
    return proposer->to_bytes();
  }
  std::vector<Bytes> nvn_addresses() const override {
    std::vector<Bytes> out;
    for (const consensus::ValidatorPtr& v : engine_->registry().nvn_validators()) {
      out.push_back(v->address);
    }
    return out;
  }
  ConsensusBlockOutcome process_block(std::int64_t slot, ByteView proposer, ByteView block_hash,
                                      double timestamp, std::int64_t transfers) override {
    consensus::ImportedBlock block;
    block.slot = slot;
    // A header without a usable key names nobody: the zero address.
    block.proposer = crypto::Address::from_bytes(proposer).value_or(crypto::Address{});
    block.hash = crypto::Hash::from_bytes(block_hash).value_or(crypto::Hash{});
    block.timestamp = timestamp;
    block.transfers = transfers;
    consensus::BlockOutcome done = engine_->process_block(block);

    ConsensusBlockOutcome out;
    out.new_epoch = done.new_epoch;
    // The engine names the flagged validators only; each one's inclusion rate is looked up in the
    // censorship detector after the block has been processed, so it reflects the state this block
    // left.
    for (const crypto::Address& a : done.flagged_censors) {
      double rate = 0.0;
      if (auto record = engine_->censorship_detector().get_validator_record(a)) {
        rate = record->as_object().at("inclusion_rate").as_number();
      }
      out.censors.emplace_back(a.to_bytes(), rate);
    }
    return out;
  }
  // The pointer refers to the registry inside the owned engine, so it is valid only as long as
  // this adapter lives.
  consensus::ValidatorRegistry* registry() override { return &engine_->registry(); }
  std::optional<utils::json::Value> attestation_stats() const override {
    return engine_->attestation_tracker().get_stats();
  }

 private:
  std::unique_ptr<consensus::DPoSConsensus> engine_;
};

}  // namespace

ConsensusFactory dpos_consensus_factory(const utils::Clock& clock) {
  return [&clock](double genesis_time, std::span<const GenesisValidator> validators) {
    std::vector<consensus::GenesisValidator> genesis;
    genesis.reserve(validators.size());
    for (const GenesisValidator& v : validators) {
      const auto key = crypto::PublicKey::from_bytes(v.pubkey);
      // Keys are checked while the list is converted, before an engine exists: one bad key fails
      // the whole genesis and no validator is dropped silently.
      if (!key) throw std::invalid_argument("Genesis validator key must be 32 bytes");
      genesis.push_back({*key, v.stake, v.commission_rate, v.is_nvn});
    }
    auto engine = std::make_unique<consensus::DPoSConsensus>(genesis_time, clock);
    engine->initialize(genesis);
    return std::unique_ptr<ConsensusEngine>(std::make_unique<DposEngine>(std::move(engine)));
  };
}

}  // namespace tessaron::chain
