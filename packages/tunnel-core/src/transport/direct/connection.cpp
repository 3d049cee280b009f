/*
 * Drives one server-side QUIC connection through ngtcp2 and GnuTLS. Datagrams enter by accept()
 * and read(), which queue stream bytes per stream; read_done() then hands them to waiting readers
 * and calls write(), which packs stream data into batches for the Wire. Stream operations park at
 * most one reader and one writer per stream, and handlers complete through executor_. The queues
 * ready_, arrived_ and flow_blocked_ hold stream ids, looked up again in streams_ at use because a
 * stream may be gone by then. The state runs from handshaking and established through closing or
 * draining to gone, and the first close report is kept. Only the report and the two Address copies
 * sit behind mutex_.
 */
#include "transport/direct/connection.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>

#include "async/waiters.h"
#include "transport/direct/stream.h"

namespace quenda::tunnel::transport::direct {

namespace asio = boost::asio;

namespace {

// Flow-control windows: what the phone may send before the reader takes it. ngtcp2 widens them
// up to the maxima while the reader keeps up.
constexpr std::uint64_t stream_window = 1 << 20;
// 16 MiB, sixteen times the 1 MiB a stream starts with.
constexpr std::uint64_t stream_window_max = 16 << 20;
// 4 MiB in all, so four streams can fill their first windows before the connection's own limit
// stops the phone.
constexpr std::uint64_t connection_window = 4 << 20;
// 48 MiB, enough for three streams at their widest window.
constexpr std::uint64_t connection_window_max = 48 << 20;
// Bidirectional streams the phone may have open at once; one more each time one closes.
constexpr std::uint64_t concurrent_streams = 100;
// Datagrams sent in one system call at most.
constexpr std::size_t batch_packets = 64;
// Streams the phone has opened and nobody has taken yet; on_stream_open() refuses a stream that
// finds no room.
constexpr std::size_t incoming_room = 256;

// Serves both ngtcp2's own requests, through on_rand(), and the connection ids made in
// on_new_connection_id().
void random_bytes(std::uint8_t* dest, std::size_t length) {
  // GnuTLS's nonce generator does not fail once the library is initialised.
  ::gnutls_rnd(GNUTLS_RND_NONCE, dest, length);
}

// The reason is a pointer with a length, not a terminated string. The copy lets the report outlive
// the ngtcp2 structure.
std::string reason_text(const ngtcp2_connection_close_error& error) {
  if (error.reason == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(error.reason), error.reasonlen);
}

// Sorts a close received from the peer into the error categories used here: application codes, an
// idle end, and everything else as a transport code.
error_code report_error(const ngtcp2_connection_close_error& error) {
  if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    return application_error(error.error_code);
  }
  if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
    return quic_end(QuicEnd::idle_timeout);
  }
  return transport_error(error.error_code);
}

// Copies what fits of `from` into `to` after its first `skip` bytes; how much.
std::size_t copy_out(std::span<const std::uint8_t> from, const Stream::MutableBuffers& to,
                     std::size_t skip) {
  std::size_t done = 0;
  for (std::size_t i = 0; i < to.count && done < from.size(); ++i) {
    std::size_t size = to.list[i].size();
    // Passes over buffers filled earlier, and empty ones too. With skip 5 and buffers of 4 and 8
    // bytes, the first is passed and leaves skip 1, so copying starts at the second byte of the
    // second buffer, which has room for 7.
    if (skip >= size) {
      skip -= size;
      continue;
    }
    std::size_t part = std::min(size - skip, from.size() - done);
    std::memcpy(static_cast<std::uint8_t*>(to.list[i].data()) + skip, from.data() + done, part);
    // Only the first buffer written to starts in its middle; later ones are filled from their
    // beginning.
    skip = 0;
    done += part;
  }
  return done;
}

}  // namespace

// Cuts the bytes into pieces of piece_size, so only the last piece can be partly filled. If the
// last piece is 10 bytes short and 25 arrive, 10 complete it and 15 start another. A length of 0,
// as with a bare FIN, changes nothing.
void ReceiveQueue::append(const std::uint8_t* data, std::size_t length, Stock& stock) {
  size_ += length;
  while (length > 0) {
    if (pieces_.empty() || pieces_.back().size() == piece_size) {
      if (stock.empty()) {
        // Reserving the whole piece at once keeps insert() from reallocating and leaves the
        // capacity at the value give_back() tests for.
        pieces_.emplace_back().reserve(piece_size);
      } else {
        pieces_.push_back(std::move(stock.back()));
        stock.pop_back();
      }
    }
    auto& back = pieces_.back();
    std::size_t part = std::min(length, piece_size - back.size());
    back.insert(back.end(), data, data + part);
    data += part;
    length -= part;
  }
}

// Moves bytes from the oldest piece on into the reader's buffers and returns how many; start_ is
// how far the front piece has been read. Stops when either side runs out, so a short read is
// normal.
std::size_t ReceiveQueue::take(const Stream::MutableBuffers& buffers, Stock& stock) {
  std::size_t wanted = buffers.size();
  std::size_t done = 0;
  while (done < wanted && !pieces_.empty()) {
    auto& front = pieces_.front();
    std::size_t part = copy_out(std::span(front).subspan(start_), buffers, done);
    start_ += part;
    done += part;
    if (start_ < front.size()) break;  // the buffers are full
    // A piece read to its end goes back even if it was never filled; the next append() then starts
    // another.
    give_back(std::move(front), stock);
    pieces_.pop_front();
    start_ = 0;
  }
  size_ -= done;
  return done;
}

// Returns the number of bytes dropped, because the callers owe the phone that much connection
// window.
std::size_t ReceiveQueue::clear(Stock& stock) {
  std::size_t dropped = size_;
  for (auto& piece : pieces_) give_back(std::move(piece), stock);
  pieces_.clear();
  start_ = 0;
  size_ = 0;
  return dropped;
}

// Keeps a drained piece for reuse by append(). The stock is bounded by stock_limit, and a piece of
// another capacity is simply freed, so whatever append() takes from the stock holds piece_size
// without growing.
void ReceiveQueue::give_back(std::vector<std::uint8_t> piece, Stock& stock) {
  if (stock.size() >= stock_limit || piece.capacity() != piece_size) return;
  piece.clear();
  stock.push_back(std::move(piece));
}

// Joins the scattered buffers into one owned block of at most `most` bytes. Buffers of 3 and 8
// bytes with a limit of 5 give the first 3 and then 2 from the second.
std::vector<std::uint8_t> copy_in(const Stream::ConstBuffers& buffers, std::size_t most) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(std::min(most, buffers.size()));
  for (std::size_t i = 0; i < buffers.count && bytes.size() < most; ++i) {
    const auto* data = static_cast<const std::uint8_t*>(buffers.list[i].data());
    std::size_t part = std::min(buffers.list[i].size(), most - bytes.size());
    bytes.insert(bytes.end(), data, data + part);
  }
  return bytes;
}

// Turns the way the connection ended into what users of the session see. No report, or one without
// an error, is a plain Errc::closed; application codes known here become their own Errc and keep
// the QUIC error as the cause; the rest pass through unchanged.
Error session_error(const std::optional<CloseReport>& report) {
  if (!report || !report->error) return Error(make_error_code(Errc::closed));
  const auto& quic = report->error;
  // The category is tested first because transport codes are a separate number space, where the
  // same value means something else.
  if (quic.category() == quic_application_category()) {
    switch (static_cast<std::uint64_t>(quic.value())) {
      case code::peer_certificate:
        return Error(make_error_code(Errc::peer_certificate), quic, report->text());
      case code::pairing_inactive:
        return Error(make_error_code(Errc::pairing_inactive), quic, report->text());
      case code::pairing_full:
        return Error(make_error_code(Errc::pairing_full), quic, report->text());
      case code::pairing_expired:
        return Error(make_error_code(Errc::pairing_expired), quic, report->text());
      case code::key_revoked:
        return Error(make_error_code(Errc::key_revoked), quic, report->text());
      case code::listener_closed:
        return Error(make_error_code(Errc::closed), quic, report->text());
      default:
        break;
    }
  }
  return Error(quic, report->text());
}

// A refused stream gets its own Errc so that callers can tell it from other application codes,
// which stay as the peer sent them.
error_code stream_error(std::uint64_t code) {
  if (code == code::stream_refused) return make_error_code(Errc::stream_refused);
  return application_error(code);
}

// Only prepares the members. The ngtcp2 connection is made in accept(), which needs
// shared_from_this(), and that does not work inside a constructor; until then conn_ is null.
Connection::Connection(asio::any_io_executor io, asio::any_io_executor executor, Wire& wire,
                       const ConnectionSettings& settings)
    : io_(std::move(io)),
      executor_(std::move(executor)),
      wire_(wire),
      settings_(settings),
      timer_(io_),
      linger_(io_),
      incoming_(executor_, incoming_room),
      ended_(executor_) {
  // The TLS callbacks get from the GnuTLS session to the connection through this reference. It
  // holds `this`, so the object must stay at one address.
  conn_ref_.get_conn = &Connection::get_conn;
  conn_ref_.user_data = this;
}

Connection::~Connection() = default;

ngtcp2_conn* Connection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn_.get();
}

// Builds the server side from the client's first packet, whose parsed header is hd; scid_bytes
// must hold cid_length bytes. Both runtime_error throws come before the first connection id is
// registered, so those failures leave no entry in wire_.
void Connection::accept(const Datagram& first, const ngtcp2_pkt_hd& hd,
                        const std::uint8_t* scid_bytes) {
  // The raw socket addresses are kept for building ngtcp2 paths; the Address forms below are
  // copies that other threads may read under the lock.
  local_ = first.local;
  remote_ = first.remote;
  {
    std::lock_guard lock(mutex_);
    local_address_ = from_sockaddr(local_.get(), local_.size).value_or(Address{});
    remote_address_ = from_sockaddr(remote_.get(), remote_.size).value_or(Address{});
  }

  // The ngtcp2_crypto_ entries are the library's ready-made TLS and packet protection steps. The
  // on_ entries get `this` as their user pointer, given to ngtcp2_conn_server_new() below.
  ngtcp2_callbacks callbacks{};
  callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.handshake_completed = &Connection::on_handshake_completed;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_stream_data = &Connection::on_recv_stream_data;
  callbacks.acked_stream_data_offset = &Connection::on_acked_stream_data;
  callbacks.stream_open = &Connection::on_stream_open;
  callbacks.stream_close = &Connection::on_stream_close;
  callbacks.rand = &Connection::on_rand;
  callbacks.get_new_connection_id = &Connection::on_new_connection_id;
  callbacks.remove_connection_id = &Connection::on_remove_connection_id;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.stream_reset = &Connection::on_stream_reset;
  callbacks.extend_max_stream_data = &Connection::on_extend_max_stream_data;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as every later timestamp passed to ngtcp2, which compares them
  // with each other.
  settings.initial_ts = quic_now();
  settings.handshake_timeout = quic_duration(settings_.handshake_timeout);
  settings.max_window = connection_window_max;
  settings.max_stream_window = stream_window_max;
  // Not Cubic, whose window in ngtcp2 0.12.1 stops growing once the smoothed round trip exceeds
  // about three times the smallest one seen: a phone busy with what it receives, or a desktop
  // under load, then holds a window of 42 KiB however long the transfer.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR2;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = stream_window;
  params.initial_max_stream_data_bidi_remote = stream_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = connection_window;
  params.initial_max_streams_bidi = concurrent_streams;
  params.initial_max_streams_uni = 0;  // the phone may open no unidirectional stream at all
  params.max_idle_timeout = quic_duration(settings_.idle_timeout);
  // The client compares this with the destination id of its very first packet and gives up the
  // handshake if they differ.
  params.original_dcid = hd.dcid;
  // The token itself is filled in a few lines further down and has to be there before the
  // connection is created, since it travels in these parameters.
  params.stateless_reset_token_present = 1;

  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, scid_bytes, cid_length);
  wire_.stateless_reset_token({scid_bytes, cid_length}, params.stateless_reset_token);

  ngtcp2_path path{{const_cast<sockaddr*>(local_.get()), local_.size},
                   {const_cast<sockaddr*>(remote_.get()), remote_.size},
                   nullptr};
  ngtcp2_conn* made = nullptr;
  // The ids change sides: the client's source id is where this side sends to, and the id chosen
  // here becomes its own source id.
  int status = ngtcp2_conn_server_new(&made, &hd.scid, &scid, &path, hd.version, &callbacks,
                                      &settings, &params, nullptr, this);
  if (status != 0) {
    throw std::runtime_error(std::string("new QUIC connection: ") + ngtcp2_strerror(status));
  }
  // From here conn_ owns the connection, so a throw during the TLS setup below does not leak it.
  conn_.reset(made);
  ngtcp2_conn_set_keep_alive_timeout(conn_.get(), quic_duration(settings_.keep_alive));

  tls_ = settings_.tls->new_session();
  if (ngtcp2_crypto_gnutls_configure_server_session(tls_.get()) != 0) {
    throw std::runtime_error("configure QUIC TLS session");
  }
  ::gnutls_session_set_ptr(tls_.get(), &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_.get(), tls_.get());

  // Two ids lead here from the start. The client keeps addressing packets to the id it made up
  // until it has seen the one chosen here, so both must find this connection.
  auto self = shared_from_this();
  cids_.emplace_back(hd.dcid.data, hd.dcid.data + hd.dcid.datalen);
  wire_.add_connection_id(cids_.back(), self);
  cids_.emplace_back(scid_bytes, scid_bytes + cid_length);
  wire_.add_connection_id(cids_.back(), self);

  read(first);
}

// Feeds one datagram to ngtcp2, whose callbacks run inside the call. It neither sends replies nor
// completes readers for new data: after a batch of reads the caller has to call read_done(). A
// connection that is draining or gone ignores the datagram.
void Connection::read(const Datagram& datagram) {
  if (state_ == State::gone || state_ == State::draining) return;
  if (state_ == State::closing) {
    // Every few packets of the peer get the close again, in case it was lost.
    ++packets_while_closing_;
    // True when the count is a power of two, so packets 1, 2, 4, 8 and so on are answered. For 3,
    // binary 11 and 10 share a bit and nothing is sent. Answers grow rarer the longer the peer
    // goes on.
    if ((packets_while_closing_ & (packets_while_closing_ - 1)) == 0 && !close_packet_.empty()) {
      wire_.send(close_packet_, 0, close_path_.path);
    }
    return;
  }
  // A datagram that came without a local address is taken to have arrived on the current one.
  const SocketAddress& local = datagram.local.size > 0 ? datagram.local : local_;
  ngtcp2_path path{{const_cast<sockaddr*>(local.get()), local.size},
                   {const_cast<sockaddr*>(datagram.remote.get()), datagram.remote.size},
                   nullptr};
  ngtcp2_pkt_info info{};
  int status = ngtcp2_conn_read_pkt(conn_.get(), &path, &info, datagram.bytes.data(),
                                    datagram.bytes.size(), quic_now());
  // The error handling may finish the connection and clear its streams, so nothing below may run
  // after it.
  if (status != 0) return handle_read_error(status);
  const ngtcp2_path* current = ngtcp2_conn_get_path(conn_.get());
  // Sizes are compared first so that memcmp stays within the stored address. Only a change of the
  // remote side leads in here; the local address is refreshed along with it.
  if (!(remote_.size == current->remote.addrlen &&
        std::memcmp(remote_.get(), current->remote.addr, remote_.size) == 0)) {
    // The phone moved to another address and the path was validated.
    std::memcpy(&remote_.storage, current->remote.addr, current->remote.addrlen);
    remote_.size = current->remote.addrlen;
    std::memcpy(&local_.storage, current->local.addr, current->local.addrlen);
    local_.size = current->local.addrlen;
    std::lock_guard lock(mutex_);
    local_address_ = from_sockaddr(local_.get(), local_.size).value_or(Address{});
    remote_address_ = from_sockaddr(remote_.get(), remote_.size).value_or(Address{});
  }
  // on_handshake_completed() runs inside ngtcp2_conn_read_pkt() and only sets the state. The wire
  // is told here, once, after ngtcp2 has returned.
  if (state_ == State::established && !handshake_reported_) {
    handshake_reported_ = true;
    wire_.handshake_completed(shared_from_this());
  }
}

// Ends a batch of read() calls: each stream that got bytes or a FIN completes its reader once with
// all that came, instead of once per packet. The write() afterwards sends acknowledgements and the
// window credit that delivery gave back.
void Connection::read_done() {
  for (std::int64_t id : arrived_) {
    if (auto found = streams_.find(id); found != streams_.end()) {
      // Cleared before delivery so that the next data for the stream lists it in arrived_ again.
      found->second.arrived = false;
      deliver(found->second, id);
    }
  }
  arrived_.clear();
  write();
}

// Chooses how the connection ends after a failed read: quietly when the peer closed first or
// ngtcp2 wants it dropped, otherwise with a close packet that names the error.
void Connection::handle_read_error(int error) {
  switch (error) {
    case NGTCP2_ERR_DRAINING:
      return enter_draining();
    // No close packet and no lingering: the connection goes at once.
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      return finish({transport_error(NGTCP2_INTERNAL_ERROR), false, ngtcp2_strerror(error)});
    // The TLS alert decides the code the peer sees: QUIC adds it to 0x100, so alert 42 is sent as
    // 0x12a.
    case NGTCP2_ERR_CRYPTO: {
      ngtcp2_connection_close_error close;
      ngtcp2_connection_close_error_default(&close);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &close, ngtcp2_conn_get_tls_alert(conn_.get()), nullptr, 0);
      return close_with(close, {transport_error(close.error_code), false, "TLS handshake failed"});
    }
    default: {
      ngtcp2_connection_close_error close;
      ngtcp2_connection_close_error_default(&close);
      ngtcp2_connection_close_error_set_transport_error_liberr(&close, error, nullptr, 0);
      return close_with(close, {transport_error(close.error_code), false, ngtcp2_strerror(error)});
    }
  }
}

// The work is posted to io_, so the caller need not be on the endpoint's thread. Closing again, or
// before accept() has made conn_, does nothing.
void Connection::close(std::uint64_t code, std::string reason) {
  asio::post(io_, [self = shared_from_this(), code, reason = std::move(reason)] {
    if (self->state_ >= State::closing || !self->conn_) return;
    ngtcp2_connection_close_error close;
    ngtcp2_connection_close_error_default(&close);
    // The structure only points at the reason text, which lives in the posted handler until
    // close_with() has written the packet; the report gets its own copy.
    ngtcp2_connection_close_error_set_application_error(
        &close, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    self->close_with(close, {application_error(code), false, reason});
  });
}

// As close(), but the code is sent as a QUIC transport error, which the peer keeps apart from
// application codes.
void Connection::close_transport(std::uint64_t code, std::string reason) {
  asio::post(io_, [self = shared_from_this(), code, reason = std::move(reason)] {
    if (self->state_ >= State::closing || !self->conn_) return;
    ngtcp2_connection_close_error close;
    ngtcp2_connection_close_error_default(&close);
    ngtcp2_connection_close_error_set_transport_error(
        &close, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    self->close_with(close, {transport_error(code), false, reason});
  });
}

// Ends the connection without telling the peer and without lingering. A report already made is
// kept; otherwise an empty one is stored.
void Connection::abandon() {
  if (state_ == State::gone) return;
  finish(report().value_or(CloseReport{}));
}

// Writes the close packet, fails what is waiting, and lingers so that read() can repeat the
// packet. Only the first close counts; a second one during closing, draining or gone returns at
// once.
void Connection::close_with(const ngtcp2_connection_close_error& error, CloseReport report) {
  if (state_ >= State::closing) return;
  ngtcp2_path_storage_zero(&close_path_);
  ngtcp2_pkt_info info{};
  std::vector<std::uint8_t> packet(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  auto written = ngtcp2_conn_write_connection_close(
      conn_.get(), &close_path_.path, &info, packet.data(), packet.size(), &error, quic_now());
  // Set before the waiting operations fail, so that anything started from now on is turned away by
  // its state check.
  state_ = State::closing;
  mark_ended(std::move(report));
  // Without a packet there is nothing to repeat, so lingering has no use. The report is present
  // here, because mark_ended() has just stored one or found an earlier one.
  if (written <= 0) return finish(*this->report());
  packet.resize(static_cast<std::size_t>(written));
  close_packet_ = std::move(packet);
  wire_.send(close_packet_, 0, close_path_.path);
  timer_.cancel();
  // Three probe timeouts, so 300 ms if the timeout is 100 ms. The connection ids stay registered
  // meanwhile, and late packets still arrive in read().
  linger_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_.get())));
  linger_.async_wait([self = shared_from_this()](error_code failed) {
    if (!failed) self->finish(self->report().value_or(CloseReport{}));
  });
}

// The peer has closed, so nothing more is sent. The connection stays registered for three probe
// timeouts only so that its late datagrams still find it and are dropped in read().
void Connection::enter_draining() {
  ngtcp2_connection_close_error received;
  ngtcp2_conn_get_connection_close_error(conn_.get(), &received);
  state_ = State::draining;
  mark_ended({report_error(received), true, reason_text(received)});
  timer_.cancel();
  linger_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_.get())));
  linger_.async_wait([self = shared_from_this()](error_code failed) {
    if (!failed) self->finish(self->report().value_or(CloseReport{}));
  });
}

// Stores the report and fails every waiting reader and writer with it. The first report wins:
// finish() calls this again after a close, and that second call returns early.
void Connection::mark_ended(CloseReport report) {
  {
    std::lock_guard lock(mutex_);
    if (report_) return;
    report_ = std::move(report);
  }
  // The lock has been released by now, as it must be: stream_failure() takes it again through
  // report().
  error_code failure = stream_failure();
  for (auto& [id, stream] : streams_) {
    close_share(stream);
    if (stream.reader) {
      // The operation leaves its slot before its handler is posted, so it cannot be completed
      // twice. The other completions in this file do the same.
      auto reader = std::move(*stream.reader);
      stream.reader.reset();
      async::detail::post_completion(executor_, std::move(reader.handler),
                                     failure, std::size_t{0});
    }
    if (stream.writer) {
      auto writer = std::move(*stream.writer);
      stream.writer.reset();
      async::detail::post_completion(executor_, std::move(writer.handler),
                                     failure, std::size_t{0});
    }
  }
  incoming_.close();
  // Set last, so that whoever waits for the end finds the report in place and the stream queue
  // closed.
  ended_.set();
}

// The last step of every ending, and it runs once. It unregisters the ids and drops the streams,
// so references to a StreamState are invalid afterwards. conn_ is kept; the state `gone` is what
// keeps later calls out of it.
void Connection::finish(CloseReport report) {
  if (state_ == State::gone) return;
  mark_ended(std::move(report));
  state_ = State::gone;
  timer_.cancel();
  linger_.cancel();
  for (const auto& cid : cids_) wire_.remove_connection_id(cid);
  cids_.clear();
  streams_.clear();
  ready_.clear();
  arrived_.clear();
  // Told last, when the ids and streams are already gone and there is nothing left to undo.
  wire_.connection_finished(*this);
}

// This and the two address getters return copies made under the lock, so they can be called from
// other threads while the endpoint's thread changes the values.
std::optional<CloseReport> Connection::report() const {
  std::lock_guard lock(mutex_);
  return report_;
}

Address Connection::local_addr() const {
  std::lock_guard lock(mutex_);
  return local_address_;
}

Address Connection::remote_addr() const {
  std::lock_guard lock(mutex_);
  return remote_address_;
}

// The code alone, without cause and text, since a stream handler takes only an error_code. Before
// there is a report this is Errc::closed.
error_code Connection::stream_failure() const {
  auto error = session_error(report());
  return error.code();
}

// Arms timer_ for ngtcp2's next deadline. With a wait armed for 5 ms, a deadline moving to 8 ms
// leaves it alone, and on_timer() waits again when it wakes early; a deadline moving to 3 ms
// replaces it.
void Connection::schedule_timer() {
  if (state_ != State::handshaking && state_ != State::established) return;
  // A posted write handles what is due and sets the timer after it. During a transfer the
  // expiry is mostly the pacing time of the next burst, microseconds ahead and due again after
  // every burst; ngtcp2 sends anyway while it is less than a millisecond away, so a timer for
  // it only woke the thread to find the work done, and setting the kernel's timer cost the
  // thread as much as encrypting the burst.
  if (write_posted_) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_.get());
  // A wait that ends no later than the expiry stays: the expiry moves with nearly every packet
  // batch, and restarting the kernel's timer each time costs more than a wake-up that finds
  // nothing due and waits again.
  if (armed_expiry_ <= expiry) return;
  armed_expiry_ = expiry;
  ngtcp2_tstamp now = quic_now();
  // The timestamps are unsigned, so a deadline already past has to be caught before subtracting,
  // or the wait would wrap to a huge value.
  auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  // A new expiry cancels the wait in progress, whose handler then returns on its error.
  timer_.expires_after(wait);
  // A weak reference, so that a pending wait does not keep the connection alive. The linger waits
  // hold a strong one instead, because finish() has to run after them.
  timer_.async_wait([weak = weak_from_this()](error_code failed) {
    if (failed) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

void Connection::on_timer() {
  // This value means no wait is armed. Without the reset, schedule_timer() would take the finished
  // wait for a running one and arm nothing.
  armed_expiry_ = UINT64_MAX;
  if (state_ != State::handshaking && state_ != State::established) return;
  if (ngtcp2_conn_get_expiry(conn_.get()) > quic_now()) return schedule_timer();  // woke early
  write();  // handles what is due first
}

// Lets ngtcp2 handle a deadline that has passed. False means the connection was ended in here and
// the caller must stop. Idle and handshake timeouts end it without a close packet; other failures
// send one.
bool Connection::expire(ngtcp2_tstamp now) {
  int status = ngtcp2_conn_handle_expiry(conn_.get(), now);
  if (status == 0) return true;
  if (status == NGTCP2_ERR_IDLE_CLOSE) {
    finish({quic_end(QuicEnd::idle_timeout), false, ""});
  } else if (status == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    finish({quic_end(QuicEnd::handshake_timeout), false, ""});
  } else {
    ngtcp2_connection_close_error close;
    ngtcp2_connection_close_error_default(&close);
    ngtcp2_connection_close_error_set_transport_error_liberr(&close, status, nullptr, 0);
    close_with(close, {transport_error(close.error_code), false, ngtcp2_strerror(status)});
  }
  return false;
}

// Any number of calls before the posted handler runs lead to one write().
void Connection::schedule_write() {
  if (write_posted_) return;
  write_posted_ = true;
  asio::post(io_, [self = shared_from_this()] {
    // Cleared before write() runs, so that the pass can post the next one and schedule_timer() is
    // not held off.
    self->write_posted_ = false;
    self->write();
  });
}

// Points ngtcp2 at the unsent bytes without copying them. With unsent_offset 100 in a chunk of
// 1000, the first vector covers 900 bytes and the following chunks go in whole, up to 16 vectors.
// Returns 0 when only a FIN is left to send.
std::size_t Connection::gather(StreamState& stream, std::array<ngtcp2_vec, 16>& vectors) {
  std::size_t count = 0;
  for (std::size_t i = stream.unsent_chunk; i < stream.chunks.size() && count < vectors.size();
       ++i) {
    const auto& chunk = stream.chunks[i];
    std::size_t from = i == stream.unsent_chunk ? stream.unsent_offset : 0;
    vectors[count].base = const_cast<std::uint8_t*>(chunk.data() + from);
    vectors[count].len = chunk.size() - from;
    ++count;
  }
  return count;
}

// Advances the send position over the bytes ngtcp2 took. At offset 900 of a 1000-byte chunk, 300
// bytes use up the 100 left there and end at offset 200 of the next. The chunks themselves stay
// until on_acked_stream_data() frees them, because ngtcp2 may have to send them again.
void Connection::account_sent(StreamState& stream, std::size_t count, bool fin) {
  stream.sent += count;
  while (stream.unsent_chunk < stream.chunks.size()) {
    std::size_t left = stream.chunks[stream.unsent_chunk].size() - stream.unsent_offset;
    if (count < left) {
      stream.unsent_offset += count;
      break;
    }
    count -= left;
    ++stream.unsent_chunk;
    stream.unsent_offset = 0;
  }
  if (fin && stream.sent == stream.written) stream.fin_sent = true;
}

// Makes one sending pass: handles overdue deadlines, fills packets from the streams in ready_, and
// hands them to the wire as a batch. After a batch it posts itself again instead of looping, so
// other work on the thread gets its turn. It does nothing before accept() or once closing has
// begun.
void Connection::write() {
  if (!conn_ || (state_ != State::handshaking && state_ != State::established)) return;
  // Whatever is due (loss detection, acknowledgement delay, pacing, idle) is handled on every
  // pass, not only when the timer fires: the timer is not set while writes follow each other.
  ngtcp2_tstamp now = quic_now();
  if (ngtcp2_conn_get_expiry(conn_.get()) <= now && !expire(now)) return;
  // ngtcp2 reports a stream blocked by the phone's stream window and by its connection window
  // alike, and calls back only when the stream window grows: every pass tries them again.
  for (std::int64_t id : flow_blocked_) {
    if (auto found = streams_.find(id); found != streams_.end()) {
      found->second.blocked = false;
      queue_for_sending(id, found->second);
    }
  }
  flow_blocked_.clear();
  std::size_t max_size = ngtcp2_conn_get_max_tx_udp_payload_size(conn_.get());
  std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_.get());
  // How many packets one batch may hold. A quantum of 65536 with packets of 1350 bytes gives 48;
  // the result is at least 1, even for a quantum smaller than a packet, and at most 64.
  std::size_t max_packets = std::clamp<std::size_t>(quantum / max_size, 1, batch_packets);
  // Room for max_packets full packets, so each packet written at `used` has max_size bytes before
  // it.
  send_buffer_.resize(max_size * max_packets);

  ngtcp2_path_storage path_storage;
  ngtcp2_path_storage_zero(&path_storage);
  ngtcp2_path_storage first_path;
  ngtcp2_path_storage_zero(&first_path);
  ngtcp2_pkt_info info{};
  std::size_t used = 0;
  std::size_t packets = 0;
  std::size_t segment = 0;

  // Sends the batch; false when the socket is full, and the endpoint calls write() again once
  // it takes datagrams.
  auto flush = [&]() -> bool {
    // Nothing collected counts as success, so the caller carries on.
    if (used == 0) return true;
    bool sent = wire_.send({send_buffer_.data(), used}, segment, first_path.path);
    used = 0;
    packets = 0;
    if (!sent) wire_.want_write(shared_from_this());
    return sent;
  };

  for (;;) {
    // With no stream to serve, id -1 lets ngtcp2 send what it has of its own, such as
    // acknowledgements, and complete a packet left open by the flag below.
    std::int64_t id = -1;
    StreamState* stream = nullptr;
    std::array<ngtcp2_vec, 16> vectors{};
    std::size_t vector_count = 0;
    bool fin = false;
    while (!ready_.empty()) {
      auto found = streams_.find(ready_.front());
      // Drops ids with nothing to send now: gone, blocked, failed, or sent in full. With 500 bytes
      // written and sent, a stream still stays if its FIN is wanted and not yet sent.
      if (found == streams_.end() || found->second.blocked || found->second.send_error ||
          (found->second.sent == found->second.written &&
           (!found->second.fin_wanted || found->second.fin_sent))) {
        // The flag must follow the removal, or queue_for_sending() would take the stream for
        // queued and never list it again.
        if (found != streams_.end()) found->second.queued = false;
        ready_.pop_front();
        continue;
      }
      id = found->first;
      stream = &found->second;
      vector_count = gather(*stream, vectors);
      fin = stream->fin_wanted;
      break;
    }
    ngtcp2_ssize accepted = -1;
    // MORE asks ngtcp2 to keep the packet open while it has space, so that small pieces of several
    // streams share one packet.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize written = ngtcp2_conn_writev_stream(
        conn_.get(), &path_storage.path, &info, send_buffer_.data() + used, max_size, &accepted,
        flags, id, vectors.data(), vector_count, now);
    if (written < 0) {
      switch (written) {
        // The packet is not finished: the bytes taken are counted, but `used` stays, and the next
        // turn must write to the same place in the buffer.
        case NGTCP2_ERR_WRITE_MORE:
          if (stream != nullptr && accepted >= 0) {
            account_sent(*stream, static_cast<std::size_t>(accepted), fin);
            take_room(id, *stream);
          }
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          if (stream != nullptr) {
            // Marks the stream so that the loop above skips it for the rest of this pass;
            // otherwise it would be offered again at once.
            stream->blocked = true;
            flow_blocked_.push_back(id);
          }
          continue;
        // The stream can no longer send. The error keeps it out of ready_, and take_room() passes
        // it to a waiting writer. The peer's code is used if one is known.
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          if (stream != nullptr) {
            stream->send_error = stream->peer_code_known ? stream_error(stream->peer_code)
                                                         : make_error_code(Errc::closed);
            close_share(*stream);
            take_room(id, *stream);
          }
          continue;
        default: {
          // Packets finished earlier in this pass count as sent for ngtcp2, so they go out ahead
          // of the close.
          flush();
          ngtcp2_connection_close_error close;
          ngtcp2_connection_close_error_default(&close);
          ngtcp2_connection_close_error_set_transport_error_liberr(
              &close, static_cast<int>(written), nullptr, 0);
          return close_with(close, {transport_error(close.error_code), false,
                                    ngtcp2_strerror(static_cast<int>(written))});
        }
      }
    }
    // accepted stays -1 when the packet took no data from the stream, and then nothing may be
    // counted.
    if (stream != nullptr && accepted >= 0) {
      account_sent(*stream, static_cast<std::size_t>(accepted), fin);
      take_room(id, *stream);
      // Streams take turns packet by packet.
      if (!ready_.empty() && ready_.front() == id) {
        ready_.pop_front();
        ready_.push_back(id);
      }
    }
    // Nothing more can go now, either because there is nothing to send or because congestion
    // control or pacing holds it back; the timer set below brings the next pass.
    if (written == 0) {
      flush();
      break;
    }
    // The first packet fixes the path and the datagram size for the whole batch.
    if (packets == 0) {
      ngtcp2_path_copy(&first_path.path, &path_storage.path);
      segment = static_cast<std::size_t>(written);
    } else if (!ngtcp2_path_eq(&first_path.path, &path_storage.path)) {
      // A packet for another path (a migration probe): the batch so far goes first.
      std::size_t mine = static_cast<std::size_t>(written);
      std::vector<std::uint8_t> other(send_buffer_.begin() + used,
                                      send_buffer_.begin() + used + mine);
      if (!flush()) break;
      wire_.send(other, 0, path_storage.path);
      continue;
    } else if (static_cast<std::size_t>(written) > segment) {
      // The kernel cuts a batch at its first datagram's size, so it holds datagrams of one size
      // and a shorter last one: a longer packet (after an acknowledgement, say) starts a batch
      // of its own.
      std::size_t at = used;
      std::size_t mine = static_cast<std::size_t>(written);
      if (!flush()) {
        wire_.send({send_buffer_.data() + at, mine}, 0, path_storage.path);
        break;
      }
      // The packet becomes the first of a new batch on the same path. Source and target may
      // overlap, hence memmove.
      std::memmove(send_buffer_.data(), send_buffer_.data() + at, mine);
      segment = mine;
    }
    used += static_cast<std::size_t>(written);
    ++packets;
    // A shorter packet has to be the last of its batch: 1350, 1350 and 600 bytes go out as 3300
    // bytes cut at 1350.
    if (packets == max_packets || static_cast<std::size_t>(written) < segment) {
      bool sent = flush();
      ngtcp2_conn_update_pkt_tx_time(conn_.get(), now);
      // If the socket was full, the flush has already asked for a call when it takes datagrams
      // again, and posting here would only spin.
      if (sent) schedule_write();  // more after whatever else waits on the thread
      schedule_timer();
      return;
    }
  }
  ngtcp2_conn_update_pkt_tx_time(conn_.get(), now);
  schedule_timer();
}

// Completes the waiting writer if it can: with the error if sending has failed, or with as many
// bytes as there is room for, which may be fewer than it offered. With no room it stays parked
// until acknowledgements arrive.
void Connection::take_room(std::int64_t id, StreamState& stream) {
  // A waiting writer gets its room back once bytes are acknowledged; a failure ends its wait.
  if (!stream.writer) return;
  if (stream.send_error) {
    auto writer = std::move(*stream.writer);
    stream.writer.reset();
    async::detail::post_completion(executor_, std::move(writer.handler),
                                   stream.send_error, std::size_t{0});
    return;
  }
  std::size_t room = waiting_room_for(stream.written - stream.acked, stream.write_buffers.size());
  if (room == 0) return;
  // The bytes are copied, so the writer completes now and may reuse its buffers; the chunk lives
  // on until it is acknowledged.
  auto chunk = copy_in(stream.write_buffers, room);
  std::size_t total = chunk.size();
  stream.share->handed.fetch_add(total, std::memory_order_relaxed);
  stream.chunks.push_back(std::move(chunk));
  stream.written += total;
  queue_for_sending(id, stream);
  auto writer = std::move(*stream.writer);
  stream.writer.reset();
  async::detail::post_completion(executor_, std::move(writer.handler),
                                 error_code{}, total);
}

// Queues bytes that are already owned, with no handler to complete.
void Connection::stream_append(std::int64_t id, std::vector<std::uint8_t> bytes) {
  auto found = streams_.find(id);
  // A stream that failed or was released meanwhile drops them, as the network would; the
  // handle's next write learns why.
  if (found == streams_.end() || found->second.released || found->second.send_error ||
      found->second.fin_wanted || state_ >= State::closing) {
    return;
  }
  auto& stream = found->second;
  stream.written += bytes.size();
  stream.chunks.push_back(std::move(bytes));
  queue_for_sending(id, stream);
}

// Used wherever the sending side ends: by FIN, release, refusal, failure, or the end of the
// connection. Nothing in this file opens it again.
void Connection::close_share(StreamState& stream) noexcept {
  stream.share->open.store(false, std::memory_order_release);
}

// The flag keeps an id in ready_ at most once. A write is scheduled either way, since a listed
// stream may have something new.
void Connection::queue_for_sending(std::int64_t id, StreamState& stream) {
  if (!stream.queued) {
    stream.queued = true;
    ready_.push_back(id);
  }
  schedule_write();
}

// Completes the waiting reader if there is something to tell it. Received bytes go first, so data
// that came ahead of a FIN is read before eof is reported. With no data and no end the reader
// stays parked.
void Connection::deliver(StreamState& stream, std::int64_t id) {
  if (!stream.reader) return;
  if (stream.received.size() > 0) {
    std::size_t taken = stream.received.take(stream.read_buffers, stock_);
    // Credit goes back only for what the reader took.
    if (conn_ && state_ <= State::established) {
      // Both limits have to grow, the stream's and the connection's; the scheduled write then
      // carries the new limits to the phone.
      ngtcp2_conn_extend_max_stream_offset(conn_.get(), id, taken);
      ngtcp2_conn_extend_max_offset(conn_.get(), taken);
      schedule_write();
    }
    auto reader = std::move(*stream.reader);
    stream.reader.reset();
    async::detail::post_completion(executor_, std::move(reader.handler),
                                   error_code{}, taken);
    return;
  }
  // The stream's own failure comes before its regular end, and both before the end of the
  // connection.
  error_code failure;
  if (stream.receive_error) {
    failure = stream.receive_error;
  } else if (stream.fin_received) {
    failure = asio::error::eof;
  } else if (state_ >= State::closing) {
    failure = stream_failure();
  } else {
    return;
  }
  auto reader = std::move(*stream.reader);
  stream.reader.reset();
  async::detail::post_completion(executor_, std::move(reader.handler), failure,
                                 std::size_t{0});
}

// Parks the reader and completes it at once if data is already here. The caller's buffers must
// stay valid until the handler has been posted. The key names this operation for stream_cancel().
void Connection::stream_read(std::int64_t id, std::uint64_t key, Stream::MutableBuffers buffers,
                             Stream::Handler handler) {
  auto found = streams_.find(id);
  auto executor = executor_;
  if (found == streams_.end() || found->second.released) {
    // finish() empties streams_, so after the end a missing stream is explained by the session's
    // error; on a live connection it means the handle was released.
    error_code failure =
        state_ >= State::closing ? stream_failure() : error_code(asio::error::bad_descriptor);
    return async::detail::post_completion(executor, std::move(handler), failure, std::size_t{0});
  }
  auto& stream = found->second;
  if (stream.reader) {
    return async::detail::post_completion(executor, std::move(handler),
                                          error_code(asio::error::in_progress), std::size_t{0});
  }
  if (buffers.size() == 0) {
    return async::detail::post_completion(executor, std::move(handler), error_code{},
                                          std::size_t{0});
  }
  stream.reader = PendingOp{key, std::move(handler)};
  stream.read_buffers = buffers;
  deliver(stream, id);
}

// Checks what can be refused at once, then parks the writer and lets take_room() complete it now
// or later.
void Connection::stream_write(std::int64_t id, std::uint64_t key, Stream::ConstBuffers buffers,
                              Stream::Handler handler) {
  auto found = streams_.find(id);
  auto executor = executor_;
  if (found == streams_.end() || found->second.released) {
    error_code failure =
        state_ >= State::closing ? stream_failure() : error_code(asio::error::bad_descriptor);
    return async::detail::post_completion(executor, std::move(handler), failure, std::size_t{0});
  }
  auto& stream = found->second;
  if (stream.writer) {
    return async::detail::post_completion(executor, std::move(handler),
                                          error_code(asio::error::in_progress), std::size_t{0});
  }
  if (state_ >= State::closing) {
    return async::detail::post_completion(executor, std::move(handler), stream_failure(),
                                          std::size_t{0});
  }
  // A stream with a send error goes past this check and the next, so that take_room() reports the
  // real failure instead of shut_down or an empty success.
  if (stream.fin_wanted && !stream.send_error) {
    return async::detail::post_completion(executor, std::move(handler),
                                          error_code(asio::error::shut_down), std::size_t{0});
  }
  if (buffers.size() == 0 && !stream.send_error) {
    return async::detail::post_completion(executor, std::move(handler), error_code{},
                                          std::size_t{0});
  }
  stream.writer = PendingOp{key, std::move(handler)};
  stream.write_buffers = buffers;
  take_room(id, stream);
}

// The key has to match, so a cancel that arrives after its operation completed does not hit a
// newer one in the same slot.
void Connection::stream_cancel(std::int64_t id, std::uint64_t key) {
  auto found = streams_.find(id);
  if (found == streams_.end()) return;
  auto& stream = found->second;
  auto executor = executor_;
  if (stream.reader && stream.reader->key == key) {
    auto reader = std::move(*stream.reader);
    stream.reader.reset();
    async::detail::post_completion(executor, std::move(reader.handler),
                                   error_code(asio::error::operation_aborted), std::size_t{0});
  }
  if (stream.writer && stream.writer->key == key) {
    auto writer = std::move(*stream.writer);
    stream.writer.reset();
    async::detail::post_completion(executor, std::move(writer.handler),
                                   error_code(asio::error::operation_aborted), std::size_t{0});
  }
}

// A repeated call does nothing. The stream is queued even with no bytes left, because write()
// still has to send the FIN.
void Connection::stream_shutdown_send(std::int64_t id) {
  auto found = streams_.find(id);
  if (found == streams_.end() || found->second.fin_wanted) return;
  found->second.fin_wanted = true;
  close_share(found->second);
  queue_for_sending(id, found->second);
}

// The user is done with the stream. Waiting operations are aborted, unread bytes dropped and the
// sending side ended, but the entry stays until ngtcp2 has closed the stream too.
void Connection::stream_release(std::int64_t id, bool stop_reading) {
  auto found = streams_.find(id);
  if (found == streams_.end()) return;
  auto& stream = found->second;
  stream.released = true;
  close_share(stream);
  auto executor = executor_;
  for (auto* op : {&stream.reader, &stream.writer}) {
    if (*op) {
      auto pending = std::move(**op);
      op->reset();
      async::detail::post_completion(executor, std::move(pending.handler),
                                     error_code(asio::error::operation_aborted), std::size_t{0});
    }
  }
  std::size_t unread = stream.received.clear(stock_);
  if (conn_ && state_ <= State::established && !stream.quic_closed) {
    // Bytes nobody will read still count against the connection's window: give them back.
    if (unread > 0) ngtcp2_conn_extend_max_offset(conn_.get(), unread);
    // Asks the phone to stop sending, unless its side has already ended with a FIN or an error.
    if (stop_reading && !stream.fin_received && !stream.receive_error) {
      ngtcp2_conn_shutdown_stream_read(conn_.get(), id, code::closed);
    }
    if (!stream.fin_wanted) {
      stream.fin_wanted = true;
      queue_for_sending(id, stream);
    }
    schedule_write();
  }
  forget_if_done(id);
}

// Shuts both directions with the code stream_refused and then releases the stream.
void Connection::stream_refuse(std::int64_t id) {
  auto found = streams_.find(id);
  if (found == streams_.end()) return;
  if (conn_ && state_ <= State::established && !found->second.quic_closed) {
    ngtcp2_conn_shutdown_stream(conn_.get(), id, code::stream_refused);
    // Marked as finished and failed before stream_release(), which would otherwise queue a FIN on
    // a stream that has just been shut down.
    found->second.fin_wanted = true;
    found->second.send_error = make_error_code(Errc::stream_refused);
    close_share(found->second);
    schedule_write();
  }
  stream_release(id, false);
}

// Erases a stream once both its user and ngtcp2 are done with it, in whichever order. References
// to it are invalid afterwards, so callers do this last.
void Connection::forget_if_done(std::int64_t id) {
  auto found = streams_.find(id);
  if (found != streams_.end() && found->second.released && found->second.quic_closed) {
    streams_.erase(found);
  }
}

// ngtcp2 callbacks. They run inside ngtcp2 calls made on the endpoint's thread and never throw.

int Connection::on_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<Connection*>(user);
  self->state_ = State::established;
  try {
    // A failure to read the peer's identity is kept as text and does not fail the handshake here.
    self->peer_ = identity::server_peer(nullptr, self->tls_.get());
  } catch (const std::exception& error) {
    self->peer_failure_ = error.what();
  }
  return 0;
}

int Connection::on_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  try {
    // The shared part of the new state goes to the handle as well, which is how both sides see the
    // same counters and open flag.
    auto& state = self->streams_.try_emplace(id).first->second;
    std::shared_ptr<Stream> handle =
        std::make_shared<DirectStream>(self->shared_from_this(), id, state.share);
    if (!self->incoming_.try_push(handle)) {
      // Nobody takes streams (the session ended) or too many wait: refuse this one.
      static_cast<DirectStream&>(*handle).refuse();
    }
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Connection::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                    std::uint64_t, const std::uint8_t* data, std::size_t length,
                                    void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  auto found = self->streams_.find(id);
  if (found == self->streams_.end()) return 0;
  auto& stream = found->second;
  try {
    if (!stream.released) {
      stream.received.append(data, length, self->stock_);
    } else if (length > 0) {
      ngtcp2_conn_extend_max_offset(self->conn_.get(), length);
    }
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // A FIN may come with no data at all, so it is noted apart from the bytes.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream.fin_received = true;
  // The reader gets what the whole batch brought at once, in read_done().
  if (!stream.arrived) {
    stream.arrived = true;
    self->arrived_.push_back(id);
  }
  return 0;
}

// Frees chunks as the phone acknowledges them. With a first chunk of 1000 bytes acknowledged up to
// 600, a report up to 1500 takes 400 to finish and free it, then 500 from the next. The room
// gained may complete a waiting writer.
int Connection::on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                     std::uint64_t length, void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  auto found = self->streams_.find(id);
  if (found == self->streams_.end()) return 0;
  auto& stream = found->second;
  std::uint64_t acked_to = offset + length;
  while (!stream.chunks.empty() && stream.acked < acked_to) {
    auto& front = stream.chunks.front();
    std::uint64_t left = front.size() - stream.acked_in_front;
    std::uint64_t step = std::min(left, acked_to - stream.acked);
    stream.acked += step;
    stream.acked_in_front += static_cast<std::size_t>(step);
    if (stream.acked_in_front == front.size()) {
      stream.chunks.pop_front();
      stream.acked_in_front = 0;
      --stream.unsent_chunk;  // an acknowledged chunk was sent whole
    }
  }
  stream.share->acked.store(stream.acked, std::memory_order_release);
  self->take_room(id, stream);
  return 0;
}

// ngtcp2 is done with the stream. Whatever had not ended properly by now gets an error, so no
// reader or writer is left waiting.
int Connection::on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                                std::uint64_t code, void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  auto found = self->streams_.find(id);
  if (found == self->streams_.end()) return 0;
  auto& stream = found->second;
  stream.quic_closed = true;
  if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) {
    stream.peer_code = code;
    stream.peer_code_known = true;
  }
  // Closed before all bytes and the FIN were sent, so the sending side counts as failed.
  if (!stream.send_error && (!stream.fin_sent || stream.sent < stream.written)) {
    stream.send_error =
        stream.peer_code_known ? stream_error(stream.peer_code) : make_error_code(Errc::closed);
  }
  close_share(stream);
  self->take_room(id, stream);
  // Neither FIN nor reset came, so the reader gets an error and not eof, and can tell a cut stream
  // from a complete one.
  if (!stream.fin_received && !stream.receive_error) {
    stream.receive_error =
        stream.peer_code_known ? stream_error(stream.peer_code) : make_error_code(Errc::closed);
  }
  self->deliver(stream, id);
  // Must stay last, since it may erase the stream that the lines above refer to.
  self->forget_if_done(id);
  return 0;
}

// The phone broke off its sending side. Unread bytes are dropped and their connection window
// returned, so a waiting reader sees the error at once.
int Connection::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                                void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  auto found = self->streams_.find(id);
  if (found == self->streams_.end()) return 0;
  auto& stream = found->second;
  stream.peer_code = code;
  stream.peer_code_known = true;
  stream.receive_error = stream_error(code);
  std::size_t unread = stream.received.clear(self->stock_);
  if (unread > 0) ngtcp2_conn_extend_max_offset(self->conn_.get(), unread);
  self->deliver(stream, id);
  return 0;
}

int Connection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user,
                                          void*) {
  auto* self = static_cast<Connection*>(user);
  auto found = self->streams_.find(id);
  if (found == self->streams_.end()) return 0;
  // The id may still be in flow_blocked_. That does no harm: the next pass queues it again, and
  // the queued flag prevents a second entry.
  found->second.blocked = false;
  self->queue_for_sending(id, found->second);
  return 0;
}

void Connection::on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
  random_bytes(dest, length);
}

// Gives ngtcp2 a further id for this connection, with its reset token, and registers it so that
// datagrams sent to it arrive here.
int Connection::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                     std::size_t length, void* user) {
  auto* self = static_cast<Connection*>(user);
  try {
    std::vector<std::uint8_t> bytes(length);
    random_bytes(bytes.data(), length);
    ngtcp2_cid_init(cid, bytes.data(), length);
    self->wire_.stateless_reset_token(bytes, token);
    self->wire_.add_connection_id(bytes, self->shared_from_this());
    // finish() unregisters what is listed here. The bytes are moved only now because the calls
    // above still use them.
    self->cids_.push_back(std::move(bytes));
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Connection::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = static_cast<Connection*>(user);
  std::span<const std::uint8_t> bytes(cid->data, cid->datalen);
  self->wire_.remove_connection_id(bytes);
  // Forgotten here as well, so finish() does not remove the id a second time.
  std::erase_if(self->cids_, [&](const std::vector<std::uint8_t>& known) {
    return std::equal(known.begin(), known.end(), bytes.begin(), bytes.end());
  });
  return 0;
}

}  // namespace quenda::tunnel::transport::direct
