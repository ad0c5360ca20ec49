/*
 * Runs coroutines as a group that can be cancelled and waited for together. Group and completion
 * handlers share one heap-allocated state, so a task that outlives the group object can still
 * deregister itself. Spawning records a cancellation signal under a fresh id; the completion
 * handler erases it, and the handler that empties the map wakes the joiners. Nothing here locks,
 * so all calls and the executor must stay on one thread of control.
 */
#include "node/task_group.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <vector>

#include "utils/logging.h"

// GCC 12 sees the coroutine frame's sized operator delete as mismatched with
// its operator new; Asio pairs them correctly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tessaron::node {

namespace asio = boost::asio;

struct TaskGroup::State {
  std::map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> live;
  std::uint64_t next_id = 0;
  bool closed = false;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;

  void wake() {
    // Cancelling only queues the wait handlers, so no joiner resumes and erases its timer from
    // this vector during the loop.
    for (auto& w : waiters) w->cancel();
  }
};

TaskGroup::TaskGroup(asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  // Tasks still alive keep the state; their signals can no longer reach a
  // joiner, so close the group to refuse late spawns.
  state_->closed = true;
}

bool TaskGroup::spawn(asio::awaitable<void> task, std::string name) {
  if (state_->closed) return false;
  const std::uint64_t id = state_->next_id++;
  auto signal = std::make_shared<asio::cancellation_signal>();
  // Registered before the start, so the completion handler finds its entry to erase.
  state_->live.emplace(id, signal);
  asio::co_spawn(
      executor_, std::move(task),
      asio::bind_cancellation_slot(
          signal->slot(), [state = state_, id, name = std::move(name)](std::exception_ptr e) {
            state->live.erase(id);
            if (e) {
              try {
                std::rethrow_exception(e);
              } catch (const boost::system::system_error& err) {
                if (err.code() != asio::error::operation_aborted) {
                  utils::get_logger("tessaron.node").debug(name + " ended: " + err.what());
                }
              } catch (const std::exception& err) {
                utils::get_logger("tessaron.node").debug(name + " ended: " + err.what());
              } catch (...) {
              }
            }
            // With two live tasks, the first to end leaves one entry and wakes nobody; the second
            // empties the map.
            if (state->live.empty()) state->wake();
          }));
  return true;
}

asio::awaitable<void> TaskGroup::cancel_and_join() {
  std::shared_ptr<State> state = state_;
  state->closed = true;
  // Copy first: a cancelled task may end inside emit and erase itself.
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
  for (auto& [id, s] : state->live) signals.push_back(s);
  for (auto& s : signals) s->emit(asio::cancellation_type::terminal);
  while (!state->live.empty()) {
    auto timer = std::make_shared<asio::steady_timer>(executor_);
    // This timer never expires by itself and serves as a condition variable: wake cancels it, and
    // the resulting abort lands in ec instead of being thrown.
    timer->expires_at(asio::steady_timer::time_point::max());
    state->waiters.push_back(timer);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::erase(state->waiters, timer);
  }
}

// Ids keep counting across a reopen, so a task from before it cannot erase a newer task's entry.
void TaskGroup::reopen() { state_->closed = false; }
std::size_t TaskGroup::size() const { return state_->live.size(); }
bool TaskGroup::closed() const { return state_->closed; }

}  // namespace tessaron::node
