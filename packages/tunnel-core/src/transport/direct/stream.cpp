/*
 * Forwards stream operations to the connection by posting them to its I/O context, so callers on
 * other threads don't touch connection state directly. Atomic flags decide at once whether the
 * handle still accepts work, and SendShare's counters let a small write finish without that round
 * trip. Reads and the remaining writes pass through start, which also wires up cancellation.
 */
#include "transport/direct/stream.h"

#include <boost/asio/append.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "async/waiters.h"

namespace quenda::tunnel::transport::direct {

namespace asio = boost::asio;

DirectStream::DirectStream(std::shared_ptr<Connection> connection, std::int64_t id,
                           std::shared_ptr<SendShare> share)
    : connection_(std::move(connection)), id_(id), share_(std::move(share)) {}

DirectStream::~DirectStream() {
  // The exchange lets just one of close, refuse and the destructor post the stream's end.
  if (closed_.exchange(true)) return;
  // Captures the connection and id, not this, because the handle is gone when the lambda runs.
  asio::post(connection_->io(),
             [connection = connection_, id = id_] { connection->stream_release(id, true); });
}

Stream::executor_type DirectStream::get_executor() noexcept {
  return connection_->executor();
}

void DirectStream::close() {
  if (closed_.exchange(true)) return;
  asio::post(connection_->io(),
             [connection = connection_, id = id_] { connection->stream_release(id, true); });
}

void DirectStream::shutdown_send() {
  if (closed_) return;
  // Set before posting, so a later start_write skips the quick path and leaves the outcome to the
  // connection.
  send_shut_ = true;
  asio::post(connection_->io(),
             [connection = connection_, id = id_] { connection->stream_shutdown_send(id); });
}

void DirectStream::refuse() {
  if (closed_.exchange(true)) return;
  asio::post(connection_->io(),
             [connection = connection_, id = id_] { connection->stream_refuse(id); });
}

std::shared_ptr<Session> DirectStream::session() const {
  std::lock_guard lock(mutex_);
  return session_.lock();
}

void DirectStream::attach(std::weak_ptr<Session> session) {
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
}

Address DirectStream::local_addr() const { return connection_->local_addr(); }
Address DirectStream::remote_addr() const { return connection_->remote_addr(); }

// Shared route of reads and writes: gives the operation a key, links the handler's cancellation
// slot to that key, then hands both to the connection.
template <typename Operation>
void DirectStream::start(Handler handler, Operation operation) {
  if (closed_) {
    // Posted rather than called, so the handler doesn't run inside the initiating call even when
    // the stream is closed.
    async::detail::post_completion(get_executor(), std::move(handler),
                                   error_code(asio::error::bad_descriptor), std::size_t{0});
    return;
  }
  // Keys start at 1 and don't repeat within a handle, so a cancellation names one operation and
  // not a later one.
  std::uint64_t key = ++keys_;
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    // The slot holds the connection weakly, so a leftover cancellation handler can't keep it
    // alive; once it is gone, cancelling does nothing.
    slot.assign(
        [weak = std::weak_ptr<Connection>(connection_), id = id_, key](asio::cancellation_type) {
          if (auto connection = weak.lock()) {
            asio::post(connection->io(),
                       [connection, id, key] { connection->stream_cancel(id, key); });
          }
        });
  }
  asio::post(connection_->io(),
             [connection = connection_, id = id_, key, operation = std::move(operation),
              handler = std::move(handler)]() mutable {
               operation(*connection, id, key, std::move(handler));
             });
}

void DirectStream::start_read(const MutableBuffers& buffers, Handler handler) {
  start(std::move(handler),
        [buffers](Connection& connection, std::int64_t id, std::uint64_t key, Handler handler) {
          connection.stream_read(id, key, buffers, std::move(handler));
        });
}

void DirectStream::start_write(const ConstBuffers& buffers, Handler handler) {
  // With room left, the bytes are copied here and the write completes at once: a writer keeps
  // the connection fed without waiting for the endpoint's thread between writes.
  if (!closed_ && !send_shut_ && buffers.size() > 0 &&
      share_->open.load(std::memory_order_acquire)) {
    // Bytes handed over but not yet acknowledged: 100000 handed and 60000 acknowledged leave 40000
    // to weigh against the limit in room_for.
    std::uint64_t unacked = share_->handed.load(std::memory_order_relaxed) -
                            share_->acked.load(std::memory_order_acquire);
    if (std::size_t room = room_for(unacked, buffers.size()); room > 0) {
      auto bytes = copy_in(buffers, room);
      // May be less than the caller offered; the handler gets this count and the caller must write
      // the remainder.
      std::size_t count = bytes.size();
      // Counted before the append is posted, so the next write already sees these bytes as
      // outstanding.
      share_->handed.fetch_add(count, std::memory_order_relaxed);
      asio::post(connection_->io(),
                 [connection = connection_, id = id_, bytes = std::move(bytes)]() mutable {
                   connection->stream_append(id, std::move(bytes));
                 });
      // Deferred, not posted: the writer's thread goes on with it instead of waking another.
      asio::defer(get_executor(), [fallback = get_executor(), handler = std::move(handler),
                                   count]() mutable {
        // The handler's own executor wins over the stream's, and dispatch runs it in place when
        // already there. No cancellation is wired here because the write is already decided.
        auto executor = asio::get_associated_executor(handler, fallback);
        asio::dispatch(executor, asio::append(std::move(handler), error_code{}, count));
      });
      return;
    }
  }
  // Reached with no room, an empty write, or a closed or shut stream; the connection completes the
  // write, or start rejects it.
  start(std::move(handler),
        [buffers](Connection& connection, std::int64_t id, std::uint64_t key, Handler handler) {
          connection.stream_write(id, key, buffers, std::move(handler));
        });
}

}  // namespace quenda::tunnel::transport::direct
