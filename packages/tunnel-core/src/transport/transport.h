// What every way of reaching the desktop has in common: the session of one phone and the
// streams in it, the listener that admits sessions, hole punching, the gates through which a
// transport asks the pairing side about unknown keys, and the direct socket as the candidates
// collector sees it.
//
// Conventions:
// - Everything asynchronous is an Asio operation. Operations that wait honour the cancellation
//   slot of the awaiting coroutine: a cancelled wait throws (or completes with)
//   boost::asio::error::operation_aborted. Deadlines are timers joined to an operation (for
//   example with the awaitable `||` operator), not properties of a stream.
// - Failures are transport::Error (error.h); callers test them with is(), which sees through
//   wrapping: a session closed for revocation reports Errc::key_revoked wrapping the QUIC close
//   it learned it from.
// - A peer key is the phone's Ed25519 public key as unpadded base64url text (43 characters).
// - Only the accepting side exists here: the desktop never dials a phone, so the dialing
//   operations of the phone's side of the protocol are not part of these types.
#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity/tls.h"
#include "transport/address.h"
#include "transport/error.h"

namespace quenda::tunnel::transport {

class Session;

// A reliable, ordered, two-way byte stream within a session: an Asio AsyncReadStream and
// AsyncWriteStream, so Beast's HTTP parser and serializer and its WebSocket stream run over it
// as over a TCP socket. The end of the peer's sending side reads as boost::asio::error::eof;
// other failures are transport errors (Errc::stream_refused for a stream the peer refused, the
// session's error once the session ended). One read and one write may be outstanding at a
// time.
class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Handler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
  // At most this many buffers of a buffer sequence take part in one operation.
  static constexpr std::size_t max_buffers = 16;
  template <typename Buffer>
  struct Buffers {
    std::array<Buffer, max_buffers> list{};
    std::size_t count = 0;
    std::size_t size() const {
      std::size_t total = 0;
      for (std::size_t i = 0; i < count; ++i) total += list[i].size();
      return total;
    }
  };
  using MutableBuffers = Buffers<boost::asio::mutable_buffer>;
  using ConstBuffers = Buffers<boost::asio::const_buffer>;

  virtual ~Stream() = default;

  virtual executor_type get_executor() noexcept = 0;

  template <typename MutableBufferSequence, typename ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(error_code, std::size_t)>(
        [this](auto handler, MutableBuffers gathered) {
          start_read(gathered, Handler(std::move(handler)));
        },
        token, gather<boost::asio::mutable_buffer>(buffers));
  }

  template <typename ConstBufferSequence, typename WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(error_code, std::size_t)>(
        [this](auto handler, ConstBuffers gathered) {
          start_write(gathered, Handler(std::move(handler)));
        },
        token, gather<boost::asio::const_buffer>(buffers));
  }

  // Stops reading and ends the sending side after what was written; later operations fail.
  virtual void close() = 0;
  // Ends the sending side only: the peer reads the end after what was written.
  virtual void shutdown_send() = 0;

  // The session the stream belongs to.
  virtual std::shared_ptr<Session> session() const = 0;
  virtual Address local_addr() const = 0;
  virtual Address remote_addr() const = 0;

 protected:
  // Starts one read into `buffers` (or one write of them): the handler completes, on its own
  // executor and never inside this call, with the count moved or the failure.
  virtual void start_read(const MutableBuffers& buffers, Handler handler) = 0;
  virtual void start_write(const ConstBuffers& buffers, Handler handler) = 0;

 private:
  template <typename Buffer, typename Sequence>
  static Buffers<Buffer> gather(const Sequence& sequence) {
    Buffers<Buffer> out;
    for (auto at = boost::asio::buffer_sequence_begin(sequence);
         at != boost::asio::buffer_sequence_end(sequence) && out.count < max_buffers; ++at) {
      Buffer buffer(*at);
      if (buffer.size() > 0) out.list[out.count++] = buffer;
    }
    return out;
  }
};

// Beast's WebSocket stream ends its connection through these when its next layer is a Stream:
// the sending side is ended, the rest is left to the peer and the session.
void teardown(boost::beast::role_type role, Stream& stream, error_code& error);
template <typename TeardownHandler>
void async_teardown(boost::beast::role_type, Stream& stream, TeardownHandler&& handler) {
  stream.shutdown_send();
  auto executor = boost::asio::get_associated_executor(handler, stream.get_executor());
  boost::asio::post(executor, [handler = std::forward<TeardownHandler>(handler)]() mutable {
    std::move(handler)(error_code{});
  });
}

// One authenticated connection of one phone.
class Session {
 public:
  virtual ~Session() = default;

  // The next data stream the phone opens and the session admits. Throws the session's error
  // once the session has ended.
  virtual boost::asio::awaitable<std::shared_ptr<Stream>> accept_stream() = 0;

  // Closes the session and returns at once (direct: QUIC close code 0, reason "closed").
  virtual void close() = 0;

  // Completes once the session has ended, however it ended.
  virtual boost::asio::awaitable<void> wait_done() = 0;
  virtual bool done() const = 0;
  // The session's error once it has ended (Errc::closed when it ended without a more specific
  // reason); nullopt while it lives.
  virtual std::optional<Error> err() const = 0;

  virtual Address local_addr() const = 0;
  virtual Address remote_addr() const = 0;
  virtual std::string peer_key() const = 0;
  // Whether the peer key belongs to a registered device (a restricted session turns registered
  // when it is promoted).
  virtual bool registered() const = 0;
  // "direct" or "tor".
  virtual std::string transport() const = 0;
};

// A session that can also carry the rendezvous control channel.
class ControlSession : public Session {
 public:
  // The control stream of the session (direct: the one stream of kind 'C' of a registered
  // session). Throws the session's error once the session has ended.
  virtual boost::asio::awaitable<std::shared_ptr<Stream>> accept_control() = 0;
};

// A source of admitted sessions.
class Listener {
 public:
  virtual ~Listener() = default;

  // The next admitted session; throws Error(Errc::closed) once the listener is closing.
  virtual boost::asio::awaitable<std::shared_ptr<Session>> accept() = 0;
  // The local address of the listener's socket; nullopt when it has none.
  virtual std::optional<Address> addr() const = 0;
  // Closes the listener and its sessions; every call waits for the one close and rethrows its
  // failure, if any.
  virtual boost::asio::awaitable<void> close() = 0;
  // Closes every session of `peer_key` for revocation; the number closed.
  virtual int close_key(std::string_view peer_key) = 0;
  // Promotes every restricted session of `peer_key` once the key is registered; the number
  // promoted by this call.
  virtual int promote(std::string_view peer_key) = 0;
};

// A listener that hands out the control sessions it admits apart from its data sessions (the
// onion listener, whose connections carry one stream each).
class ControlListener : public Listener {
 public:
  // The next admitted control session; throws Error(Errc::closed) once the listener is closing.
  virtual boost::asio::awaitable<std::shared_ptr<ControlSession>> accept_control() = 0;
};

// What a hole punch did.
struct PunchReport {
  std::int64_t sent = 0;              // probe datagrams written without error
  std::vector<Address> acknowledged;  // targets that answered, each once, in answer order
};

class Puncher {
 public:
  virtual ~Puncher() = default;
  // Probes `targets` to open the path through both sides' NAT. Throws Error(Errc::no_candidate)
  // when no target is usable and Error(Errc::closed) once the puncher is closed; a cancelled
  // punch returns what it got so far.
  virtual boost::asio::awaitable<PunchReport> punch(std::vector<Address> targets) = 0;
};

// Whether a pairing session is open now: an unknown key may come in only then.
class PairingGate {
 public:
  virtual ~PairingGate() = default;
  virtual bool pairing_active() = 0;
};

// Whether a key belongs to a revoked device. The device registry answers it as the second
// question of its KeyRegistry, so a transport holds only that one object.
using RevocationList = identity::KeyRegistry;

// The direct UDP socket as the candidates collector and the STUN client see it: datagrams sent
// from the transport's own port, and every received datagram that is neither QUIC nor a punch
// packet.
class Socket {
 public:
  // Receives one datagram (at most its first 2048 bytes; valid only during the call) and its
  // sender. Runs on the socket's reader, which it holds up: it must return quickly.
  using PacketHandler = std::function<void(std::span<const std::uint8_t>, const Address&)>;

  virtual ~Socket() = default;
  // Installs the handler, replacing the previous one; an empty one removes it.
  virtual void handle_packets(PacketHandler handler) = 0;
  virtual Address local_addr() const = 0;
  // Sends one datagram now; the count sent. Throws boost::system::system_error.
  virtual std::size_t write_to(std::span<const std::uint8_t> bytes, const Address& to) = 0;
};

}  // namespace quenda::tunnel::transport
