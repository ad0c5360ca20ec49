#pragma once

// The registration of each method family (one file each).

namespace tessaron::rpc_methods {

class RPCMethods;

void add_eth_methods(RPCMethods& table);
void add_status_methods(RPCMethods& table);

}  // namespace tessaron::rpc_methods
