#pragma once

#include "utils/json.h"

namespace tessaron::core {

// String-keyed maps with members of any kind; the operation that returns each
// one decides its members.
using TreasurySpendResult = utils::json::Object;
using TeamVestingStatus = utils::json::Object;
using WalletBalanceInfo = utils::json::Object;
using AdminTransferResult = utils::json::Object;
using TreasuryTransactionRecord = utils::json::Object;
using UnjailRequest = utils::json::Object;
using PlayerSessionRecord = utils::json::Object;
using GameSessionStats = utils::json::Object;
using EmergencyStateDict = utils::json::Object;

}  // namespace tessaron::core
