// What travels on the direct socket besides admission: stream bytes both ways (with the QUIC
// bit greased as ngtcp2 0.12.1 does, and over a path that loses packets), other datagrams
// during a large transfer, replies from the address a phone wrote to, version negotiation,
// stateless resets, idle and handshake limits, and desktop writes held up by a phone that does
// not read.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <thread>

#include "transport/direct/udp_peer.h"

namespace quenda::tunnel::testing {
namespace {

using phone::Phone;
using phone::PhoneKey;

// Deterministic bytes of a transfer: the position's bytes mixed, so a lost, doubled or moved
// chunk shows.
std::string pattern(std::uint64_t offset, std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t at = offset + i;
    out[i] = static_cast<char>((at * 2654435761u) >> 13 ^ at >> 20);
  }
  return out;
}

// A registered phone with its session and one data stream.
struct Connected {
  std::shared_ptr<PhoneKey> key;
  std::unique_ptr<Phone> phone;
  std::shared_ptr<transport::Session> session;
  std::int64_t id = -1;
  std::shared_ptr<transport::Stream> stream;

  explicit Connected(DirectDesktop& desktop, std::shared_ptr<PhoneKey> known = nullptr)
      : key(known ? known : PhoneKey::ed25519()) {
    if (!known) desktop.pair(*key);
    phone = desktop.connect(key);
    session = desktop.accept();
    if (!session) throw std::runtime_error("no session");
    id = phone->open_stream('D');
    stream = desktop.accept_stream(*session);
    if (!stream) throw std::runtime_error("no stream");
  }
};

// Reads `total` bytes from the desktop's stream and folds them into a checksum.
std::uint64_t consume(DirectDesktop& desktop, transport::Stream& stream, std::uint64_t total) {
  return desktop.run([&stream, total]() -> boost::asio::awaitable<std::uint64_t> {
    std::vector<char> buffer(256 * 1024);
    std::uint64_t sum = 1469598103934665603ull;
    std::uint64_t seen = 0;
    while (seen < total) {
      auto got = co_await stream.async_read_some(boost::asio::buffer(buffer),
                                                 boost::asio::use_awaitable);
      for (std::size_t i = 0; i < got; ++i) {
        sum = (sum ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
      }
      seen += got;
    }
    co_return sum;
  }());
}

std::uint64_t checksum_of_pattern(std::uint64_t total) {
  std::uint64_t sum = 1469598103934665603ull;
  for (std::uint64_t at = 0; at < total; at += 1 << 20) {
    auto part = pattern(at, static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, total - at)));
    for (unsigned char byte : part) sum = (sum ^ byte) * 1099511628211ull;
  }
  return sum;
}

// Queues `total` bytes of the pattern on the phone's stream, a few MiB ahead of the reader.
void feed(Phone& phone, std::int64_t id, std::uint64_t total) {
  for (std::uint64_t at = 0; at < total; at += 1 << 20) {
    if (!phone.wait_send_room(id, 4 << 20, 30s)) throw std::runtime_error("stream stuck");
    phone.send(id, pattern(at, static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, total - at))));
  }
}

// A path between a phone and the desktop that loses every `nth` datagram each way, as a poor
// network does: the phone writes to its port; it passes the datagrams on to the desktop from a
// socket of its own and the answers back.
class LossyPath {
 public:
  LossyPath(std::uint16_t desktop_port, std::uint64_t nth)
      : front_(bound_udp("127.0.0.1")), back_(bound_udp("127.0.0.1")), nth_(nth) {
    sockaddr_storage desktop = phone::loopback(desktop_port);
    if (::connect(back_.get(), reinterpret_cast<const sockaddr*>(&desktop), sizeof(sockaddr_in)) !=
        0) {
      throw std::runtime_error("connect the lossy path to the desktop");
    }
    // Room for whole bursts, so that the path loses what it is told to and little else.
    int room = 4 << 20;
    for (int fd : {front_.get(), back_.get()}) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    relay_ = std::thread([this] { run(); });
  }
  ~LossyPath() {
    stopping_ = true;
    relay_.join();
  }
  std::uint16_t port() const { return port_of(front_.get()); }
  std::uint64_t lost() const { return lost_; }

 private:
  void run() {
    std::string buffer(65536, '\0');
    sockaddr_storage phone{};
    socklen_t phone_size = 0;
    std::uint64_t up = 0;
    std::uint64_t down = 0;
    while (!stopping_) {
      pollfd ready[2] = {{front_.get(), POLLIN, 0}, {back_.get(), POLLIN, 0}};
      if (::poll(ready, 2, 50) <= 0) continue;
      if (ready[0].revents & POLLIN) {
        sockaddr_storage from{};
        socklen_t size = sizeof from;
        ssize_t got = ::recvfrom(front_.get(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &size);
        if (got > 0) {
          phone = from;
          phone_size = size;
          if (++up % nth_ == 0) {
            ++lost_;
          } else {
            [[maybe_unused]] auto sent = ::send(back_.get(), buffer.data(), got, 0);
          }
        }
      }
      if (ready[1].revents & POLLIN) {
        ssize_t got = ::recv(back_.get(), buffer.data(), buffer.size(), 0);
        if (got > 0 && phone_size > 0) {
          if (++down % nth_ == 0) {
            ++lost_;
          } else {
            [[maybe_unused]] auto sent = ::sendto(front_.get(), buffer.data(), got, 0,
                                                  reinterpret_cast<sockaddr*>(&phone), phone_size);
          }
        }
      }
    }
  }

  UniqueFd front_;
  UniqueFd back_;
  std::uint64_t nth_;
  std::atomic<bool> stopping_ = false;
  std::atomic<std::uint64_t> lost_ = 0;
  std::thread relay_;
};

TEST(DirectTraffic, stream_bytes_cross_both_ways_byte_exact_over_greased_packets) {
  DirectDesktop desktop;
  std::atomic<std::uint32_t> strays = 0;
  desktop.endpoint->handle_packets(
      [&](std::span<const std::uint8_t>, const transport::Address&) { ++strays; });
  // ngtcp2 0.12.1 decides once per connection whether to clear the QUIC bit of its short
  // packets: connect until a phone does, so the greased path is the one under test.
  auto key = PhoneKey::ed25519();
  desktop.pair(*key);
  std::unique_ptr<Connected> connected;
  for (int attempt = 0; attempt < 40 && !connected; ++attempt) {
    auto trial = std::make_unique<Connected>(desktop, key);
    trial->phone->send(trial->id, "ping");
    ASSERT_EQ(read_exactly(desktop, *trial->stream, 4), "ping");
    if (trial->phone->greased_sent() > 0) connected = std::move(trial);
  }
  ASSERT_TRUE(connected) << "no phone greased the QUIC bit";
  const std::size_t size = 4 << 20;
  std::thread echo([&] {
    // The desktop echoes what it reads, in pieces, and ends its side after the last one.
    desktop.run([&]() -> boost::asio::awaitable<void> {
      std::vector<char> buffer(100000);
      std::size_t echoed = 0;
      while (echoed < size) {
        auto got = co_await connected->stream->async_read_some(boost::asio::buffer(buffer),
                                                               boost::asio::use_awaitable);
        co_await boost::asio::async_write(*connected->stream,
                                          boost::asio::buffer(buffer.data(), got),
                                          boost::asio::use_awaitable);
        echoed += got;
      }
      connected->stream->shutdown_send();
    }());
  });
  feed(*connected->phone, connected->id, size);
  std::string back = connected->phone->read(connected->id, size, 60s);
  echo.join();
  EXPECT_EQ(back.size(), size);
  EXPECT_TRUE(back == pattern(0, size)) << "echo differs";
  EXPECT_TRUE(connected->phone->wait_stream_end(connected->id).fin);
  EXPECT_EQ(strays, 0u) << "greased packets of the phone reached the packet handler";
}

TEST(DirectTraffic, transfers_both_ways_arrive_whole_over_a_path_that_loses_packets) {
  // Lost packets are found again by the timers of loss detection, also while the desktop writes
  // burst after burst, and lost last packets of a stream (its end among them) by the probe
  // timeout.
  DirectDesktop desktop;
  LossyPath path(desktop.port, 23);
  auto key = PhoneKey::ed25519();
  desktop.pair(*key);
  auto phone = Phone::connect(phone::loopback(path.port()), desktop.phone_options(key));
  ASSERT_TRUE(phone->handshake_completed());
  auto session = desktop.accept();
  ASSERT_TRUE(session);
  std::int64_t id = phone->open_stream('D');
  auto stream = desktop.accept_stream(*session);
  ASSERT_TRUE(stream);
  const std::uint64_t total = 8 << 20;

  std::thread feeder([&] { feed(*phone, id, total); });
  EXPECT_EQ(consume(desktop, *stream, total), checksum_of_pattern(total)) << "upload differs";
  feeder.join();

  std::thread writer([&] {
    write_all(desktop, *stream, pattern(0, total));
    stream->shutdown_send();
  });
  std::string back = phone->read(id, total, 60s);
  writer.join();
  EXPECT_EQ(back.size(), total);
  EXPECT_TRUE(back == pattern(0, total)) << "download differs";
  EXPECT_TRUE(phone->wait_stream_end(id, 30s).fin);
  EXPECT_GT(path.lost(), 2 * total / 1452 / 23 / 2) << "the path lost too little to matter";
}

TEST(DirectTraffic, other_datagrams_during_a_large_transfer_all_reach_the_handler) {
  DirectDesktop desktop;
  UdpPeer stun;
  const std::uint16_t stun_port = stun.port();
  std::atomic<std::uint32_t> handled = 0;
  std::atomic<std::uint32_t> strays = 0;
  std::pair<int, std::size_t> stray;  // the first one's first byte and size
  std::atomic<std::size_t> longest = 0;
  std::atomic<bool> damaged = false;
  // Only the stranger's datagrams are counted: anything else reaching the handler is a QUIC
  // packet of the phone that the demultiplexer failed to recognise.
  desktop.endpoint->handle_packets([&](std::span<const std::uint8_t> bytes,
                                       const transport::Address& from) {
    if (from.port != stun_port) {
      if (strays++ == 0) stray = {bytes.empty() ? 0 : bytes[0], bytes.size()};
      return;
    }
    longest = std::max<std::size_t>(longest, bytes.size());
    if (bytes.size() == 20 && (bytes[0] != 0x01 || bytes[1] != 0x01)) damaged = true;
    ++handled;
  });
  Connected connected(desktop);
  const std::uint64_t total = 64ull << 20;
  const std::uint32_t others = 20000;
  std::thread stranger([&] {
    std::string big(3000, 'z');
    big[0] = 0x01;
    stun.send_to(big, phone::loopback(desktop.port));
    for (std::uint32_t sent = 1; sent <= others; ++sent) {
      // At most a few hundred in flight, so a full socket buffer never drops one.
      while (sent - handled > 256) std::this_thread::sleep_for(1ms);
      std::string packet("\x01\x01\x00\x00", 4);
      packet.append(reinterpret_cast<const char*>(&sent), 4);
      packet.append(12, 's');
      stun.send_to(packet, phone::loopback(desktop.port));
    }
  });
  std::thread feeder([&] { feed(*connected.phone, connected.id, total); });
  std::uint64_t sum = consume(desktop, *connected.stream, total);
  feeder.join();
  stranger.join();
  EXPECT_EQ(sum, checksum_of_pattern(total));
  EXPECT_TRUE(eventually([&] { return handled == others + 1; })) << handled;
  EXPECT_FALSE(damaged);
  EXPECT_EQ(strays, 0u) << "QUIC packets of the phone reached the packet handler, the first "
                        << stray.second << " bytes starting with " << stray.first;
  EXPECT_EQ(longest, 2048u) << "the handler sees at most 2048 bytes of a datagram";
}

TEST(DirectTraffic, desktop_writes_wait_for_a_phone_that_reads_nothing_and_fail_once_it_resets) {
  DirectDesktop desktop;
  Connected connected(desktop);
  const std::size_t piece = 64 << 10;
  std::atomic<std::uint64_t> written = 0;
  boost::system::error_code failure;
  std::thread writer([&] {
    desktop.run([&]() -> boost::asio::awaitable<void> {
      for (;;) {
        std::string bytes = pattern(written, piece);
        auto [error, count] = co_await connected.stream->async_write_some(
            boost::asio::buffer(bytes), boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error) {
          failure = error;
          co_return;
        }
        written += count;
      }
    }());
  });
  // Writes complete ahead of the phone only up to a bound: then one waits.
  auto held = [&] {
    std::uint64_t before = written;
    std::this_thread::sleep_for(300ms);
    return written == before;
  };
  EXPECT_TRUE(eventually(held, 20s)) << "writes never waited for the phone; " << written;
  std::uint64_t ahead = written;
  EXPECT_LT(ahead, 64ull << 20);
  // What completed arrives, whole and in order, and the writer goes on as the phone reads.
  EXPECT_TRUE(connected.phone->read(connected.id, ahead, 30s) == pattern(0, ahead));
  EXPECT_TRUE(eventually([&] { return written > ahead; }));

  connected.phone->reset_stream(connected.id, 77);
  writer.join();
  EXPECT_EQ(failure, direct::application_error(77)) << failure.message();
}

TEST(DirectTraffic, dual_stack_socket_answers_from_the_address_the_phone_wrote_to) {
  DirectDesktop desktop({}, {}, "::");
  // The phone's socket is connected to 127.0.0.2: answers from any other address never reach it.
  auto key = PhoneKey::ed25519();
  desktop.pair(*key);
  sockaddr_storage second = phone::loopback(desktop.port);
  reinterpret_cast<sockaddr_in*>(&second)->sin_addr.s_addr = htonl(0x7f000002);
  auto phone = Phone::connect(second, desktop.phone_options(key));
  ASSERT_TRUE(phone->handshake_completed());
  auto session = desktop.accept();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->local_addr().text(), "127.0.0.2:" + std::to_string(desktop.port))
      << "mapped addresses are reported plain";
  EXPECT_EQ(session->remote_addr().ip.to_string(), "127.0.0.1");

  auto six = desktop.connect(key, true);
  ASSERT_TRUE(six->handshake_completed());
  auto session6 = desktop.accept();
  ASSERT_TRUE(session6);
  EXPECT_EQ(session6->remote_addr().ip.to_string(), "::1");

  // A probe to 127.0.0.3 is answered from 127.0.0.3.
  UdpPeer peer;
  sockaddr_storage third = phone::loopback(desktop.port);
  reinterpret_cast<sockaddr_in*>(&third)->sin_addr.s_addr = htonl(0x7f000003);
  peer.send_to(punch_bytes(1, std::string(16, 'n')), third);
  auto reply = peer.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(&reply->from)->sin_addr.s_addr,
            htonl(0x7f000003));
}

TEST(DirectTraffic, unknown_version_gets_version_negotiation_and_unknown_ids_a_stateless_reset) {
  DirectDesktop desktop;
  UdpPeer stranger;
  std::string initial;
  initial.push_back(static_cast<char>(0xc0));
  initial.append("\x0a\x0a\x0a\x0a", 4);  // a version nobody speaks
  initial.push_back(8);
  initial.append("DDDDDDDD");
  initial.push_back(8);
  initial.append("SSSSSSSS");
  initial.resize(1200, '\0');
  stranger.send_to(initial, phone::loopback(desktop.port));
  auto negotiation = stranger.receive();
  ASSERT_TRUE(negotiation);
  EXPECT_TRUE(static_cast<unsigned char>(negotiation->bytes[0]) & 0x80);
  EXPECT_EQ(negotiation->bytes.substr(1, 4), std::string(4, '\0'));
  EXPECT_EQ(negotiation->bytes.substr(6, 8), "SSSSSSSS");
  EXPECT_EQ(negotiation->bytes.substr(15, 8), "DDDDDDDD");
  EXPECT_NE(negotiation->bytes.find(std::string("\0\0\0\1", 4), 23), std::string::npos);

  std::string stale(60, 'r');
  stale[0] = 0x41;  // a short header with the fixed bit, for an id this endpoint never issued
  stranger.send_to(stale, phone::loopback(desktop.port));
  auto reset = stranger.receive();
  ASSERT_TRUE(reset);
  EXPECT_LT(reset->bytes.size(), stale.size());
  EXPECT_TRUE(static_cast<unsigned char>(reset->bytes[0]) & 0x40);
  stranger.send_to(stale.substr(0, 30), phone::loopback(desktop.port));
  EXPECT_FALSE(stranger.receive(300ms)) << "too short to answer without risking a loop";
}

TEST(DirectTraffic, idle_connection_ends_unless_kept_alive_and_an_unfinished_handshake_ends) {
  direct::EndpointOptions options;
  options.idle_timeout = 1s;
  options.keep_alive = 20s;
  options.handshake_timeout = 1s;
  DirectDesktop desktop(options);
  Connected idle(desktop);
  ASSERT_TRUE(eventually([&] { return idle.session->done(); }));
  auto error = idle.session->err();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(direct::quic_end(direct::QuicEnd::idle_timeout))) << error->what();

  direct::EndpointOptions alive;
  alive.idle_timeout = 2s;
  alive.keep_alive = 200ms;
  DirectDesktop kept(alive);
  Connected quiet(kept);
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(quiet.session->done()) << "keep-alive packets hold an idle connection open";

  auto options_deaf = desktop.phone_options(PhoneKey::ed25519());
  options_deaf.deaf = true;
  auto deaf = Phone::connect(phone::loopback(desktop.port), options_deaf, 100ms);
  ASSERT_TRUE(eventually([&] { return desktop.run(desktop.endpoint->connection_count()) >= 1; }));
  EXPECT_TRUE(eventually([&] { return desktop.run(desktop.endpoint->connection_count()) == 0; }))
      << "a handshake that never finishes is dropped";
}

}  // namespace
}  // namespace quenda::tunnel::testing
