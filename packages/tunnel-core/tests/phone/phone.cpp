/*
 * Runs a QUIC client over one UDP socket with its own I/O thread. Each pass of that thread waits
 * for a datagram, a timer or a wake-up, then reads datagrams, handles the expired timer, writes
 * packets and wakes the callers whose condition may now hold. The public methods run on the
 * caller's thread: under the shared mutex they queue bytes or take received ones, and then poke
 * the thread. The ngtcp2 callbacks store what arrives in per-stream state under that same mutex.
 * Receive windows grow as callers read, so unread data holds the peer back.
 */
#include "phone/phone.h"

#include <gnutls/crypto.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "identity/identity.h"

namespace quenda::tunnel::testing::phone {

namespace gt = identity::gnutls;

namespace {

// With this size a batch is 65507 / 1452 = 45 packets, 65340 bytes at most.
constexpr std::size_t max_datagram = 1452;
// Datagrams sent in one system call at most: as many as fit the 64 KiB a coalesced send may
// carry.
constexpr std::size_t batch = 65507 / max_datagram;

// ngtcp2 compares the times it is given with each other, so they all come from this one monotonic
// clock, and so does the comparison with its expiry in run().
ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void random_bytes(std::uint8_t* dest, std::size_t length) {
  ::gnutls_rnd(GNUTLS_RND_NONCE, dest, length);
}

socklen_t size_of(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Fills key_text for Ed25519 alone; an ECDSA key gets its certificate and no text. The certificate
// is valid for 24 hours from now.
std::shared_ptr<PhoneKey> made_key(gnutls_pk_algorithm_t algorithm) {
  auto key = std::make_shared<PhoneKey>();
  key->certificate = make_certificate(algorithm, nullptr,
                                      std::chrono::system_clock::now() + std::chrono::hours(24));
  if (algorithm == GNUTLS_PK_EDDSA_ED25519) {
    gnutls_ecc_curve_t curve{};
    gt::Datum x;
    // An Ed25519 public key is a single value, returned in x, so no y is asked for.
    gt::check(::gnutls_x509_crt_get_pk_ecc_raw(key->certificate.certificate.get(), &curve,
                                                x.out(), nullptr),
              "public key");
    key->key_text = identity::encode_public_key(std::span(x.data(), x.size()));
  }
  return key;
}

// Received bytes are kept in pieces of this size, which go back to the phone's stock once read.
constexpr std::size_t piece_size = 64 << 10;
// Pieces the stock keeps for reuse at most; more are freed.
constexpr std::size_t stock_limit = 256;

// Bytes a stream received and nobody took yet. A fast download reuses the same pieces instead of
// growing strings of megabytes, whose fresh pages the I/O thread faulted in one by one and whose
// growth copied again what had come so far.
struct Inbox {
  std::deque<std::string> pieces;  // the last one fills up to piece_size
  std::size_t start = 0;           // bytes of pieces.front() already taken
  std::size_t size = 0;            // bytes waiting

  // Fills the last piece before it starts another. With 60 KiB in the last piece, 10 KiB more put
  // 4 KiB there and 6 KiB in a new one.
  void append(const char* data, std::size_t length, std::vector<std::string>& stock) {
    size += length;
    while (length > 0) {
      if (pieces.empty() || pieces.back().size() == piece_size) {
        if (stock.empty()) {
          // Reserved in full at once, so that filling the piece does not reallocate it.
          pieces.emplace_back().reserve(piece_size);
        } else {
          // Pieces from the stock are empty but keep their storage, so no new memory is touched.
          pieces.push_back(std::move(stock.back()));
          stock.pop_back();
        }
      }
      auto& back = pieces.back();
      std::size_t part = std::min(length, piece_size - back.size());
      back.append(data, part);
      data += part;
      length -= part;
    }
  }
};

// What a reader took out of an inbox under the phone's lock, to be copied out after it: whole
// pieces (the first from `skip` on) and a copied tail of a piece that stays.
struct Taken {
  std::vector<std::string> pieces;
  std::size_t skip = 0;
  std::string tail;

  // `count` must not exceed inbox.size, or front() would be called on an empty deque. Take pieces
  // of 65536 and 1000 bytes with start 100 and count 65536: the first piece moves out with skip
  // 100 and gives 65436 bytes, the other 100 are copied into the tail, and start becomes 100 in
  // the piece that stays.
  static Taken from(Inbox& inbox, std::size_t count) {
    Taken taken;
    inbox.size -= count;
    while (count > 0) {
      auto& front = inbox.pieces.front();
      std::size_t left = front.size() - inbox.start;
      // When `count` equals what is left the whole piece goes, so no fully read piece stays at the
      // front. The copy made under the lock is therefore shorter than one piece.
      if (count < left) {
        taken.tail.assign(front, inbox.start, count);
        inbox.start += count;
        break;
      }
      // Only the first piece can have been read in part, since start is 0 for those after it.
      if (taken.pieces.empty()) taken.skip = inbox.start;
      taken.pieces.push_back(std::move(front));
      inbox.pieces.pop_front();
      inbox.start = 0;
      count -= left;
    }
    return taken;
  }

  // Pieces first, then the tail, which is the order received. The total is added up first so that
  // the result is allocated once.
  std::string bytes() const {
    std::string out;
    std::size_t total = tail.size();
    for (std::size_t i = 0; i < pieces.size(); ++i) total += pieces[i].size() - (i == 0 ? skip : 0);
    out.reserve(total);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      out.append(pieces[i], i == 0 ? skip : 0);
    }
    out += tail;
    return out;
  }

  // Needs the phone's lock, because the stock is shared with the I/O thread, and must come after
  // bytes(), because it empties the pieces. The stock holds at most 256 pieces of 64 KiB, 16 MiB.
  void give_back(std::vector<std::string>& stock) {
    for (auto& piece : pieces) {
      if (stock.size() >= stock_limit) break;
      // clear() keeps the string's storage, which is what makes the piece worth keeping.
      piece.clear();
      stock.push_back(std::move(piece));
    }
    pieces.clear();
  }
};

}  // namespace

std::shared_ptr<PhoneKey> PhoneKey::ed25519() { return made_key(GNUTLS_PK_EDDSA_ED25519); }
std::shared_ptr<PhoneKey> PhoneKey::ecdsa() { return made_key(GNUTLS_PK_ECDSA); }

sockaddr_storage loopback(std::uint16_t port, bool v6) {
  sockaddr_storage address{};
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(port);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(port);
  }
  return address;
}

// Once start() has launched the I/O thread, the connection, the streams and the flags are touched
// with `mutex` held, until the destructor has joined the thread. The descriptors do not change
// after start(), so polling and waking use them without the lock.
struct Phone::State {
  struct Stream {
    Inbox received;
    // The peer's last byte has arrived; it may still lie unread in `received`.
    bool fin = false;
    // The code of the peer's reset. write() also sets it when ngtcp2 says the stream can no longer
    // be written.
    std::optional<std::uint64_t> reset;
    // The application error code ngtcp2 closed the stream with, if there was one.
    std::optional<std::uint64_t> stop;
    // Bytes queued and not yet acknowledged, in the chunks they were queued in: ngtcp2 reads
    // them from where they lie until they are acknowledged, so they never move.
    std::deque<std::string> chunks;
    // The offsets keep front <= acked <= sent <= queued. With chunks "abc" and "de", queued is 5;
    // once 4 bytes are acknowledged "abc" is freed and front is 3, while "de" stays whole.
    std::uint64_t front = 0;    // stream offset of chunks.front()[0]
    std::uint64_t queued = 0;   // stream offset after the last queued byte
    std::uint64_t acked = 0;    // bytes acknowledged
    std::uint64_t sent = 0;     // stream offset handed to ngtcp2
    // send() asks for the end of the stream; fin_sent follows once ngtcp2 has accepted it behind
    // the last queued byte.
    bool fin_wanted = false;
    bool fin_sent = false;
    bool blocked = false;
    // Waiters on this stream, woken once per pass of the I/O thread that brought what they wait
    // for: `awaited` unread bytes, `room` unacknowledged ones at most, or an end.
    std::condition_variable changed;
    // Already listed in `noisy`, so that a stream is listed once per pass however many packets
    // touch it.
    bool news = false;
    std::size_t awaited = 1;
    // Set only while wait_send_room waits; at other times acknowledgements wake nobody.
    std::optional<std::size_t> room;
  };

  Options options;
  int fd = -1;
  int wake = -1;
  sockaddr_storage local{};
  sockaddr_storage remote{};
  gt::Credentials credentials;
  // Declared after the credentials and so destroyed before them: the session refers to them and
  // does not own them.
  gt::Session tls;
  ngtcp2_conn* conn = nullptr;
  // The TLS session keeps a pointer to this member, so a State must not move once started; Phone
  // holds it by pointer.
  ngtcp2_crypto_conn_ref conn_ref{};

  std::mutex mutex;
  std::condition_variable changed;  // the handshake's end and the connection's
  std::vector<Stream*> noisy;       // streams with news in this pass
  bool sleeping = false;            // the I/O thread waits in ppoll
  bool wanted = false;              // a caller left work for the I/O thread
  std::vector<std::uint8_t> out;    // the datagrams write() builds
  bool stopping = false;
  bool handshake_done = false;
  std::optional<Closed> closed;
  // Entries are not erased, and a map does not move them when others are added. Waiters and
  // `noisy` rely on that, as they hold references to streams without looking them up again.
  std::map<std::int64_t, Stream> streams;
  std::vector<std::string> stock;  // empty pieces for the streams' inboxes
  std::uint64_t greased_out = 0;
  std::uint64_t greased_in = 0;
  std::int64_t last_sent = -1;
  std::thread io;

  // The thread is joined before the connection and the descriptors it uses go away. The checks
  // cover a start() that threw halfway. No close packet is sent here; that is left to
  // Phone::close.
  ~State() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    kick();
    if (io.joinable()) io.join();
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  // An eventfd adds up what is written to it, so several kicks before the thread looks count as
  // one, and a kick made just before ppoll is not lost. The result is ignored because a full
  // counter is readable anyway.
  void kick() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
  }

  // Under the lock: the I/O thread has work; woken only when it sleeps, since a busy one looks
  // at `wanted` before it sleeps again.
  void poke() {
    wanted = true;
    if (sleeping) {
      // Cleared by the first caller, so that others arriving before the thread runs do not write
      // to the eventfd again.
      sleeping = false;
      kick();
    }
  }

  // Under the lock, from the callbacks: waiters on the stream wake at the end of the pass.
  void note(Stream& stream) {
    if (stream.news) return;
    stream.news = true;
    noisy.push_back(&stream);
  }

  // Runs under the lock at the end of a pass, so a burst of packets for one stream costs its
  // waiters one wake-up.
  void wake_waiters() {
    for (Stream* stream : noisy) {
      stream->news = false;
      stream->changed.notify_all();
    }
    noisy.clear();
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<State*>(ref->user_data)->conn;
  }

  // Sets up the socket, then TLS, then QUIC, and starts the thread last, when it can find
  // everything in place. On a throw the destructor releases what was made so far.
  void start(const sockaddr_storage& desktop) {
    remote = desktop;
    fd = ::socket(desktop.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("phone socket");
    // With UDP_GRO the kernel may hand over several datagrams joined in one read and say where to
    // cut them. Where it does not, receive() takes each read as one datagram.
    int one = 1;
    ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one);
    int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    if (options.local_port != 0) {
      // Only the port is chosen: the address stays all zero, the wildcard, and connect() below
      // picks the local one.
      sockaddr_storage own{};
      own.ss_family = desktop.ss_family;
      auto* port = desktop.ss_family == AF_INET6
                       ? &reinterpret_cast<sockaddr_in6*>(&own)->sin6_port
                       : &reinterpret_cast<sockaddr_in*>(&own)->sin_port;
      *port = htons(options.local_port);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&own), size_of(own)) != 0) {
        throw std::runtime_error("phone bind");
      }
    }
    // A connected socket drops datagrams from other senders and lets the sends go without an
    // address. It also gives the socket the concrete local address read next, which ngtcp2 needs
    // for its path.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), size_of(remote)) != 0) {
      throw std::runtime_error("phone connect");
    }
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    gt::check(::gnutls_certificate_allocate_credentials(credentials.out()), "credentials");
    // Without a key the phone has no certificate to offer when the desktop asks for one.
    if (options.key) {
      gnutls_x509_crt_t chain[] = {options.key->certificate.certificate.get()};
      gt::check(::gnutls_certificate_set_x509_key(credentials.get(), chain, 1,
                                                  options.key->certificate.key.get()),
                "install");
    }
    gt::check(::gnutls_init(tls.out(), GNUTLS_CLIENT), "session");
    // QUIC works with TLS 1.3 alone and forbids its middlebox compatibility mode, so both are
    // settled here.
    gt::check(::gnutls_priority_set_direct(
                  tls.get(), "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr),
              "priority");
    gt::check(::gnutls_credentials_set(tls.get(), GNUTLS_CRD_CERTIFICATE, credentials.get()),
              "credentials");
    std::vector<gnutls_datum_t> offered;
    for (const auto& protocol : options.protocols) {
      offered.push_back(
          gt::view(reinterpret_cast<const unsigned char*>(protocol.data()), protocol.size()));
    }
    if (!offered.empty()) {
      gt::check(::gnutls_alpn_set_protocols(tls.get(), offered.data(),
                                            static_cast<unsigned>(offered.size()), 0),
                "alpn");
    }
    if (ngtcp2_crypto_gnutls_configure_client_session(tls.get()) != 0) {
      throw std::runtime_error("configure client session");
    }
    conn_ref.get_conn = &State::get_conn;
    conn_ref.user_data = this;
    ::gnutls_session_set_ptr(tls.get(), &conn_ref);

    // ngtcp2 calls these from inside the ngtcp2_conn calls, which are made with the mutex held
    // once the thread runs. A callback must therefore not lock it: it is not recursive and the
    // thread would wait for itself.
    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = [](std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
      random_bytes(dest, length);
    };
    callbacks.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                         std::size_t length, void*) {
      random_bytes(cid->data, length);
      cid->datalen = length;
      random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    // Wakes connect() directly, without waiting for the end of the pass as stream news does.
    callbacks.handshake_completed = [](ngtcp2_conn*, void* user) {
      auto* self = static_cast<State*>(user);
      self->handshake_done = true;
      self->changed.notify_all();
      return 0;
    };
    // No receive window is given back here. read_some does that when a caller takes the bytes, so
    // a stream nobody reads stops the peer once its window is full.
    callbacks.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                    std::uint64_t, const std::uint8_t* data, std::size_t length,
                                    void* user, void*) {
      auto* self = static_cast<State*>(user);
      auto& stream = self->streams[id];
      stream.received.append(reinterpret_cast<const char*>(data), length, self->stock);
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream.fin = true;
      // A reader that waits for 1 MiB is not woken for each datagram, only when that much has come
      // or the stream has ended.
      if (stream.fin || stream.received.size >= stream.awaited) {
        self->note(stream);
      }
      return 0;
    };
    callbacks.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                                void* user, void*) {
      auto* self = static_cast<State*>(user);
      self->streams[id].reset = code;
      self->note(self->streams[id]);
      return 0;
    };
    callbacks.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                std::uint64_t code, void* user, void*) {
      auto* self = static_cast<State*>(user);
      auto& stream = self->streams[id];
      if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) stream.stop = code;
      self->note(stream);
      return 0;
    };
    callbacks.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                            std::uint64_t length, void* user, void*) {
      auto* self = static_cast<State*>(user);
      auto& stream = self->streams[id];
      std::uint64_t to = offset + length;
      stream.acked = std::max(stream.acked, to);
      // A chunk is freed when its last byte is acknowledged. With two chunks of 65536 bytes and
      // 70000 acknowledged, the first goes, front becomes 65536 and the second stays, since ngtcp2
      // may still read from it to send again.
      while (!stream.chunks.empty() && stream.front + stream.chunks.front().size() <= stream.acked) {
        stream.front += stream.chunks.front().size();
        stream.chunks.pop_front();
      }
      if (stream.room && stream.queued - stream.acked <= *stream.room) self->note(stream);
      return 0;
    };
    callbacks.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t,
                                          void* user, void*) {
      static_cast<State*>(user)->streams[id].blocked = false;
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    // The windows start at these same sizes further down, so ngtcp2's tuning has no room to
    // enlarge them.
    settings.max_window = options.connection_window;
    settings.max_stream_window = options.stream_window;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // This is the receive window of streams the phone opens itself; no allowance is set for
    // streams opened by the desktop.
    params.initial_max_stream_data_bidi_local = options.stream_window;
    params.initial_max_data = options.connection_window;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(options.idle_timeout).count());

    ngtcp2_cid dcid;
    ngtcp2_cid scid;
    // A client picks the first destination id itself, and QUIC asks for at least 8 unpredictable
    // bytes there.
    dcid.datalen = 18;
    random_bytes(dcid.data, dcid.datalen);
    scid.datalen = 18;
    random_bytes(scid.data, scid.datalen);
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), size_of(local)},
                     {reinterpret_cast<sockaddr*>(&remote), size_of(remote)},
                     nullptr};
    int status = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                        &callbacks, &settings, &params, nullptr, this);
    if (status != 0) throw std::runtime_error("phone QUIC connection");
    ngtcp2_conn_set_tls_native_handle(conn, tls.get());
    io = std::thread([this] { run(); });
    // The thread may go to sleep with no timer set. The kick gives it a first pass, whose write()
    // sends the first handshake packet.
    kick();
  }

  // Under the lock.
  void end(Closed how) {
    // The first reason stays, so a later error cannot replace a close already recorded. Stream
    // waiters are woken too, since their conditions also test `closed`.
    if (!closed) closed = std::move(how);
    changed.notify_all();
    for (auto& [id, stream] : streams) stream.changed.notify_all();
  }

  // Works in two locked parts with the sleep between them. A poke that falls after the first part
  // sees `sleeping` and writes to the eventfd, so the ppoll that follows returns at once.
  void run() {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      timespec wait{};
      // A null timeout sleeps until a descriptor is ready, while the zeroed `wait` returns
      // immediately.
      timespec* timeout = nullptr;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        if (wanted) {
          timeout = &wait;  // work came in during the last pass: look at once
        } else if (!closed) {
          ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
          ngtcp2_tstamp now = now_ns();
          // UINT64_MAX means that no timer is set. An expiry 1.5 s ahead becomes tv_sec 1 and
          // tv_nsec 500000000, and one already past becomes zero.
          if (expiry != UINT64_MAX) {
            ngtcp2_tstamp left = expiry <= now ? 0 : expiry - now;
            wait.tv_sec = static_cast<time_t>(left / 1000000000);
            wait.tv_nsec = static_cast<long>(left % 1000000000);
            timeout = &wait;
          }
        }
        sleeping = !wanted;
      }
      pollfd polled[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      ::ppoll(polled, 2, timeout, nullptr);
      std::lock_guard lock(mutex);
      sleeping = false;
      // Cleared before the work, under the lock the callers need: whatever they queue later sets
      // it again and brings another pass.
      wanted = false;
      if (stopping) return;
      if (polled[1].revents & POLLIN) {
        // Reading sets the counter back to zero; otherwise ppoll would return at once from then
        // on.
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = ::read(wake, &count, sizeof count);
      }
      if (closed) continue;
      // Datagrams come before the timer, since an acknowledgement among them may move the expiry.
      // Handling the expiry only decides what is due, and write() below sends it.
      receive(buffer);
      if (!closed && ngtcp2_conn_get_expiry(conn) <= now_ns()) {
        int status = ngtcp2_conn_handle_expiry(conn, now_ns());
        // These two end the connection silently: no close packet goes out, unlike in fail().
        if (status == NGTCP2_ERR_IDLE_CLOSE || status == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
          Closed how;
          how.idle = true;
          end(how);
        } else if (status != 0) {
          fail(status);
        }
      }
      if (!closed) write();
      wake_waiters();
    }
  }

  void receive(std::vector<std::uint8_t>& buffer) {
    // At most 64 reads per pass, so that under a steady download write() still gets to send
    // acknowledgements and callers get the lock.
    for (int round = 0; round < 64 && !closed; ++round) {
      iovec vector{buffer.data(), buffer.size()};
      alignas(cmsghdr) std::uint8_t control[64];
      msghdr header{};
      header.msg_iov = &vector;
      header.msg_iovlen = 1;
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      ssize_t got = ::recvmsg(fd, &header, MSG_DONTWAIT);
      if (got < 0) return;
      std::size_t segment = 0;
      for (cmsghdr* item = CMSG_FIRSTHDR(&header); item != nullptr;
           item = CMSG_NXTHDR(&header, item)) {
        if (item->cmsg_level == IPPROTO_UDP && item->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(item), sizeof size);
          segment = static_cast<std::size_t>(size);
        }
      }
      std::size_t length = static_cast<std::size_t>(got);
      // The datagram is read and dropped, as if the network had lost it. Reading it still matters:
      // left in the socket, it would end every ppoll at once.
      if (options.deaf) continue;
      if (segment == 0) segment = length;
      // The joined datagrams share one size except perhaps the last: 3000 bytes with a segment of
      // 1200 give 1200, 1200 and 600.
      for (std::size_t at = 0; at < length && !closed; at += segment) {
        std::size_t part = std::min(segment, length - at);
        // Bit 0x80 clear marks a short header, and 0x40 is the QUIC bit, normally 1. Both clear
        // means a packet with that bit greased; the first packet of each datagram is looked at.
        if ((buffer[at] & 0xc0) == 0) ++greased_in;
        ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), size_of(local)},
                         {reinterpret_cast<sockaddr*>(&remote), size_of(remote)},
                         nullptr};
        ngtcp2_pkt_info info{};
        int status = ngtcp2_conn_read_pkt(conn, &path, &info, buffer.data() + at, part, now_ns());
        // The peer has sent its close. Its code and reason are copied out of ngtcp2, and nothing
        // is sent in answer.
        if (status == NGTCP2_ERR_DRAINING) {
          ngtcp2_connection_close_error error;
          ngtcp2_conn_get_connection_close_error(conn, &error);
          Closed how;
          how.application = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
          how.code = error.error_code;
          how.reason.assign(reinterpret_cast<const char*>(error.reason), error.reasonlen);
          how.by_peer = true;
          end(how);
        } else if (status != 0) {
          fail(status);
        }
      }
    }
  }

  // For errors found on this side: ngtcp2's error becomes a transport error code, which the peer
  // is told before waiters are woken. by_peer is not set.
  void fail(int status) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, status, nullptr, 0);
    send_close(error);
    Closed how;
    how.code = error.error_code;
    how.reason = ngtcp2_strerror(status);
    end(how);
  }

  void send_close(const ngtcp2_connection_close_error& error) {
    std::array<std::uint8_t, max_datagram> packet{};
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    auto written = ngtcp2_conn_write_connection_close(conn, &path.path, nullptr, packet.data(),
                                                      packet.size(), &error, now_ns());
    // Zero or a negative result means there is no packet to send, and the connection ends here all
    // the same.
    if (written > 0) {
      [[maybe_unused]] auto sent = ::send(fd, packet.data(), static_cast<std::size_t>(written), 0);
    }
  }

  // Sends `used` bytes as datagrams of `segment` bytes each; only the last may be shorter. 3000
  // bytes with a segment of 1452 leave as 1452, 1452 and 96.
  void flush(std::vector<std::uint8_t>& out, std::size_t used, std::size_t segment) {
    if (used == 0) return;
    for (std::size_t at = 0; at < used; at += segment) {
      if ((out[at] & 0xc0) == 0) ++greased_out;
    }
    iovec vector{out.data(), used};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))]{};
    // A single packet needs no cutting, so the segment size is passed along only when there are
    // more.
    if (used > segment) {
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      cmsghdr* item = CMSG_FIRSTHDR(&header);
      item->cmsg_level = IPPROTO_UDP;
      item->cmsg_type = UDP_SEGMENT;
      item->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::uint16_t size = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(item), &size, sizeof size);
    }
    // Only a full socket is tried again. After another error the datagrams count as lost, and QUIC
    // sends their contents again.
    while (::sendmsg(fd, &header, 0) < 0 && errno == EAGAIN) {
      pollfd writable{fd, POLLOUT, 0};
      ::poll(&writable, 1, 100);
    }
  }

  void write() {
    // Blocked by the stream's or the connection's window: tried again on every pass.
    for (auto& [id, stream] : streams) stream.blocked = false;
    out.resize(max_datagram * batch);
    std::size_t used = 0;
    std::size_t segment = 0;
    std::size_t packets = 0;
    // One time serves the whole burst, and the pacing update at the end uses it as well.
    ngtcp2_tstamp now = now_ns();
    for (;;) {
      // Streams take turns: the next one after the last that sent.
      std::int64_t id = -1;
      Stream* chosen = nullptr;
      // A stream with nothing left to send is still chosen while its fin is outstanding.
      auto eligible = [](const Stream& stream) {
        bool data = stream.sent < stream.queued;
        return !stream.blocked && !stream.reset && (data || (stream.fin_wanted && !stream.fin_sent));
      };
      // With streams 0, 4 and 8 and last_sent 4, this loop tries 8 and the next one starts over at
      // 0 and reaches 4 last. The order of the map makes this work.
      for (auto at = streams.upper_bound(last_sent); at != streams.end(); ++at) {
        if (eligible(at->second)) {
          id = at->first;
          chosen = &at->second;
          break;
        }
      }
      for (auto at = streams.begin(); chosen == nullptr && at != streams.end(); ++at) {
        if (eligible(at->second)) {
          id = at->first;
          chosen = &at->second;
        }
      }
      if (chosen != nullptr) last_sent = id;
      std::array<ngtcp2_vec, 16> vector{};
      std::size_t vectors = 0;
      bool fin = false;
      if (chosen != nullptr) {
        // Walks the chunks by stream offset to find the unsent part. With chunks of 3 and 2 bytes
        // and 4 sent, the first ends at 3 and is passed over; the second starts at 3, so 1 byte is
        // skipped and 1 is offered.
        std::uint64_t start = chosen->front;
        for (auto& bytes : chosen->chunks) {
          std::uint64_t end = start + bytes.size();
          if (end > chosen->sent && vectors < vector.size()) {
            std::size_t skip = static_cast<std::size_t>(chosen->sent > start ? chosen->sent - start : 0);
            vector[vectors].base = reinterpret_cast<std::uint8_t*>(bytes.data()) + skip;
            vector[vectors].len = bytes.size() - skip;
            ++vectors;
          }
          start = end;
        }
        fin = chosen->fin_wanted;
      }
      ngtcp2_ssize accepted = -1;
      ngtcp2_path_storage path;
      ngtcp2_path_storage_zero(&path);
      ngtcp2_pkt_info info{};
      // With MORE, ngtcp2 keeps a packet open while it has space, so that small writes of several
      // streams can share it. A call without a stream, id -1, finishes it.
      std::uint32_t flags =
          NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      auto written = ngtcp2_conn_writev_stream(conn, &path.path, &info, out.data() + used,
                                               max_datagram, &accepted, flags, id, vector.data(),
                                               vectors, now);
      // -1 means that no stream frame was written. 0 is a valid result too, for a fin without
      // data, so the test is not for more than 0.
      if (chosen != nullptr && accepted >= 0) {
        chosen->sent += static_cast<std::uint64_t>(accepted);
        if (fin && chosen->sent == chosen->queued) {
          chosen->fin_sent = true;
        }
      }
      // The packet is still open, so `used` stays and the next call continues it in the same
      // place.
      if (written == NGTCP2_ERR_WRITE_MORE) continue;
      if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Set aside for this pass. Otherwise the loop would choose the same stream again and never
        // end.
        if (chosen != nullptr) chosen->blocked = true;
        continue;
      }
      if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Marked as reset, the stream is no longer eligible. The code is the one it was closed
        // with, or 0 if none is known.
        if (chosen != nullptr && !chosen->reset) chosen->reset = chosen->stop.value_or(0);
        continue;
      }
      if (written < 0) {
        // Packets already built go out before the connection is given up, ahead of the close
        // packet that fail() sends.
        flush(out, used, segment);
        return fail(static_cast<int>(written));
      }
      // Nothing more to send, or congestion control and pacing allow no more for now.
      if (written == 0) break;
      if (packets > 0 && static_cast<std::size_t>(written) > segment) {
        // One batch holds packets of one size and a shorter last one: a longer packet starts
        // a batch of its own.
        flush(out, used, segment);
        // The longer packet was built behind the batch just sent. It moves to the front and sets
        // the new segment size; memmove because the two ranges may overlap.
        std::memmove(out.data(), out.data() + used, static_cast<std::size_t>(written));
        used = 0;
        packets = 0;
      }
      if (packets == 0) segment = static_cast<std::size_t>(written);
      used += static_cast<std::size_t>(written);
      ++packets;
      // A packet shorter than the rest can only be the last of its batch: after 1452 and 1452, one
      // of 700 sends all three.
      if (packets == batch || static_cast<std::size_t>(written) < segment) {
        flush(out, used, segment);
        used = 0;
        packets = 0;
      }
    }
    flush(out, used, segment);
    ngtcp2_conn_update_pkt_tx_time(conn, now);
  }
};

Phone::Phone(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined where State is complete, as its unique_ptr needs. Destroying the State stops the thread.
Phone::~Phone() = default;

// Returns a phone even when the handshake failed or `limit` passed, so a test can examine either;
// handshake_completed() tells. It throws when the socket, TLS or connection setup fails.
std::unique_ptr<Phone> Phone::connect(const sockaddr_storage& desktop, Options options,
                                      std::chrono::milliseconds limit) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  state->start(desktop);
  std::unique_ptr<Phone> phone(new Phone(std::move(state)));
  std::unique_lock lock(phone->state_->mutex);
  phone->state_->changed.wait_for(lock, limit, [&] {
    return phone->state_->handshake_done || phone->state_->closed.has_value();
  });
  return phone;
}

// False again once the connection has closed, even after a successful handshake.
bool Phone::handshake_completed() {
  std::lock_guard lock(state_->mutex);
  return state_->handshake_done && !state_->closed;
}

std::optional<Closed> Phone::wait_closed(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, limit, [&] { return state_->closed.has_value(); });
  return state_->closed;
}

// Throws when ngtcp2 refuses a stream, for example at the peer's stream limit. Without `kind`
// nothing is queued and the desktop does not hear of the stream yet; with it, that byte lies at
// offset 0 ahead of what send() adds.
std::int64_t Phone::open_stream(std::optional<char> kind) {
  std::int64_t id = -1;
  {
    std::lock_guard lock(state_->mutex);
    if (ngtcp2_conn_open_bidi_stream(state_->conn, &id, nullptr) != 0) {
      throw std::runtime_error("phone: no stream may be opened now");
    }
    auto& stream = state_->streams[id];
    if (kind) {
      stream.chunks.emplace_back(1, *kind);
      stream.queued = 1;
    }
    state_->poke();
  }
  return id;
}

std::int64_t Phone::open_silent_stream() {
  std::int64_t id = open_stream();
  {
    std::lock_guard lock(state_->mutex);
    // Nothing was read here: the window is raised only to make ngtcp2 send a MAX_STREAM_DATA
    // frame. In QUIC that opens the stream at the peer without a byte of data on it.
    ngtcp2_conn_extend_max_stream_offset(state_->conn, id, state_->options.stream_window);
    state_->poke();
  }
  return id;
}

// Queues and returns without waiting for the network, however much is queued; wait_send_room is
// what holds a sender back. Empty `bytes` with `fin` end the stream without data.
void Phone::send(std::int64_t stream, std::string_view bytes, bool fin) {
  // Copied before the lock, which the I/O thread needs for each of its passes.
  std::string copy(bytes);
  {
    std::lock_guard lock(state_->mutex);
    auto& state = state_->streams[stream];
    if (!copy.empty()) {
      state.queued += copy.size();
      // The string is moved into the deque, and from then on its bytes stay in place until they
      // are acknowledged.
      state.chunks.push_back(std::move(copy));
    }
    if (fin) state.fin_wanted = true;
    state_->poke();
  }
}

// Counts all unacknowledged bytes, including those not sent yet. It also returns true when the
// stream or the connection has ended, so true alone does not prove there is room. One waiter per
// stream, as `room` holds a single value.
bool Phone::wait_send_room(std::int64_t stream, std::size_t room,
                           std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  auto& state = state_->streams[stream];
  state.room = room;
  bool done = state.changed.wait_for(lock, limit, [&] {
    return state.queued - state.acked <= room || state_->closed || state.reset || state.stop;
  });
  state.room.reset();
  return done;
}

// Returns what is there when `least` bytes have come, the stream or connection ends, or `limit`
// passes, so the result may be shorter than `least` or empty. `most` must be at least 1 for the
// clamp to be valid.
std::string Phone::read_some(std::int64_t stream, std::size_t most,
                             std::chrono::milliseconds limit, std::size_t least) {
  Taken taken;
  {
    std::unique_lock lock(state_->mutex);
    auto& state = state_->streams[stream];
    state.awaited = std::clamp<std::size_t>(least, 1, most);
    state.changed.wait_for(lock, limit, [&] {
      return state.received.size >= state.awaited || state.fin || state.reset || state_->closed;
    });
    state.awaited = 1;
    std::size_t count = std::min(most, state.received.size);
    taken = Taken::from(state.received, count);
    // Gives both windows, the stream's and the connection's, as many bytes as were taken. Without
    // either the peer would stall after one window's worth of data. The poke gets the update sent.
    if (count > 0 && !state_->closed) {
      ngtcp2_conn_extend_max_stream_offset(state_->conn, stream, count);
      ngtcp2_conn_extend_max_offset(state_->conn, count);
      state_->poke();
    }
  }
  // Copied without the lock, which the I/O thread holds for each of its passes.
  std::string bytes = taken.bytes();
  // The lock is taken again only when whole pieces were taken; a small read has just the copied
  // tail and nothing to return.
  if (!taken.pieces.empty()) {
    std::lock_guard lock(state_->mutex);
    taken.give_back(state_->stock);
  }
  return bytes;
}

std::string Phone::read(std::int64_t stream, std::size_t count, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::size_t missing = count - out.size();
    // Asks to be woken for up to 1 MiB at a time, so a large read does not wake for each datagram.
    std::string part = read_some(stream, missing, left, std::min<std::size_t>(missing, 1 << 20));
    // An empty part is either a timeout or an end. Only an end stops here, and the deadline above
    // settles the other case, so the result may be shorter than `count`.
    if (part.empty()) {
      std::lock_guard lock(state_->mutex);
      auto& state = state_->streams[stream];
      if (state.fin || state.reset || state_->closed) break;
      continue;
    }
    out += part;
  }
  return out;
}

// After a timeout it reports the state as it is, with nothing set if the stream is still open. A
// fin may be reported while bytes are still unread, so readers ask after an empty read.
StreamEnd Phone::wait_stream_end(std::int64_t stream, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  auto& state = state_->streams[stream];
  state.changed.wait_for(lock, limit, [&] {
    return state.reset || state.stop || state.fin || state_->closed;
  });
  return {state.fin, state.reset, state.stop};
}

void Phone::reset_stream(std::int64_t stream, std::uint64_t code) {
  {
    std::lock_guard lock(state_->mutex);
    // Shuts both directions: ngtcp2 resets the sending side and asks the peer to stop sending,
    // with the same code.
    ngtcp2_conn_shutdown_stream(state_->conn, stream, code);
    state_->poke();
  }
}

// The close packet is sent from the caller's thread before this returns, so it does not depend on
// another pass. On a connection already closed it does nothing and the first reason stays.
void Phone::close(std::uint64_t code, std::string_view reason) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(
        &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    state_->send_close(error);
    Closed how;
    how.application = true;
    how.code = code;
    how.reason = reason;
    state_->end(how);
    state_->poke();
  }
}

sockaddr_storage Phone::local_address() {
  std::lock_guard lock(state_->mutex);
  return state_->local;
}

std::uint64_t Phone::greased_sent() {
  std::lock_guard lock(state_->mutex);
  return state_->greased_out;
}

std::uint64_t Phone::greased_received() {
  std::lock_guard lock(state_->mutex);
  return state_->greased_in;
}

// Empty until the handshake is done. GnuTLS allocates the description, so it is copied and then
// released with gnutls_free.
std::string Phone::cipher() {
  std::lock_guard lock(state_->mutex);
  if (!state_->handshake_done) return {};
  char* described = ::gnutls_session_get_desc(state_->tls.get());
  if (described == nullptr) return {};
  std::string text = described;
  ::gnutls_free(described);
  return text;
}

}  // namespace quenda::tunnel::testing::phone
