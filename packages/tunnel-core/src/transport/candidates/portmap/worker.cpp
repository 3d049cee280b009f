/*
 * Runs posted jobs one after another on a detached thread that shares ownership of the queue, so
 * the queue outlives the Worker until the thread returns.
 */
#include "transport/candidates/portmap/worker.h"

#include <thread>

namespace quenda::tunnel::portmap {

Worker::Worker() { std::thread(loop, queue_).detach(); }

Worker::~Worker() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->ending = true;
  }
  queue_->wake.notify_one();
}

void Worker::post(std::function<void()> job) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->jobs.push_back(std::move(job));
  }
  queue_->wake.notify_one();
}

void Worker::loop(std::shared_ptr<Queue> queue) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(queue->mutex);
      queue->wake.wait(lock, [&] { return queue->ending || !queue->jobs.empty(); });
      // Ending alone does not stop the loop: with two jobs left, both run and the third pass
      // returns.
      if (queue->jobs.empty()) return;
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    job();  // jobs catch their own failures
  }
}

}  // namespace quenda::tunnel::portmap
