/*
 * Attaches a single-threaded event loop to another execution context as one of its services.
 */
#include "async/loop.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace quenda::tunnel::async {

boost::asio::execution_context::id Loop::id;

boost::asio::any_io_executor Loop::of(const boost::asio::any_io_executor& network) {
  auto& context = boost::asio::query(network, boost::asio::execution::context);
  return boost::asio::use_service<Loop>(context).executor();
}

Loop::Loop(boost::asio::execution_context& owner)
    : boost::asio::execution_context::service(owner), guard_(io_.get_executor()) {
  thread_ = std::thread([this] { io_.run(); });
}

Loop::~Loop() { shutdown(); }

// The destructor calls this again, hence the joinable check. The join precedes the context's
// shutdown, so no handler runs while queued work is destroyed.
void Loop::shutdown() {
  if (!thread_.joinable()) return;
  guard_.reset();
  io_.stop();
  thread_.join();
  io_.shutdown();
}

}  // namespace quenda::tunnel::async
