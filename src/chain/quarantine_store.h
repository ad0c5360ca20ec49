#pragma once

#include <string>
#include <vector>

#include "ai/quarantine.h"
#include "storage/database.h"

namespace tessaron::chain {

// The quarantine pool's mirror in the chain database's quarantine_pool table.
// Fixed statements with bound parameters; each write is a transaction of its
// own (so none may be open on the calling thread).
class DatabaseQuarantineStore final : public ai::QuarantineStore {
 public:
  explicit DatabaseQuarantineStore(storage::Database& db) : db_(db) {}

  void write_entry(const ai::QuarantineRow& row) override;
  void update_entry(const std::string& tx_hash, std::int64_t review_count,
                    const std::string& status, double ai_score) override;
  void delete_entry(const std::string& tx_hash) override;
  std::vector<ai::LoadedQuarantineRow> load_quarantined() override;

 private:
  storage::Database& db_;
};

}  // namespace tessaron::chain
