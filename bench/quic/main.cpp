// bench/quic: bytes and handshakes over the direct transport (the desktop's QUIC endpoint against
// the phone simulator, both in this process, on loopback) beside TCP + TLS 1.3 over GnuTLS
// between the same two sides in the same run. Prints MiB/s of one stream each way and of
// parallel streams, the handshake median and p99, and the ratios against TCP + TLS.
//
// Parallel streams are compared twice: with one TLS connection carrying as many flows (framed,
// one thread sending and one receiving, as one QUIC connection is served), which is the goal's
// peer, and with one TCP connection per stream on threads of their own, which shows what the
// kernel and as many cores make of the same bytes.
//
//   quic [--mib N] [--streams N] [--handshakes N]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "../common/options.h"
#include "../common/stream_sum.h"
#include "async/pool.h"
#include "identity/tls.h"
#include "pairing/registry.h"
#include "phone/phone.h"
#include "support.h"
#include "transport/direct/endpoint.h"

namespace {

using namespace quenda::tunnel;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace direct = transport::direct;
using Clock = std::chrono::steady_clock;
namespace gt = identity::gnutls;

// One MiB, so a number of MiB is also a number of blocks: run() passes --mib on as a block count.
constexpr std::size_t chunk = 1 << 20;

struct Options {
  std::size_t mib = 256;
  std::size_t streams = 8;
  std::size_t handshakes = 200;
};

// Deterministic bytes; what arrives is checked with bench::Sum, so damage shows.
std::string block(std::uint64_t index) {
  std::string bytes(chunk, '\0');
  for (std::size_t i = 0; i < chunk; i += 8) {
    // Each word is its byte offset in the stream times an odd constant, modulo 2^64, so words at
    // different offsets differ and a swapped or repeated block changes the content. Block 1 at i =
    // 8 multiplies 1048584.
    std::uint64_t word = (index * chunk + i) * 0x9e3779b97f4a7c15ull;
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

// The sum over blocks 0 to `blocks` - 1 in order. Every sender here starts at block 0, so streams
// of equal length share one expected sum.
bench::Sum expected(std::size_t blocks) {
  bench::Sum sum;
  for (std::size_t i = 0; i < blocks; ++i) {
    auto bytes = block(i);
    sum.add(bytes.data(), bytes.size());
  }
  return sum;
}

double mib_per_second(std::uint64_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(took).count();
}

struct Latency {
  double median_ms = 0;
  double p99_ms = 0;
};

// Sorts its own copy and picks a sample by truncated index, without interpolating. With 200
// samples the median is index 99 (0.5 * 199 = 99.5) and p99 is index 197 (0.99 * 199 = 197.01). At
// least one sample is needed, since size() - 1 wraps at zero.
Latency latency(std::vector<Clock::duration> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
    return std::chrono::duration<double, std::milli>(samples[index]).count();
  };
  return {at(0.5), at(0.99)};
}

// One set per transport. QuicBench leaves the joined figures at 0, because its parallel streams
// already share one connection; main() sets its parallel figures against both kinds from TlsBench.
struct Figures {
  double upload = 0;    // MiB/s, phone to desktop, one stream
  double download = 0;  // MiB/s, desktop to phone, one stream
  double parallel_up = 0;
  double parallel_down = 0;
  double joined_up = 0;  // the parallel flows over one connection (TCP + TLS only)
  double joined_down = 0;
  Latency handshake;
  std::string cipher;
};

// The desktop's reading and writing ends, run as tasks on the network's threads.
asio::awaitable<bench::Sum> drain(std::shared_ptr<transport::Stream> stream, std::uint64_t total) {
  std::vector<char> buffer(256 * 1024);
  bench::Sum sum;
  while (sum.bytes < total) {
    auto got = co_await stream->async_read_some(asio::buffer(buffer), asio::use_awaitable);
    sum.add(buffer.data(), got);
  }
  co_return sum;
}

asio::awaitable<void> pour(std::shared_ptr<transport::Stream> stream, std::size_t blocks,
                           std::size_t first) {
  for (std::size_t i = 0; i < blocks; ++i) {
    // The block lives in the coroutine's frame, so its bytes stay valid while the write is
    // suspended; async_write resumes only when all of them are taken or the write has failed.
    auto bytes = block(first + i);
    co_await asio::async_write(*stream, asio::buffer(bytes), asio::use_awaitable);
  }
}

// Holds both ends in one process: the desktop's endpoint works on pool_, while the phone is driven
// from the calling thread and from plain threads. One connection serves all throughput figures,
// and the handshakes then use a new connection each.
class QuicBench {
 public:
  QuicBench() {
    registry_ = pairing::Registry::open({identity_->id(), "pc", std::chrono::system_clock::now()},
                                        state_paths(dir_.path().native()));
    key_ = testing::phone::PhoneKey::ed25519();
    // The phone's key is registered before listening starts, and connect() presents this same key
    // for every connection.
    registry_->pair({"Phone", "Pixel 8", "android", "quenda 2.1", key_->key_text, "direct", ""});
    // Port 0 lets the kernel choose a free one. It is read back with getsockname() before the
    // socket is moved into the endpoint, as the descriptor is no longer ours after that.
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    endpoint_ = direct::Endpoint::create(pool_.executor(), std::move(socket), identity_);
    listener_ = endpoint_->listen(registry_, nullptr);
  }
  ~QuicBench() {
    // The close runs as a task on the pool, so it has to finish before the pool's threads are
    // stopped.
    async::run_and_wait(pool_.executor(), endpoint_->close());
    pool_.stop();
  }

  Figures run(const Options& options) {
    Figures figures;
    auto phone = connect();
    auto session = async::run_and_wait(pool_.executor(), listener_->accept());
    std::size_t blocks = options.mib;
    figures.upload = upload(*phone, *session, {blocks});
    figures.download = download(*phone, *session, {blocks});
    // The division drops the remainder: 256 MiB over 8 streams gives 32 blocks each, while 10 over
    // 3 gives 3 each and moves 9 MiB. The rate stays right because it is worked out from the bytes
    // really sent.
    std::vector<std::size_t> split(options.streams, blocks / options.streams);
    figures.parallel_up = upload(*phone, *session, split);
    figures.parallel_down = download(*phone, *session, split);
    figures.cipher = phone->cipher() + " (QUIC v1, ngtcp2 " NGTCP2_VERSION ")";
    phone->close();
    std::vector<Clock::duration> samples;
    for (std::size_t i = 0; i < options.handshakes; ++i) {
      // The sample covers connect() alone, as seen by the phone. Accepting the session and closing
      // it come after the clock is read, and they keep finished sessions from piling up at the
      // listener.
      auto started = Clock::now();
      auto next = connect();
      samples.push_back(Clock::now() - started);
      async::run_and_wait(pool_.executor(), listener_->accept())->close();
    }
    figures.handshake = latency(samples);
    return figures;
  }

 private:
  std::unique_ptr<testing::phone::Phone> connect() {
    testing::phone::Options options;
    options.key = key_;
    auto phone = testing::phone::Phone::connect(testing::phone::loopback(port_), options);
    // Without this check a failed handshake would be timed as a sample, and the caller would go on
    // to wait for a session that may never come.
    if (!phone->handshake_completed()) throw std::runtime_error("QUIC handshake failed");
    return phone;
  }

  std::shared_ptr<transport::Stream> accept(transport::Session& session) {
    return async::run_and_wait(pool_.executor(), session.accept_stream());
  }

  // Every stream carries its blocks from the phone; the time until the desktop read them all.
  double upload(testing::phone::Phone& phone, transport::Session& session,
                std::vector<std::size_t> blocks) {
    std::vector<std::int64_t> ids;
    std::vector<std::future<bench::Sum>> drained;
    std::uint64_t total = 0;
    // The first entry stands for all, so `blocks` must not be empty and its entries must be equal,
    // as both calls in run() make them. The sum is worked out here so that its cost stays outside
    // the timed part.
    bench::Sum want = expected(blocks.front());
    for (std::size_t s = 0; s < blocks.size(); ++s) {
      ids.push_back(phone.open_stream('D'));
      phone.send(ids.back(), "");
    }
    // The clock runs from before the feeders start until the last drain is done, so it includes
    // accepting the streams.
    auto started = Clock::now();
    std::vector<std::thread> feeders;
    for (std::size_t s = 0; s < ids.size(); ++s) {
      feeders.emplace_back([&phone, id = ids[s], count = blocks[s]] {
        for (std::size_t i = 0; i < count; ++i) {
          // Waiting for room before each block paces the feeder by what the connection takes,
          // instead of letting it queue its whole share in memory.
          phone.wait_send_room(id, 4 * chunk, 60s);
          phone.send(id, block(i));
        }
      });
    }
    for (std::size_t s = 0; s < ids.size(); ++s) {
      // Streams may be accepted in another order than they were opened. That does no harm here,
      // since all carry the same number of the same blocks.
      auto stream = accept(session);
      total += blocks[s] * chunk;
      drained.push_back(
          asio::co_spawn(pool_.executor(), drain(stream, blocks[s] * chunk), asio::use_future));
    }
    std::vector<bench::Sum> sums;
    // get() waits for each drain and rethrows its failure. The clock is read after the last one
    // and before the sums are compared.
    for (auto& done : drained) sums.push_back(done.get());
    auto took = Clock::now() - started;
    for (const auto& sum : sums) {
      if (sum != want) throw std::runtime_error("QUIC upload damaged");
    }
    for (auto& feeder : feeders) feeder.join();
    return mib_per_second(total, took);
  }

  double download(testing::phone::Phone& phone, transport::Session& session,
                  std::vector<std::size_t> blocks) {
    std::vector<std::int64_t> ids;
    std::vector<std::shared_ptr<transport::Stream>> streams;
    for (std::size_t s = 0; s < blocks.size(); ++s) {
      ids.push_back(phone.open_stream('D'));
      phone.send(ids.back(), "");
      // Each stream is accepted before the next is opened, so streams[s] and ids[s] are the two
      // ends of one stream. The reader of ids[s] below depends on that pairing. It also keeps
      // stream setup out of the timed part.
      streams.push_back(accept(session));
    }
    std::uint64_t total = 0;
    auto started = Clock::now();
    std::vector<std::future<void>> poured;
    for (std::size_t s = 0; s < blocks.size(); ++s) {
      total += blocks[s] * chunk;
      poured.push_back(
          asio::co_spawn(pool_.executor(), pour(streams[s], blocks[s], 0), asio::use_future));
    }
    std::vector<std::thread> readers;
    // Sized before the threads start and never resized, so each reader can write its own element
    // without a lock.
    std::vector<bench::Sum> sums(blocks.size());
    for (std::size_t s = 0; s < blocks.size(); ++s) {
      readers.emplace_back([&, s] {
        while (sums[s].bytes < blocks[s] * chunk) {
          // All that came, once a block's worth or the rest is there.
          std::size_t rest = blocks[s] * chunk - sums[s].bytes;
          // The least amount to wait for shrinks at the end: with 300000 bytes to come it is
          // 300000, as waiting for a full MiB would last until the 60 s limit. The most taken at
          // once is 64 MiB.
          auto part = phone.read_some(ids[s], std::size_t{64} << 20, 60s, std::min(rest, chunk));
          if (part.empty()) break;
          sums[s].add(part.data(), part.size());
        }
      });
    }
    // The phone's readers decide the time, since data counts as delivered only when read. The
    // futures are collected afterwards to rethrow a failure on the desktop's side.
    for (auto& reader : readers) reader.join();
    auto took = Clock::now() - started;
    for (auto& done : poured) done.get();
    bench::Sum want = expected(blocks.front());
    for (const auto& sum : sums) {
      if (sum != want) throw std::runtime_error("QUIC download damaged");
    }
    return mib_per_second(total, took);
  }

  // Members are destroyed in reverse order: the listener and the endpoint go before the pool whose
  // executor they use, and the directory goes last, after the registry whose state lies in it.
  // identity_ is made by its initializer, before the constructor's body needs it.
  testing::TempDir dir_;
  async::Pool pool_{async::Pool::default_threads()};
  std::shared_ptr<const identity::Identity> identity_ =
      identity::Identity::generate(identity::Role::desktop, std::chrono::system_clock::now());
  std::shared_ptr<pairing::Registry> registry_;
  std::shared_ptr<testing::phone::PhoneKey> key_;
  std::shared_ptr<direct::Endpoint> endpoint_;
  std::shared_ptr<transport::Listener> listener_;
  std::uint16_t port_ = 0;
};

// The peer: TCP and TLS 1.3 over GnuTLS, the desktop's TLS configuration against a client that
// presents the same kind of certificate as the phone; one connection per stream, or one
// connection carrying all streams' flows.
class TlsBench {
 public:
  TlsBench() {
    server_config_ = identity::TlsConfig::server(identity_);
    key_ = testing::phone::PhoneKey::ed25519();
    credentials_ = testing::client_credentials({&key_->certificate});
    // The socket listens from here on, so a client's TCP connect can complete through the backlog
    // even when the accepting thread has not reached accept4() yet.
    listen_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_.get(), 64);
    socklen_t size = sizeof address;
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }

  // Each throughput figure gets new connections, made before its clock starts. The parallel load
  // is measured twice: transfer() gives each stream a connection and two threads, joined() puts
  // all flows on one connection with one thread per end.
  Figures run(const Options& options) {
    Figures figures;
    figures.upload = transfer(1, options.mib, true);
    figures.download = transfer(1, options.mib, false);
    figures.parallel_up = transfer(options.streams, options.mib / options.streams, true);
    figures.parallel_down = transfer(options.streams, options.mib / options.streams, false);
    figures.joined_up = joined(options.streams, options.mib / options.streams, true);
    figures.joined_down = joined(options.streams, options.mib / options.streams, false);
    std::vector<Clock::duration> samples;
    for (std::size_t i = 0; i < options.handshakes; ++i) {
      // The two handshakes need each other's messages, so the server's side must run on its own
      // thread; done in turn on one thread, the first would wait forever. Unlike the figure for
      // QUIC, the sample also covers opening the socket and the TCP connect.
      std::thread server([this] { Connection accepted(accept_server()); });
      auto started = Clock::now();
      Connection client(connect_client());
      samples.push_back(Clock::now() - started);
      server.join();
    }
    figures.handshake = latency(samples);
    figures.cipher = cipher_;
    return figures;
  }

 private:
  // The session is declared after the descriptor and so is destroyed before it, while the socket
  // it was bound to is still open.
  struct Connection {
    UniqueFd fd;
    gt::Session tls;
  };

  Connection accept_server() {
    Connection connection{UniqueFd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC)), {}};
    connection.tls = server_config_->new_session();
    handshake(connection);
    return connection;
  }

  Connection connect_client() {
    Connection connection{UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), {}};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    // Turns off Nagle's algorithm on the client's socket, so that small writes are not held back
    // waiting for an acknowledgement.
    int one = 1;
    ::setsockopt(connection.fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(connection.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("TCP connect failed");
    }
    connection.tls = testing::raw_client(credentials_.get(), {"quenda/1"});
    handshake(connection);
    // The description is allocated by GnuTLS and must be freed with gnutls_free(); null means
    // there is none. cipher_ needs no lock, because connect_client() is called only on the thread
    // that runs run().
    char* name = ::gnutls_session_get_desc(connection.tls.get());
    if (name != nullptr) {
      cipher_ = name;
      ::gnutls_free(name);
    }
    return connection;
  }

  static void handshake(Connection& connection) {
    ::gnutls_transport_set_int(connection.tls.get(), connection.fd.get());
    int result = 0;
    // Non-fatal results such as an interrupted call or a warning alert mean "call again". Only
    // success or a fatal error leaves the loop, and check() then judges the result.
    do {
      result = ::gnutls_handshake(connection.tls.get());
    } while (result < 0 && ::gnutls_error_is_fatal(result) == 0);
    gt::check(result, "TLS handshake");
  }

  // Sends in pieces of at most 16384 bytes, the largest plaintext of a TLS record, so a block of 1
  // MiB takes 64 calls. After a non-fatal error `done` has not moved and the same piece is offered
  // again, as GnuTLS requires.
  static void send_all(Connection& connection, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      auto sent = ::gnutls_record_send(connection.tls.get(), data + done,
                                       std::min<std::size_t>(16384, size - done));
      if (sent < 0 && ::gnutls_error_is_fatal(static_cast<int>(sent))) {
        throw std::runtime_error("TLS send failed");
      }
      if (sent > 0) done += static_cast<std::size_t>(sent);
    }
  }

  // Blocks are made while the clock runs, as the QUIC feeders and pour() do, so both transports
  // carry that cost.
  static void send_blocks(Connection& connection, std::size_t blocks) {
    for (std::size_t i = 0; i < blocks; ++i) {
      auto bytes = block(i);
      send_all(connection, bytes.data(), bytes.size());
    }
  }

  // Flows over one connection travel as frames of [flow: 1 byte][length: 2 bytes] and the
  // bytes, one frame per TLS record, the flows taking turns frame by frame.
  static constexpr std::size_t frame_head = 3;
  // Head and payload together fill one record: 3 + 16381 = 16384. The payload length also fits the
  // two length bytes.
  static constexpr std::size_t frame_bytes = 16384 - frame_head;

  // Takes one frame from each unfinished flow per round. A frame never crosses a block, so a block
  // of 1048576 bytes becomes 64 frames of 16381 and one of 192. The flow's number has a single
  // byte, which gives the format room for flows 0 to 255.
  static void send_flows(Connection& connection, std::size_t count, std::size_t blocks) {
    struct Flow {
      std::size_t index = 0;  // the block being sent
      std::string bytes;
      std::size_t offset = 0;
    };
    std::vector<Flow> flows(count);
    for (auto& flow : flows) flow.bytes = block(0);
    std::vector<char> frame(frame_head + frame_bytes);
    for (std::size_t open = count; open > 0;) {
      // Counted anew in each round: a flow adds one if it still has blocks after its turn, and a
      // round that counts none ends the sending.
      open = 0;
      for (std::size_t f = 0; f < count; ++f) {
        auto& flow = flows[f];
        if (flow.index == blocks) continue;
        std::size_t size = std::min(frame_bytes, flow.bytes.size() - flow.offset);
        frame[0] = static_cast<char>(f);
        // The length goes high byte first: 16381 is 0x3FFD and travels as 0x3F, 0xFD; 192 travels
        // as 0x00, 0xC0.
        frame[1] = static_cast<char>(size >> 8);
        frame[2] = static_cast<char>(size);
        std::memcpy(frame.data() + frame_head, flow.bytes.data() + flow.offset, size);
        send_all(connection, frame.data(), frame_head + size);
        flow.offset += size;
        // The next block is loaded as soon as one is used up, so the following turn never builds
        // an empty frame, which the receiver rejects. After the last block only `index` moves, and
        // the test at the top of the loop skips the flow from then on.
        if (flow.offset == flow.bytes.size() && ++flow.index < blocks) {
          flow.bytes = block(flow.index);
          flow.offset = 0;
        }
        if (flow.index < blocks) ++open;
      }
    }
  }

  // Takes the frames apart with state that outlives each receive, so a head or a payload may be
  // split at any byte. `left` == 0 means a head is being read; otherwise the bytes belong to
  // `flow`. `total` counts payload only, which lets the loop stop exactly at the last byte without
  // waiting for a close.
  static std::vector<bench::Sum> receive_flows(Connection& connection, std::size_t count,
                                        std::size_t blocks) {
    std::vector<bench::Sum> sums(count);
    std::vector<char> buffer(256 * 1024);
    // Unsigned, so that a byte of 128 or more does not turn negative when it becomes a flow number
    // or part of a length.
    std::array<unsigned char, frame_head> head{};
    std::size_t have = 0;  // bytes of the next frame's head read so far
    std::size_t flow = 0;
    std::size_t left = 0;  // bytes of the current frame still to come
    std::uint64_t total = 0;
    while (total < count * blocks * chunk) {
      auto got = ::gnutls_record_recv(connection.tls.get(), buffer.data(), buffer.size());
      if (got < 0 && ::gnutls_error_is_fatal(static_cast<int>(got))) {
        throw std::runtime_error("TLS receive failed");
      }
      if (got == 0) break;
      if (got < 0) continue;
      const char* at = buffer.data();
      std::size_t size = static_cast<std::size_t>(got);
      while (size > 0) {
        if (left == 0) {
          head[have++] = static_cast<unsigned char>(*at++);
          --size;
          if (have == frame_head) {
            have = 0;
            flow = head[0];
            left = std::size_t{head[1]} << 8 | head[2];
            // The flow number indexes `sums`, so it is checked before use. A length of 0 is
            // refused because send_flows() never sends one, so it means the framing has been lost.
            if (flow >= count || left == 0) throw std::runtime_error("TLS frame damaged");
          }
          continue;
        }
        // Takes the smaller of what the frame still needs and what the buffer still holds. If
        // 10000 bytes are there for a frame of 16381, `left` becomes 6381 and the next receive
        // goes on with the same flow.
        std::size_t take = std::min(left, size);
        sums[flow].add(at, take);
        at += take;
        size -= take;
        left -= take;
        total += take;
      }
    }
    return sums;
  }

  static bench::Sum receive_blocks(Connection& connection, std::size_t blocks) {
    std::vector<char> buffer(256 * 1024);
    bench::Sum sum;
    while (sum.bytes < blocks * chunk) {
      auto got = ::gnutls_record_recv(connection.tls.get(), buffer.data(), buffer.size());
      if (got < 0 && ::gnutls_error_is_fatal(static_cast<int>(got))) {
        throw std::runtime_error("TLS receive failed");
      }
      // 0 means that the other side closed the session. The loop ends with a short sum, which
      // transfer() compares with the expected one.
      if (got == 0) break;
      if (got > 0) sum.add(buffer.data(), static_cast<std::size_t>(got));
    }
    return sum;
  }

  // `count` connections, each carrying `blocks` one way; both ends run on threads of their own.
  double transfer(std::size_t count, std::size_t blocks, bool upload) {
    // Both vectors get their full size first: the accepting threads assign into them, and the
    // transfer threads hold references to their elements.
    std::vector<Connection> servers(count);
    std::vector<Connection> clients(count);
    for (std::size_t i = 0; i < count; ++i) {
      // Connections are made one at a time, so the connection accepted is the one just opened, and
      // servers[i] and clients[i] are two ends of it.
      std::thread server([&, i] { servers[i] = accept_server(); });
      clients[i] = connect_client();
      server.join();
    }
    std::vector<bench::Sum> sums(count);
    auto started = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) {
      // The client plays the phone, so an upload is sent by clients[i] and received by servers[i].
      Connection& sender = upload ? clients[i] : servers[i];
      Connection& receiver = upload ? servers[i] : clients[i];
      threads.emplace_back([&sender, blocks] { send_blocks(sender, blocks); });
      threads.emplace_back([&, i] { sums[i] = receive_blocks(receiver, blocks); });
    }
    // All senders and receivers have ended here, so the time covers the slowest connection, and
    // the sums can be read without a lock.
    for (auto& thread : threads) thread.join();
    auto took = Clock::now() - started;
    bench::Sum want = expected(blocks);
    for (const auto& sum : sums) {
      if (sum != want) throw std::runtime_error("TLS transfer damaged");
    }
    return mib_per_second(count * blocks * chunk, took);
  }

  // `count` flows of `blocks` each one way over one connection, sent by one thread and read by
  // another.
  double joined(std::size_t count, std::size_t blocks, bool upload) {
    Connection server;
    std::thread accepting([&] { server = accept_server(); });
    Connection client = connect_client();
    // `server` is filled by the accepting thread, so the join has to come before either end is
    // used.
    accepting.join();
    Connection& sender = upload ? client : server;
    Connection& receiver = upload ? server : client;
    std::vector<bench::Sum> sums;
    auto started = Clock::now();
    std::thread sending([&] { send_flows(sender, count, blocks); });
    // The receiver runs on the calling thread beside the one sender, so the connection has a
    // single thread at each end, however many flows it carries.
    sums = receive_flows(receiver, count, blocks);
    sending.join();
    auto took = Clock::now() - started;
    bench::Sum want = expected(blocks);
    for (const auto& sum : sums) {
      // The byte count is tested for each flow because receive_flows() also returns when the
      // session closes early, with some flows short.
      if (sum.bytes != blocks * chunk || sum != want) {
        throw std::runtime_error("TLS flows damaged");
      }
    }
    return mib_per_second(count * blocks * chunk, took);
  }

  std::shared_ptr<const identity::Identity> identity_ =
      identity::Identity::generate(identity::Role::desktop, std::chrono::system_clock::now());
  std::shared_ptr<const identity::TlsConfig> server_config_;
  std::shared_ptr<testing::phone::PhoneKey> key_;
  gt::Credentials credentials_;
  UniqueFd listen_;
  std::uint16_t port_ = 0;
  std::string cipher_;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // Each option takes a value, so this is tested before the name is looked at: an unknown flag
    // in last place is reported as lacking a value. An option given twice keeps its last value.
    if (i + 1 >= argc) throw std::invalid_argument(flag + " needs a value");
    std::size_t value = bench::positive(flag, argv[++i]);
    if (flag == "--mib") {
      options.mib = value;
    } else if (flag == "--streams") {
      options.streams = value;
    } else if (flag == "--handshakes") {
      options.handshakes = value;
    } else {
      throw std::invalid_argument("unknown option " + flag);
    }
  }
  // Each stream must get at least one block. With --mib 4 and --streams 8 the division would give
  // 0 blocks each, and nothing would be measured.
  if (options.mib < options.streams) throw std::invalid_argument("--mib must be >= --streams");
  return options;
}

}  // namespace

// Exit code 2 stands for bad arguments and 1 for a run that failed or delivered damaged bytes. A
// missed goal is only printed and still ends with 0.
int main(int argc, char** argv) {
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "bench/quic: " << error.what() << "\n";
    return 2;
  }
  try {
    // Each bench is a temporary destroyed at the end of its statement, so the QUIC endpoint is
    // closed and its pool stopped before TCP + TLS is measured.
    Figures quic = QuicBench().run(options);
    Figures tls = TlsBench().run(options);
    // Above 1 means QUIC was faster. A peer figure of 0 gives 0 instead of a division by zero.
    auto ratio = [](double ours, double peer) { return peer > 0 ? ours / peer : 0.0; };
    std::printf("bench/quic: %zu MiB each way, %zu parallel streams, %zu handshakes, loopback\n",
                options.mib, options.streams, options.handshakes);
    std::printf("  QUIC cipher: %s\n  TCP+TLS cipher: %s\n", quic.cipher.c_str(),
                tls.cipher.c_str());
    std::printf("  %-40s %10s %10s %8s\n", "", "QUIC", "TCP+TLS", "ratio");
    auto row = [&](const char* name, double ours, double peer) {
      std::printf("  %-40s %10.1f %10.1f %7.2fx\n", name, ours, peer, ratio(ours, peer));
    };
    row("one stream up, MiB/s", quic.upload, tls.upload);
    row("one stream down, MiB/s", quic.download, tls.download);
    // The QUIC figure is the same in both pairs of parallel rows; only the peer changes, from one
    // shared connection to a connection per stream.
    row("parallel up, one connection, MiB/s", quic.parallel_up, tls.joined_up);
    row("parallel down, one connection, MiB/s", quic.parallel_down, tls.joined_down);
    row("parallel up, a connection each, MiB/s", quic.parallel_up, tls.parallel_up);
    row("parallel down, a connection each, MiB/s", quic.parallel_down, tls.parallel_down);
    std::printf("  %-40s %10.2f %10.2f\n", "handshake median, ms", quic.handshake.median_ms,
                tls.handshake.median_ms);
    std::printf("  %-40s %10.2f %10.2f\n", "handshake p99, ms", quic.handshake.p99_ms,
                tls.handshake.p99_ms);
    // The goal is judged by the weakest of four ratios, the two with a connection per stream left
    // out. The test uses the unrounded value, so 0.398 prints as 0.40x and still counts as missed.
    double worst = std::min({ratio(quic.upload, tls.upload), ratio(quic.download, tls.download),
                             ratio(quic.parallel_up, tls.joined_up),
                             ratio(quic.parallel_down, tls.joined_down)});
    double worst_each = std::min(ratio(quic.parallel_up, tls.parallel_up),
                                 ratio(quic.parallel_down, tls.parallel_down));
    std::printf("  goals: throughput >= 0.40x TCP+TLS over one connection (worst %.2fx: %s), "
                "handshake median < 10 ms (%.2f ms: %s)\n",
                worst, worst >= 0.4 ? "met" : "missed", quic.handshake.median_ms,
                quic.handshake.median_ms < 10 ? "met" : "missed");
    std::printf("  against a connection per stream: worst %.2fx\n", worst_each);
  } catch (const std::exception& error) {
    std::cerr << "bench/quic: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
