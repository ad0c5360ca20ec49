#pragma once

// Every coroutine the node starts joins one group, so that stop can cancel
// them all and wait until each has ended before anything they use is
// destroyed. Used from the node's event loop only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace tessaron::node {

class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor executor);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the task; after close nothing starts and false is answered. An
  // exception other than a cancellation that ends the task is logged with
  // `name`.
  bool spawn(boost::asio::awaitable<void> task, std::string name = "task");
  // Closes the group, sends every live task a terminal cancellation and waits
  // until all have ended (tasks spawned meanwhile are refused).
  boost::asio::awaitable<void> cancel_and_join();
  // Lets spawn start tasks again (a node started after a stop).
  void reopen();
  std::size_t size() const;
  bool closed() const;

 private:
  struct State;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace tessaron::node
