// The handle of one QUIC stream of a direct session: a transport::Stream whose operations are
// carried out by the connection on the endpoint's thread.
#pragma once

#include <atomic>

#include "transport/direct/connection.h"

namespace quenda::tunnel::transport::direct {

class DirectStream final : public Stream {
 public:
  DirectStream(std::shared_ptr<Connection> connection, std::int64_t id,
               std::shared_ptr<SendShare> share);
  // A handle dropped without close() closes its stream.
  ~DirectStream() override;

  executor_type get_executor() noexcept override;
  void close() override;
  void shutdown_send() override;
  std::shared_ptr<Session> session() const override;
  Address local_addr() const override;
  Address remote_addr() const override;

  std::int64_t id() const noexcept { return id_; }
  // Names the session the stream belongs to (done once it is dispatched).
  void attach(std::weak_ptr<Session> session);
  // Refuses the stream with code 272 in both directions; the handle is closed.
  void refuse();

 protected:
  void start_read(const MutableBuffers& buffers, Handler handler) override;
  void start_write(const ConstBuffers& buffers, Handler handler) override;

 private:
  template <typename Operation>
  void start(Handler handler, Operation operation);

  std::shared_ptr<Connection> connection_;
  std::int64_t id_;
  std::shared_ptr<SendShare> share_;
  std::atomic<bool> closed_ = false;
  std::atomic<bool> send_shut_ = false;
  std::atomic<std::uint64_t> keys_ = 0;
  mutable std::mutex mutex_;
  std::weak_ptr<Session> session_;
};

}  // namespace quenda::tunnel::transport::direct
