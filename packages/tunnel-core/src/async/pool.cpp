/*
 * Starts and joins the threads that share one io_context.
 */
#include "async/pool.h"

#include <algorithm>

namespace quenda::tunnel::async {

Pool::Pool(unsigned threads) : guard_(context_.get_executor()) {
  threads = std::max(threads, 1u);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

void Pool::stop() {
  if (threads_.empty()) return;
  guard_.reset();
  context_.stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

// hardware_concurrency may return 0 when the count is unknown, which gives 2; 16 gives 4.
unsigned Pool::default_threads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

}  // namespace quenda::tunnel::async
