/*
 * Merges several listeners by running one pump coroutine for each, which takes sessions from its
 * listener and pushes them into a shared queue that accept() pops from. The queue has no room of
 * its own, so a pump holds its session until somebody accepts it. Closing shuts the queue first,
 * then cancels the pumps, closes the inner listeners and waits until the last pump has reported
 * its end. The pumps and their cancellation signals share one strand.
 */
#include "transport/multi_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quenda::tunnel::transport {

namespace asio = boost::asio;

namespace {

std::string joined_text(const std::vector<std::exception_ptr>& errors) {
  std::string text;
  for (const auto& error : errors) {
    // The separator goes in before every text but the first, so two failures "a" and "b" give
    // "a\nb".
    if (!text.empty()) text += '\n';
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& failure) {
      text += failure.what();
    } catch (...) {
      text += "unknown failure";
    }
  }
  return text;
}

}  // namespace

// The base class is initialised before errors_, so the text is built while the vector is still
// full and only then is it moved.
JoinedError::JoinedError(std::vector<std::exception_ptr> errors)
    : std::runtime_error(joined_text(errors)), errors_(std::move(errors)) {}

MultiListener::MultiListener(asio::any_io_executor executor,
                             std::vector<std::shared_ptr<Listener>> listeners)
    : strand_(asio::make_strand(executor)),
      listeners_(std::move(listeners)),
      sessions_(executor, 0),
      stops_(listeners_.size()),
      drained_(executor),
      closed_(executor) {}

MultiListener::~MultiListener() = default;

std::shared_ptr<MultiListener> MultiListener::start(
    asio::any_io_executor executor, std::vector<std::shared_ptr<Listener>> listeners) {
  std::shared_ptr<MultiListener> merged(new MultiListener(executor, std::move(listeners)));
  // The count is complete before the first pump starts; otherwise a pump that ended early could
  // bring it to zero while others were still to come.
  merged->pumps_ = merged->listeners_.size();
  // Without listeners no pump will ever call pump_ended(), so its work is done here; close() would
  // otherwise wait for drained_ forever.
  if (merged->listeners_.empty()) {
    merged->drained_.set();
    merged->sessions_.close();
  }
  for (std::size_t i = 0; i < merged->listeners_.size(); ++i) {
    // The completion handler holds merged, which keeps the object alive while the pump uses its
    // members.
    asio::co_spawn(
        merged->strand_, merged->pump(merged->listeners_[i]),
        asio::bind_cancellation_slot(merged->stops_[i].slot(),
                                     [merged](std::exception_ptr) { merged->pump_ended(); }));
  }
  return merged;
}

asio::awaitable<void> MultiListener::pump(std::shared_ptr<Listener> listener) {
  for (;;) {
    std::shared_ptr<Session> session;
    try {
      session = co_await listener->accept();
    } catch (...) {
      // A failed listener stops contributing; the others go on.
      co_return;
    }
    // Waits until an accept() takes the session, so each inner listener has at most one session in
    // its pump's hands.
    auto [handed] = co_await sessions_.async_push(session, asio::as_tuple(asio::use_awaitable));
    if (handed) {
      // Closing began while the session waited for an Accept: it is never delivered.
      session->close();
      co_return;
    }
  }
}

void MultiListener::pump_ended() {
  // Only the last pump to end closes the queue; until then accept() keeps serving the remaining
  // listeners.
  if (--pumps_ == 0) {
    drained_.set();
    sessions_.close();
  }
}

asio::awaitable<std::shared_ptr<Session>> MultiListener::accept() {
  auto [failure, session] = co_await sessions_.async_pop(asio::as_tuple(asio::use_awaitable));
  // The queue's own closed code is translated, so callers see the same error as from a single
  // listener.
  if (failure == async::Errc::closed) throw Error(make_error_code(Errc::closed));
  if (failure) throw boost::system::system_error(failure);
  co_return session;
}

std::optional<Address> MultiListener::addr() const {
  if (listeners_.empty()) return std::nullopt;
  return listeners_.front()->addr();
}

int MultiListener::close_key(std::string_view peer_key) {
  int closed = 0;
  for (const auto& listener : listeners_) closed += listener->close_key(peer_key);
  return closed;
}

int MultiListener::promote(std::string_view peer_key) {
  int promoted = 0;
  for (const auto& listener : listeners_) promoted += listener->promote(peer_key);
  return promoted;
}

asio::awaitable<void> MultiListener::close() {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = !close_started_;
    close_started_ = true;
  }
  // The first caller does the work and later ones wait for it; both then read close_error_ and
  // report the same outcome.
  if (first) {
    try {
      co_await close_once();
    } catch (...) {
      std::lock_guard lock(mutex_);
      close_error_ = std::current_exception();
    }
    // Set after close_error_ is stored, so a woken caller cannot miss the failure.
    closed_.set();
  } else {
    co_await closed_.async_wait(asio::use_awaitable);
  }
  std::exception_ptr error;
  {
    std::lock_guard lock(mutex_);
    error = close_error_;
  }
  if (error) std::rethrow_exception(error);
}

asio::awaitable<void> MultiListener::close_once() {
  // Closing the hand-off answers every Accept with Errc::closed and hands each held session
  // back to its pump, which closes it.
  for (auto& session : sessions_.close()) session->close();
  // The pumps' cancellation signals are emitted on the strand the pumps run on. (Named, not a
  // temporary in the co_await expression: GCC 12 destroys such temporaries twice.)
  auto stop_pumps = [this]() -> asio::awaitable<void> {
    for (auto& stop : stops_) stop.emit(asio::cancellation_type::terminal);
    co_return;
  };
  co_await asio::co_spawn(strand_, stop_pumps, asio::use_awaitable);
  std::vector<std::exception_ptr> failures;
  for (const auto& listener : listeners_) {
    // One listener's failure is kept and the loop goes on, so the rest are still closed.
    try {
      co_await listener->close();
    } catch (...) {
      if (!is(std::current_exception(), make_error_code(Errc::closed))) {
        failures.push_back(std::current_exception());
      }
    }
  }
  // The pumps touch members of this object, so closing is complete only once they have all ended.
  co_await drained_.async_wait(asio::use_awaitable);
  if (!failures.empty()) throw JoinedError(std::move(failures));
}

}  // namespace quenda::tunnel::transport
