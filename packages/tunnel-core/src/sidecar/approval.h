// The desktop's approval of pairing requests: the edge waits here, the desktop page is told with
// "pair.requested" and its 4-digit code, and pair.approve or pair.deny hand the decision over.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "async/queue.h"
#include "sidecar/components.h"

namespace quenda::tunnel {

class ApprovalQueue {
 public:
  explicit ApprovalQueue(EventSink emit) : emit_(std::move(emit)) {}

  // The edge's Approver: one wait per pair id at a time, until the decision, the request's time
  // or the cancellation of the awaiting coroutine; every way out forgets the wait.
  boost::asio::awaitable<void> await(ApprovalRequest request);

  // Hands a decision to the wait for `pair_id` without blocking; false when nobody waits or a
  // decision is already queued that the waiter has not taken yet.
  bool resolve(const std::string& pair_id, bool approve);

 private:
  // Holds at most one decision.
  using Mailbox = async::Queue<bool>;

  EventSink emit_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Mailbox>> pending_;
};

}  // namespace quenda::tunnel
