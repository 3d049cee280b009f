// A thread of its own beside a network's context, for work that must neither wait behind the
// network's other tasks nor hop between its threads. It belongs to that context: it starts with
// the first use and ends when the context shuts down, so that nothing on it outlives what it
// works with.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>

namespace quenda::tunnel::async {

class Loop : public boost::asio::execution_context::service {
 public:
  using key_type = Loop;
  static boost::asio::execution_context::id id;

  // The loop of the context `network` runs on; started on first use.
  static boost::asio::any_io_executor of(const boost::asio::any_io_executor& network);

  explicit Loop(boost::asio::execution_context& owner);
  ~Loop() override;
  boost::asio::any_io_executor executor() noexcept { return io_.get_executor(); }

 private:
  // The network's context shuts down: the thread ends and what was queued on it is destroyed
  // unrun, as the network's own queued work is.
  void shutdown() override;

  // An io_context that can be shut down early: what is still queued on it is destroyed while
  // the network's services, which that work may hold sockets of, still stand.
  struct Context : boost::asio::io_context {
    Context() : boost::asio::io_context(1) {}  // one thread: what it posts to itself takes no lock
    using boost::asio::io_context::shutdown;
  };

  Context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

}  // namespace quenda::tunnel::async
