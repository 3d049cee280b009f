// One server-side QUIC connection over ngtcp2: the TLS handshake through GnuTLS, its streams
// with their receive and send buffers, its timer, its write loop, closing and draining. Every
// member runs on the endpoint's thread, except where a comment says "any thread".
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "async/queue.h"
#include "async/signal.h"
#include "identity/tls.h"
#include "transport/direct/quic.h"
#include "transport/direct/udp.h"
#include "transport/transport.h"

namespace quenda::tunnel::transport::direct {

class Connection;
class Wire;

// What a connection needs of the endpoint that carries it, on the endpoint's thread.
class Wire {
 public:
  virtual ~Wire() = default;
  // Sends `bytes` (datagrams of `segment` bytes) on `path`; false when the socket is full and
  // the connection must wait for want_write.
  virtual bool send(std::span<const std::uint8_t> bytes, std::size_t segment,
                    const ngtcp2_path& path) = 0;
  // Calls write() of the connection again once the socket takes datagrams.
  virtual void want_write(std::shared_ptr<Connection> connection) = 0;
  virtual void add_connection_id(std::span<const std::uint8_t> cid,
                                 std::shared_ptr<Connection> connection) = 0;
  virtual void remove_connection_id(std::span<const std::uint8_t> cid) = 0;
  virtual void handshake_completed(std::shared_ptr<Connection> connection) = 0;
  // The connection is gone for good; its ids are forgotten.
  virtual void connection_finished(Connection& connection) = 0;
  virtual void stateless_reset_token(std::span<const std::uint8_t> cid, std::uint8_t* token) = 0;
};

// The settings of every connection of an endpoint.
struct ConnectionSettings {
  std::chrono::nanoseconds keep_alive{};
  std::chrono::nanoseconds idle_timeout{};
  std::chrono::nanoseconds handshake_timeout{};
  std::shared_ptr<const identity::TlsConfig> tls;
};

// The length of the connection ids this endpoint issues.
inline constexpr std::size_t cid_length = 18;

// What a writer may hand over beyond what the phone acknowledged, per stream.
inline constexpr std::uint64_t send_room = 4 << 20;

// How much of a write of `size` bytes the room takes while `unacked` bytes wait for the phone's
// acknowledgement: all of it or what fits, but nothing while less than a quarter of the room
// is free, so that a writer at the limit resumes for large pieces and not for every
// acknowledgement.
inline std::size_t room_for(std::uint64_t unacked, std::size_t size) {
  if (unacked >= send_room) return 0;
  std::uint64_t room = send_room - unacked;
  if (room < std::min<std::uint64_t>(size, send_room / 4)) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(room, size));
}

// The same for a writer that waits for room: it goes on only once a quarter of the room is free,
// however small its write. Asio's async_write hands its bytes over 64 KiB at a time; had such a
// write gone on as soon as it fitted, a writer at the limit would have been woken on another
// thread for every 64 KiB acknowledged, and would have found the room full again at once.
inline std::size_t waiting_room_for(std::uint64_t unacked, std::size_t size) {
  if (unacked > send_room - send_room / 4) return 0;
  return room_for(unacked, size);
}

// What a stream's handle and its connection share, so that a write the room takes completes on
// the writer's own thread instead of waiting for a turn on the endpoint's: the bytes handed over and
// acknowledged, and whether writes may still go that way (not once the stream or connection
// failed, ended its sending side or was released: those writes take the slow way and learn
// why).
struct SendShare {
  std::atomic<std::uint64_t> handed{0};
  std::atomic<std::uint64_t> acked{0};
  std::atomic<bool> open{true};
};

// Bytes a stream received that its reader has not taken, in order. They are kept in pieces of
// one size that go back to the connection's stock once read, so that a fast upload neither
// copies what waits again each time the buffer grows nor moves what is left each time the
// reader takes a part.
class ReceiveQueue {
 public:
  using Stock = std::vector<std::vector<std::uint8_t>>;
  static constexpr std::size_t piece_size = 64 << 10;
  // Pieces a connection keeps for reuse at most.
  static constexpr std::size_t stock_limit = 64;

  std::size_t size() const noexcept { return size_; }
  void append(const std::uint8_t* data, std::size_t length, Stock& stock);
  // Moves what fits into `buffers` out; how much.
  std::size_t take(const Stream::MutableBuffers& buffers, Stock& stock);
  // Drops everything; how much that was.
  std::size_t clear(Stock& stock);

 private:
  static void give_back(std::vector<std::uint8_t> piece, Stock& stock);

  std::deque<std::vector<std::uint8_t>> pieces_;  // the last one fills up to piece_size
  std::size_t start_ = 0;                         // bytes of pieces_.front() already taken
  std::size_t size_ = 0;
};

// The first `most` bytes of `buffers`, copied.
std::vector<std::uint8_t> copy_in(const Stream::ConstBuffers& buffers, std::size_t most);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Runs on `io`, the endpoint's thread; completes stream operations and signals on `executor`,
  // the network's.
  Connection(boost::asio::any_io_executor io, boost::asio::any_io_executor executor, Wire& wire,
             const ConnectionSettings& settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Makes the connection for the client's first Initial packet `first`, whose header is `hd`,
  // and reads it. Throws std::runtime_error when ngtcp2 or GnuTLS refuse to set up.
  void accept(const Datagram& first, const ngtcp2_pkt_hd& hd, const std::uint8_t* scid);
  // Feeds one datagram to ngtcp2. What it calls for happens in read_done().
  void read(const Datagram& datagram);
  // After the datagrams of one receive batch were read: hands the bytes they brought to
  // waiting readers and writes what they call for (acknowledgements, answers, more data).
  void read_done();
  void write();

  // Any thread: closes with an application error code and reason, once; later calls do nothing.
  void close(std::uint64_t code, std::string reason);
  // Any thread: closes with a transport error code (refusals before admission).
  void close_transport(std::uint64_t code, std::string reason);
  // Ends the connection at once without a word to the peer (the endpoint is closing).
  void abandon();

  // Any thread. Streams the phone opened, in order; closed when the connection ends.
  async::Queue<std::shared_ptr<Stream>>& incoming() noexcept { return incoming_; }
  // Any thread. Set once the connection has ended (closing, draining or gone).
  async::Signal& ended() noexcept { return ended_; }
  bool has_ended() const { return ended_.is_set(); }
  // Any thread: how it ended; nullopt while it lives.
  std::optional<CloseReport> report() const;
  // Any thread, after handshake_completed: the phone's key, or why its certificate failed.
  const std::optional<identity::Peer>& peer() const noexcept { return peer_; }
  const std::string& peer_failure() const noexcept { return peer_failure_; }
  Address local_addr() const;
  Address remote_addr() const;
  bool closing_or_draining() const noexcept { return state_ >= State::closing; }

  // Stream operations, posted here by the stream handles. `key` tells waiting reads and writes
  // apart for cancellation.
  void stream_read(std::int64_t id, std::uint64_t key, Stream::MutableBuffers buffers,
                   Stream::Handler handler);
  void stream_write(std::int64_t id, std::uint64_t key, Stream::ConstBuffers buffers,
                    Stream::Handler handler);
  // Bytes a handle took in through the shared room and already reported written.
  void stream_append(std::int64_t id, std::vector<std::uint8_t> bytes);
  void stream_cancel(std::int64_t id, std::uint64_t key);
  void stream_shutdown_send(std::int64_t id);
  // The handle of the stream was closed or dropped: stop reading (code 0), end sending.
  void stream_release(std::int64_t id, bool stop_reading);
  // Refuses the stream in both directions with code 272.
  void stream_refuse(std::int64_t id);

  // Any thread: the endpoint's thread, where everything of the connection runs.
  const boost::asio::any_io_executor& io() const noexcept { return io_; }
  // Any thread: the network's executor, where the session's tasks run.
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

 private:
  enum class State { handshaking, established, closing, draining, gone };

  struct PendingOp {
    std::uint64_t key = 0;
    Stream::Handler handler;
  };
  struct StreamState {
    // Receiving: bytes the phone sent that the reader has not taken, in order.
    ReceiveQueue received;
    bool fin_received = false;
    error_code receive_error;  // set once reading can only fail
    std::optional<PendingOp> reader;
    Stream::MutableBuffers read_buffers;
    // Sending: bytes written and not yet acknowledged, as chunks starting at `acked`.
    std::deque<std::vector<std::uint8_t>> chunks;
    std::uint64_t acked = 0;         // stream offset of chunks.front()[0]
    std::uint64_t sent = 0;          // bytes handed to ngtcp2
    std::uint64_t written = 0;       // bytes the writer handed over
    std::size_t acked_in_front = 0;  // acknowledged bytes of chunks.front()
    std::size_t unsent_chunk = 0;    // where byte `sent` lies: chunks[unsent_chunk]
    std::size_t unsent_offset = 0;   //   [unsent_offset], or unsent_chunk == chunks.size()
    bool fin_wanted = false;
    bool fin_sent = false;
    bool blocked = false;   // waiting for flow-control credit of the phone
    bool queued = false;    // in ready_
    error_code send_error;  // set once writing can only fail
    std::optional<PendingOp> writer;
    Stream::ConstBuffers write_buffers;
    std::shared_ptr<SendShare> share = std::make_shared<SendShare>();
    bool quic_closed = false;  // ngtcp2 forgot the stream
    bool released = false;     // the handle is gone
    std::uint64_t peer_code = 0;
    bool peer_code_known = false;
    bool arrived = false;  // in arrived_: bytes or an end came in this receive batch
  };

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                 std::uint64_t offset, const std::uint8_t* data, std::size_t length,
                                 void* user, void* stream_user);
  static int on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                  std::uint64_t length, void* user, void* stream_user);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                             void* user, void* stream_user);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size,
                             std::uint64_t code, void* user, void* stream_user);
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t max_data,
                                       void* user, void* stream_user);
  static void on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*);
  static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                  std::size_t length, void* user);
  static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);

  void handle_read_error(int error);
  void close_with(const ngtcp2_connection_close_error& error, CloseReport report);
  void enter_draining();
  void finish(CloseReport report);
  void mark_ended(CloseReport report);
  void schedule_timer();
  void on_timer();
  // Handles what ngtcp2 has due at `now`; false when that ended the connection.
  bool expire(ngtcp2_tstamp now);
  void schedule_write();
  error_code stream_failure() const;

  void deliver(StreamState& stream, std::int64_t id);
  void take_room(std::int64_t id, StreamState& stream);
  // Writes of the stream's handle take the slow way, through this thread, from now on.
  static void close_share(StreamState& stream) noexcept;
  void queue_for_sending(std::int64_t id, StreamState& stream);
  void forget_if_done(std::int64_t id);
  std::size_t gather(StreamState& stream, std::array<ngtcp2_vec, 16>& vectors);
  static void account_sent(StreamState& stream, std::size_t count, bool fin);

  boost::asio::any_io_executor io_;
  boost::asio::any_io_executor executor_;
  Wire& wire_;
  ConnectionSettings settings_;
  ConnectionHandle conn_;
  identity::gnutls::Session tls_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  SocketAddress local_;
  SocketAddress remote_;
  std::vector<std::vector<std::uint8_t>> cids_;  // ids of ours registered with the endpoint
  State state_ = State::handshaking;
  bool handshake_reported_ = false;
  std::optional<identity::Peer> peer_;
  std::string peer_failure_;

  std::map<std::int64_t, StreamState> streams_;
  std::deque<std::int64_t> ready_;  // streams with bytes or an end to send
  std::vector<std::int64_t> arrived_;  // streams that received in this batch
  ReceiveQueue::Stock stock_;          // empty pieces for the streams' receive queues
  std::vector<std::int64_t> flow_blocked_;  // streams the phone's windows held up
  bool write_posted_ = false;
  std::vector<std::uint8_t> send_buffer_;
  std::vector<std::uint8_t> close_packet_;
  ngtcp2_path_storage close_path_{};
  std::uint64_t packets_while_closing_ = 0;
  ngtcp2_tstamp armed_expiry_ = UINT64_MAX;  // when the timer's pending wait ends; none: max
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer linger_;  // closing and draining periods

  async::Queue<std::shared_ptr<Stream>> incoming_;
  async::Signal ended_;
  mutable std::mutex mutex_;  // report_, addresses
  std::optional<CloseReport> report_;
  Address local_address_;
  Address remote_address_;
};

// The error a session and its streams report once the connection ended as `report`: the
// transport error of close codes 257 to 262 wrapping the QUIC error, the QUIC error itself for
// other codes, Errc::closed when there is none.
Error session_error(const std::optional<CloseReport>& report);
// The error code a stream reports for a stream error code of the peer: Errc::stream_refused for
// 272, else the QUIC application error.
error_code stream_error(std::uint64_t code);

}  // namespace quenda::tunnel::transport::direct
