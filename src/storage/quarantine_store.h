#pragma once

#include <string>
#include <vector>

#include "ai/quarantine.h"
#include "storage/database.h"

namespace tessaron::storage {

// The quarantine pool's mirror in the chain database's quarantine_pool table.
// Fixed statements with bound parameters; each write commits.
class DatabaseQuarantineStore final : public ai::QuarantineStore {
 public:
  explicit DatabaseQuarantineStore(Database& db) : db_(db) {}

  void write_entry(const ai::QuarantineRow& row) override;
  void update_entry(const std::string& tx_hash, std::int64_t review_count,
                    const std::string& status, double ai_score) override;
  void delete_entry(const std::string& tx_hash) override;
  std::vector<ai::LoadedQuarantineRow> load_quarantined() override;

 private:
  Database& db_;
};

}  // namespace tessaron::storage
