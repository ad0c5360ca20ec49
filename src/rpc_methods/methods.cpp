/*
 * Holds the table from method name to handler and runs requests against it. The constructor has
 * each family register its methods, either as a plain handler or as a planner. A handler runs on
 * the calling thread; a planner returns a ready answer or work for the call runner, with a
 * substitute reply for when the runner refuses it. Requests enter by handle, which waits for the
 * result, or by handle_deferred, which passes it to a callback.
 */
#include "rpc_methods/methods.h"

#include <future>
#include <memory>
#include <stdexcept>

#include "emergency/controller.h"
#include "rpc_methods/admin_challenges.h"
#include "rpc_methods/call_runner.h"
#include "rpc_methods/families.h"

namespace tessaron::rpc_methods {

// The initializers read sources_ because the parameter has already been moved from.
RPCMethods::RPCMethods(MethodSources sources)
    : sources_(std::move(sources)),
      clock_(sources_.clock ? sources_.clock : &utils::system_clock()),
      calls_(std::make_unique<CallRunner>(sources_.call_threads, sources_.call_queue)),
      challenges_(std::make_unique<AdminChallenges>(sources_.admin_challenges)) {
  add_eth_methods(*this);
  add_status_methods(*this);
  add_fee_methods(*this);
  add_ai_methods(*this);
  add_trust_methods(*this);
  add_wallet_methods(*this);
  add_admin_methods(*this);
  add_emergency_methods(*this);
}

emergency::EmergencyController& RPCMethods::emergency() {
  if (sources_.emergency != nullptr) return *sources_.emergency;
  // Kept for later calls, so a status request sees the state an earlier pause left.
  if (!own_emergency_)
    own_emergency_ =
        std::make_unique<emergency::EmergencyController>(emergency::ControllerSettings{}, *clock_);
  return *own_emergency_;
}

// The runner goes first: its queued calls still read the chain.
RPCMethods::~RPCMethods() { calls_.reset(); }

bool RPCMethods::has(std::string_view name) const {
  return handlers_.find(name) != handlers_.end();
}

utils::json::Value RPCMethods::handle(std::string_view name, const utils::json::Value& params) {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) throw rpc::MethodNotFound(name);
  // An entry has a handler or a planner; an empty handler means the planner is set.
  if (it->second.handler) return it->second.handler(Params(params));
  Plan plan = it->second.planner(Params(params));
  if (plan.answer) return std::move(*plan.answer);
  // A promise can't be copied, so it is shared: the task can then be copied and the promise
  // outlives this frame.
  auto done = std::make_shared<std::promise<utils::json::Value>>();
  std::future<utils::json::Value> result = done->get_future();
  if (!calls_->submit([done, work = std::move(plan.work)] { done->set_value(work()); })) {
    return plan.when_full();
  }
  return result.get();
}

bool RPCMethods::deferred(std::string_view name) const {
  auto it = handlers_.find(name);
  return it != handlers_.end() && !it->second.handler;
}

// Errors from the lookup, the handler or the planner are thrown to the caller before done is
// called. Otherwise done runs on this thread, or inside the submitted task when the runner accepts
// the work.
void RPCMethods::handle_deferred(std::string_view name, const utils::json::Value& params,
                                 Done done) {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) throw rpc::MethodNotFound(name);
  if (it->second.handler) {
    utils::json::Value result = it->second.handler(Params(params));
    done(nullptr, std::move(result));
    return;
  }
  Plan plan = it->second.planner(Params(params));
  if (plan.answer) {
    done(nullptr, std::move(*plan.answer));
    return;
  }
  // The task holds its own copy of done, so the callback is still usable here after a refusal.
  if (!calls_->submit([done, work = std::move(plan.work)] { done(nullptr, work()); })) {
    done(nullptr, plan.when_full());
  }
}

std::vector<std::string> RPCMethods::names() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [name, entry] : handlers_) out.push_back(name);
  return out;
}

void RPCMethods::add(std::string name, Handler handler) {
  // A name added twice keeps the later entry. The empty planner beside the handler marks the
  // method as not deferred.
  handlers_[std::move(name)] = Entry{std::move(handler), {}};
}

void RPCMethods::add_offloaded(std::string name, Planner planner) {
  handlers_[std::move(name)] = Entry{{}, std::move(planner)};
}

chain::Blockchain& RPCMethods::chain() const {
  if (sources_.chain == nullptr) throw std::runtime_error("Blockchain not available");
  return *sources_.chain;
}

std::unique_ptr<rpc::MethodTable> make_method_table(MethodSources sources) {
  return std::make_unique<RPCMethods>(std::move(sources));
}

}  // namespace tessaron::rpc_methods
