// Cost of admitting a transaction from its object form (rebuild, hash,
// signature check) beside a bare Ed25519 verify of the same bytes.
#include <benchmark/benchmark.h>

#include "core/block.h"
#include "core/transaction.h"
#include "crypto/keys.h"
#include "utils/json.h"

namespace {

using namespace tessaron;
namespace json = utils::json;

core::Transaction signed_tx() {
  auto key = crypto::KeyPair::from_bytes(utils::Bytes(32, 7));
  core::Transaction tx(core::TxType::TRANSFER, 12, {}, utils::Bytes(20, 0x22),
                       utils::BigInt("1000000000000000000"), 1, 21000, {}, {}, 1750000000.5);
  tx.sign(key);
  return tx;
}

void BM_Ed25519VerifyBare(benchmark::State& state) {
  core::Transaction tx = signed_tx();
  utils::Bytes msg = tx.signing_data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::KeyPair::verify(tx.sender(), tx.signature(), msg));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519VerifyBare);

// From an already parsed object form (as the peer and RPC handlers hold it).
void BM_TxFromDictHashVerify(benchmark::State& state) {
  json::Value d = signed_tx().to_dict();
  for (auto _ : state) {
    core::Transaction tx = core::Transaction::from_dict(d);
    benchmark::DoNotOptimize(tx.tx_hash());
    if (!tx.verify_signature()) state.SkipWithError("verify failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxFromDictHashVerify);

// The record work alone, without the signature check.
void BM_TxFromDictHash(benchmark::State& state) {
  json::Value d = signed_tx().to_dict();
  for (auto _ : state) {
    core::Transaction tx = core::Transaction::from_dict(d);
    benchmark::DoNotOptimize(tx.tx_hash());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxFromDictHash);

// From JSON text, including the parse.
void BM_TxFromTextHashVerify(benchmark::State& state) {
  std::string text = json::to_json(signed_tx().to_dict());
  for (auto _ : state) {
    core::Transaction tx = core::Transaction::from_dict(json::from_json(text));
    benchmark::DoNotOptimize(tx.tx_hash());
    if (!tx.verify_signature()) state.SkipWithError("verify failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxFromTextHashVerify);

void BM_BlockTransactionsRoot(benchmark::State& state) {
  core::Block b;
  core::Transaction tx = signed_tx();
  for (int i = 0; i < state.range(0); ++i) {
    tx.set_nonce(i);
    b.transactions.push_back(tx);
  }
  for (auto _ : state) {
    for (auto& t : b.transactions) t.set_nonce(t.nonce());  // drop memos
    benchmark::DoNotOptimize(b.compute_transactions_root());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BlockTransactionsRoot)->Arg(1000);

}  // namespace
