// The `node` group.

#include <ostream>

#include "cli/commands.h"
#include "node/start_command.h"

namespace tessaron::cli {

void cmd_node_start(Context& ctx, const Args& a) {
  node::StartOptions o;
  o.p2p_port = a.port;
  o.rpc_port = a.rpc_port;
  if (!a.rpc_host.empty()) o.rpc_host = a.rpc_host;
  o.data_dir = data_dir(a);
  o.founder = a.founder;
  o.validator = a.validator;
  o.bootstrap = a.bootstrap;
  o.tls = a.tls;
  if (!a.network_type.empty()) o.network_type = a.network_type;
  if (!a.config.empty()) o.config = a.config;
  // The node's own run answers SIGTERM (0) and Ctrl+C (130, after the same
  // clean stop and its "Interrupted." line).
  const int status = node::run_node_start(o, ctx.out);
  if (status != 0) throw Exit{status};
}

}  // namespace tessaron::cli
