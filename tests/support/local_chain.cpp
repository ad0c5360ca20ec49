/*
 * Runs a real Blockchain on its own file under a clock the test moves by hand. Blocks are made by
 * create_block with the founder's key and go back in through add_block, the same entry that import
 * uses for blocks of other chains. Helpers turn a refusal into an exception, so a test cannot
 * carry on with a block or payment that never took effect.
 */
#include "support/local_chain.h"

#include <stdexcept>
#include <string>

#include "chain/dpos_engine.h"

namespace tessaron::test_support {

// The clock can read setup_.start because setup_ is declared, and so initialized, before it.
LocalChain::LocalChain(crypto::KeyPair founder, LocalChainSetup setup)
    : founder_(std::move(founder)), setup_(std::move(setup)), clock(setup_.start) {
  if (setup_.db_file.empty()) {
    dir_.emplace();
    db_file_ = dir_->file("tessaron.db");
  } else {
    db_file_ = setup_.db_file;
  }
  chain = open();
  if (setup_.genesis) chain->initialize(&founder_);
}

// The options hold pointers to env_ and clock, so a chain opened with them must not outlive this
// fixture.
chain::ChainOptions LocalChain::options() {
  chain::ChainOptions o;
  o.env = &env_;
  o.clock = &clock;
  if (setup_.network_time) {
    // A fixed time is copied into the function, while the other branch follows the clock as the
    // test moves it.
    o.network_time = [t = *setup_.network_time] { return t; };
  } else {
    o.network_time = [this] { return clock.wall(); };
  }
  if (setup_.dpos) o.consensus_factory = chain::dpos_consensus_factory(clock);
  o.components = setup_.components;
  return o;
}

std::unique_ptr<chain::Blockchain> LocalChain::open() {
  return std::make_unique<chain::Blockchain>(db_file_, setup_.config, options());
}

void LocalChain::restart() {
  // Closes the old chain before the new one opens; a plain assignment would have both on the file
  // at once.
  chain.reset();
  chain = open();
  if (!chain->load_chain()) throw std::runtime_error("the chain did not load");
}

core::Transaction LocalChain::sign(core::TxType type, const crypto::KeyPair& from,
                                   utils::ByteView to, const utils::BigInt& value,
                                   std::optional<double> timestamp, utils::Bytes data,
                                   std::int64_t gas) {
  // The nonce comes from the chain, so two transactions signed for one sender with no block
  // between them carry the same nonce.
  core::Transaction tx(type, chain->get_nonce(from.address().view()), from.public_key_bytes(),
                       utils::Bytes(to.begin(), to.end()), value, protocol::MIN_GAS_PRICE, gas,
                       std::move(data), {}, timestamp.value_or(clock.wall()));
  tx.sign(from);
  return tx;
}

core::Transaction LocalChain::transfer(const crypto::KeyPair& from, utils::ByteView to,
                                       const utils::BigInt& value,
                                       std::optional<double> timestamp) {
  return sign(core::TxType::TRANSFER, from, to, value, timestamp);
}

void LocalChain::fund(const crypto::KeyPair& who, const utils::BigInt& amount) {
  // A refusal comes back as a success flag in the result, which would go unnoticed if it were not
  // read here.
  if (!chain->admin_transfer("community", who.address().view(), amount)
           .as_object()
           .at("success")
           .as_bool()) {
    throw std::runtime_error("the treasury movement was refused");
  }
}

core::Block LocalChain::make_and_import(std::vector<core::Transaction>& candidates) {
  core::Block b = chain->create_block(candidates, founder_);
  if (!chain->add_block(b)) {
    throw std::runtime_error("block at height " + std::to_string(b.height()) + " not imported");
  }
  return b;
}

core::Block LocalChain::produce(std::vector<core::Transaction> candidates, double t) {
  // The clock is set before the block is made, since the chain takes its local time from it.
  clock.set_wall(t);
  return make_and_import(candidates);
}

core::Block LocalChain::next(std::vector<core::Transaction> candidates) {
  clock.advance(static_cast<double>(protocol::BLOCK_TIME));
  return make_and_import(candidates);
}

std::vector<core::Block> LocalChain::extend(std::int64_t count, double into_slot) {
  std::vector<core::Block> out;
  for (std::int64_t i = 0; i < count; ++i) {
    // The height is read anew each round because produce moves the head: from height 7, two rounds
    // make blocks 8 and 9.
    out.push_back(produce({}, block_time(chain->height() + 1, into_slot)));
  }
  return out;
}

void LocalChain::import(const std::vector<core::Block>& blocks) {
  for (const core::Block& b : blocks) {
    if (!chain->add_block(b)) {
      throw std::runtime_error("block at height " + std::to_string(b.height()) + " refused");
    }
  }
}

}  // namespace tessaron::test_support
