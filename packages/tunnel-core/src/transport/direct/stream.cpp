#include "transport/direct/stream.h"

#include <boost/asio/post.hpp>

#include "async/waiters.h"

namespace quenda::tunnel::transport::direct {

namespace asio = boost::asio;

DirectStream::DirectStream(std::shared_ptr<Connection> connection, std::int64_t id)
    : connection_(std::move(connection)), id_(id) {}

DirectStream::~DirectStream() {
  if (closed_.exchange(true)) return;
  asio::post(connection_->strand(),
             [connection = connection_, id = id_] { connection->stream_release(id, true); });
}

Stream::executor_type DirectStream::get_executor() noexcept {
  return connection_->strand().get_inner_executor();
}

void DirectStream::close() {
  if (closed_.exchange(true)) return;
  asio::post(connection_->strand(),
             [connection = connection_, id = id_] { connection->stream_release(id, true); });
}

void DirectStream::shutdown_send() {
  if (closed_) return;
  asio::post(connection_->strand(),
             [connection = connection_, id = id_] { connection->stream_shutdown_send(id); });
}

void DirectStream::refuse() {
  if (closed_.exchange(true)) return;
  asio::post(connection_->strand(),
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

template <typename Operation>
void DirectStream::start(Handler handler, Operation operation) {
  if (closed_) {
    async::detail::post_completion(get_executor(), std::move(handler),
                                   error_code(asio::error::bad_descriptor), std::size_t{0});
    return;
  }
  std::uint64_t key = ++keys_;
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign(
        [weak = std::weak_ptr<Connection>(connection_), id = id_, key](asio::cancellation_type) {
          if (auto connection = weak.lock()) {
            asio::post(connection->strand(),
                       [connection, id, key] { connection->stream_cancel(id, key); });
          }
        });
  }
  asio::post(connection_->strand(),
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
  start(std::move(handler),
        [buffers](Connection& connection, std::int64_t id, std::uint64_t key, Handler handler) {
          connection.stream_write(id, key, buffers, std::move(handler));
        });
}

}  // namespace quenda::tunnel::transport::direct
