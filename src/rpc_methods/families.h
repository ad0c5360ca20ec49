#pragma once

// The registration of each method family (one file each).

namespace tessaron::rpc_methods {

class RPCMethods;

void add_eth_methods(RPCMethods& table);
void add_status_methods(RPCMethods& table);
void add_fee_methods(RPCMethods& table);
void add_ai_methods(RPCMethods& table);
void add_trust_methods(RPCMethods& table);
void add_wallet_methods(RPCMethods& table);
void add_admin_methods(RPCMethods& table);
void add_emergency_methods(RPCMethods& table);

}  // namespace tessaron::rpc_methods
