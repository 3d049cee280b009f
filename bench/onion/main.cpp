// bench/onion: bytes through an onion session (TLS 1.3 over loopback TCP into the desktop's
// onion listener, its stream read and written by tasks on the network's threads) beside a bare
// GnuTLS TCP + TLS connection between threads in the same run, with the same client on the
// phone's side and the same socket options on the desktop's. Prints the cipher both paths
// negotiated, MiB/s each way with the ratios (goal >= 0.9x) and the processor time per GiB,
// then the time from spawning Debian's real tor to its "bootstrapping" state, offline in a
// network namespace of its own (goal < 5 s).
//
//   onion [--mib N] [--rounds N]
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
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
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include "../common/options.h"
#include "../common/stream_sum.h"
#include "async/pool.h"
#include "async/within.h"
#include "identity/tls.h"
#include "logx/fd.h"
#include "pairing/registry.h"
#include "phone/phone.h"
#include "support.h"
#include "tor/supervisor.h"
#include "transport/onion/listener.h"

namespace {

using namespace quenda::tunnel;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace gt = identity::gnutls;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t chunk = 1 << 20;

struct Options {
  std::size_t mib = 256;
  std::size_t rounds = 3;
};

// Deterministic bytes, and a checksum over what arrives, so damage shows. The senders cycle
// through blocks made before any clock runs, so the figures are the transfer's alone.
constexpr std::size_t distinct_blocks = 16;

const std::string& block(std::uint64_t index) {
  static const std::vector<std::string> made = [] {
    std::vector<std::string> blocks;
    for (std::uint64_t at = 0; at < distinct_blocks; ++at) {
      std::string bytes(chunk, '\0');
      for (std::size_t i = 0; i < chunk; i += 8) {
        std::uint64_t word = (at * chunk + i) * 0x9e3779b97f4a7c15ull;
        std::memcpy(bytes.data() + i, &word, 8);
      }
      blocks.push_back(std::move(bytes));
    }
    return blocks;
  }();
  return made[index % distinct_blocks];
}

using bench::Sum;

Sum expected(std::size_t blocks) {
  Sum sum;
  for (std::size_t i = 0; i < blocks; ++i) {
    const auto& bytes = block(i);
    sum.add(bytes.data(), bytes.size());
  }
  return sum;
}

// The record protection both paths negotiated, so the comparison is known to be like with like.
std::string cipher_of(gnutls_session_t session) {
  const char* name = ::gnutls_cipher_get_name(::gnutls_cipher_get(session));
  return name != nullptr ? name : "unknown";
}

// One direction of one path: its speed, and the processor time the whole process spent per
// GiB, which a busy machine disturbs far less than the speed. The phone's side costs the same
// on both paths, so the difference is the desktop's.
struct Rate {
  double mib_per_second = 0;
  double cpu_per_gib = 0;  // seconds
};

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class Stopwatch {
 public:
  Rate stop(std::uint64_t bytes) const {
    double seconds = std::chrono::duration<double>(Clock::now() - wall_).count();
    double gib = static_cast<double>(bytes) / (1 << 30);
    return {static_cast<double>(bytes) / (1 << 20) / seconds, (process_cpu_seconds() - cpu_) / gib};
  }

 private:
  Clock::time_point wall_ = Clock::now();
  double cpu_ = process_cpu_seconds();
};

// The phone's side of both paths: GnuTLS over a blocking TCP socket.
struct Client {
  UniqueFd fd;
  gt::Credentials credentials;
  gt::Session tls;

  Client(std::uint16_t port, const testing::phone::PhoneKey& key) {
    fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("TCP connect failed");
    }
    credentials = testing::client_credentials({&key.certificate});
    tls = testing::raw_client(credentials.get(), {"quenda/1"});
    handshake(tls.get(), fd.get());
  }

  static void handshake(gnutls_session_t session, int fd) {
    ::gnutls_transport_set_int(session, fd);
    int result = 0;
    do {
      result = ::gnutls_handshake(session);
    } while (result < 0 && ::gnutls_error_is_fatal(result) == 0);
    gt::check(result, "TLS handshake");
  }
};

void send_blocks(gnutls_session_t session, std::size_t blocks) {
  for (std::size_t i = 0; i < blocks; ++i) {
    const auto& bytes = block(i);
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto sent = ::gnutls_record_send(session, bytes.data() + done,
                                       std::min<std::size_t>(16384, bytes.size() - done));
      if (sent < 0 && ::gnutls_error_is_fatal(static_cast<int>(sent))) {
        throw std::runtime_error("TLS send failed");
      }
      if (sent > 0) done += static_cast<std::size_t>(sent);
    }
  }
}

Sum receive_blocks(gnutls_session_t session, std::size_t blocks) {
  std::vector<char> buffer(256 * 1024);
  Sum sum;
  while (sum.bytes < blocks * chunk) {
    auto got = ::gnutls_record_recv(session, buffer.data(), buffer.size());
    if (got < 0 && ::gnutls_error_is_fatal(static_cast<int>(got))) {
      throw std::runtime_error("TLS receive failed");
    }
    if (got == 0) break;
    if (got > 0) sum.add(buffer.data(), static_cast<std::size_t>(got));
  }
  return sum;
}

asio::awaitable<Sum> drain(std::shared_ptr<transport::Stream> stream, std::uint64_t total) {
  std::vector<char> buffer(256 * 1024);
  Sum sum;
  while (sum.bytes < total) {
    auto got = co_await stream->async_read_some(asio::buffer(buffer), asio::use_awaitable);
    sum.add(buffer.data(), got);
  }
  co_return sum;
}

asio::awaitable<void> pour(std::shared_ptr<transport::Stream> stream, std::size_t blocks) {
  for (std::size_t i = 0; i < blocks; ++i) {
    const auto& bytes = block(i);
    co_await asio::async_write(*stream, asio::buffer(bytes), asio::use_awaitable);
  }
}

struct Figures {
  Rate upload;    // phone to desktop
  Rate download;  // desktop to phone
  std::string cipher;
};

// The onion listener on a loopback TCP listener, as Tor forwards to it.
class OnionPath {
 public:
  OnionPath() {
    registry_ = pairing::Registry::open({identity_->id(), "pc", std::chrono::system_clock::now()},
                                        state_paths(dir_.path().native()));
    key_ = testing::phone::PhoneKey::ed25519();
    registry_->pair({"Phone", "Pixel 8", "android", "quenda 2.1", key_->key_text, "tor", ""});
    raw_ = std::make_shared<tcp::acceptor>(pool_.executor(),
                                           tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = raw_->local_endpoint().port();
    listener_ = transport::onion::OnionListener::listen(raw_, identity_, registry_, nullptr);
  }
  ~OnionPath() {
    async::run_and_wait(pool_.executor(), listener_->close());
    pool_.stop();
  }

  Figures run(std::size_t blocks, const Sum& sent) {
    Figures figures;
    figures.upload = transfer(blocks, sent, true, figures.cipher);
    figures.download = transfer(blocks, sent, false, figures.cipher);
    return figures;
  }

 private:
  Rate transfer(std::size_t blocks, const Sum& sent, bool upload, std::string& cipher) {
    Client client(port_, *key_);
    cipher = cipher_of(client.tls.get());
    // On a strand: the time limit's awaitable `||` races across the pool's threads.
    auto session = async::run_and_wait(asio::make_strand(pool_.executor()),
                                       async::within(10s, listener_->accept()));
    auto stream = async::run_and_wait(pool_.executor(), session->accept_stream());
    Stopwatch clock;
    Sum received;
    if (upload) {
      auto desktop = asio::co_spawn(pool_.executor(), drain(stream, blocks * chunk),
                                    asio::use_future);
      send_blocks(client.tls.get(), blocks);
      received = desktop.get();
    } else {
      auto desktop = asio::co_spawn(pool_.executor(), pour(stream, blocks), asio::use_future);
      received = receive_blocks(client.tls.get(), blocks);
      desktop.get();
    }
    Rate rate = clock.stop(blocks * chunk);
    session->close();
    if (!(received == sent)) {
      throw std::runtime_error(upload ? "onion upload damaged" : "onion download damaged");
    }
    return rate;
  }

  testing::TempDir dir_;
  async::Pool pool_{2};
  std::shared_ptr<const identity::Identity> identity_ =
      identity::Identity::generate(identity::Role::desktop, std::chrono::system_clock::now());
  std::shared_ptr<pairing::Registry> registry_;
  std::shared_ptr<testing::phone::PhoneKey> key_;
  std::shared_ptr<tcp::acceptor> raw_;
  std::shared_ptr<transport::onion::OnionListener> listener_;
  std::uint16_t port_ = 0;
};

// The peer: the desktop's TLS configuration on a thread of its own with a blocking socket.
class BarePath {
 public:
  BarePath() {
    config_ = identity::TlsConfig::server(identity_);
    key_ = testing::phone::PhoneKey::ed25519();
    listen_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_.get(), 8);
    socklen_t size = sizeof address;
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }

  Figures run(std::size_t blocks, const Sum& sent) {
    Figures figures;
    figures.upload = transfer(blocks, sent, true, figures.cipher);
    figures.download = transfer(blocks, sent, false, figures.cipher);
    return figures;
  }

 private:
  Rate transfer(std::size_t blocks, const Sum& sent, bool upload, std::string& cipher) {
    UniqueFd accepted;
    gt::Session server = config_->new_session();
    std::thread handshaking([&] {
      accepted = UniqueFd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // The socket options of the onion listener's connections.
      int one = 1;
      ::setsockopt(accepted.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Client::handshake(server.get(), accepted.get());
    });
    Client client(port_, *key_);
    handshaking.join();
    cipher = cipher_of(client.tls.get());
    Stopwatch clock;
    gnutls_session_t sender = upload ? client.tls.get() : server.get();
    gnutls_session_t receiver = upload ? server.get() : client.tls.get();
    std::thread sending([&] { send_blocks(sender, blocks); });
    Sum sum = receive_blocks(receiver, blocks);
    sending.join();
    Rate rate = clock.stop(blocks * chunk);
    if (!(sum == sent)) throw std::runtime_error("TLS transfer damaged");
    return rate;
  }

  std::shared_ptr<const identity::Identity> identity_ =
      identity::Identity::generate(identity::Role::desktop, std::chrono::system_clock::now());
  std::shared_ptr<const identity::TlsConfig> config_;
  std::shared_ptr<testing::phone::PhoneKey> key_;
  UniqueFd listen_;
  std::uint16_t port_ = 0;
};

// Moves this process into a network namespace with only lo up; why not, or "".
std::string go_offline() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) ::close(fd);
  return up ? "" : "cannot bring lo up";
}

// Seconds from spawning tor to "bootstrapping", or why it could not be measured.
std::string tor_start_time() {
  std::string tor;
  for (const char* path : {"/usr/sbin/tor", "/usr/bin/tor"}) {
    if (::access(path, X_OK) == 0) tor = path;
  }
  if (tor.empty()) return "not measured: tor is not installed";
  if (auto why = go_offline(); !why.empty()) return "not measured: " + why;
  testing::TempDir dir;
  async::Pool pool(2);
  std::promise<void> bootstrapping;
  std::atomic<bool> reported = false;
  tor::SupervisorConfig config;
  config.executable = tor;
  config.dir = dir.path() / "tor";
  config.output = [](std::string_view) {};
  config.on_state = [&](const tor::State& state) {
    if (state.phase == "bootstrapping" && !reported.exchange(true)) bootstrapping.set_value();
  };
  auto started = Clock::now();
  auto supervisor = tor::Supervisor::start(pool.executor(), config);
  bool reached = bootstrapping.get_future().wait_for(60s) == std::future_status::ready;
  auto took = std::chrono::duration<double>(Clock::now() - started).count();
  async::run_and_wait(pool.executor(), supervisor->close());
  pool.stop();
  if (!reached) return "not reached within 60 s";
  char text[96];
  std::snprintf(text, sizeof text, "%.2f s (goal < 5 s: %s)", took, took < 5 ? "met" : "missed");
  return text;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument(flag + " needs a value");
    std::size_t value = bench::positive(flag, argv[++i]);
    if (flag == "--mib") {
      options.mib = value;
    } else if (flag == "--rounds") {
      options.rounds = value;
    } else {
      throw std::invalid_argument("unknown option " + flag);
    }
  }
  return options;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "bench/onion: " << error.what() << "\n";
    return 2;
  }
  try {
    std::printf("bench/onion: %zu MiB each way, %zu rounds, loopback\n", options.mib,
                options.rounds);
    // What the receivers must have seen, worked out before any clock runs.
    Sum sent = expected(options.mib);
    // Rounds alternate the two paths, so a busy moment of the machine falls on both; the
    // figures are the medians of the rounds' own ratios.
    std::vector<double> up_ratios;
    std::vector<double> down_ratios;
    for (std::size_t round = 0; round < options.rounds; ++round) {
      Figures onion = OnionPath().run(options.mib, sent);
      Figures bare = BarePath().run(options.mib, sent);
      if (onion.cipher != bare.cipher) {
        throw std::runtime_error("the paths negotiated different ciphers: " + onion.cipher +
                                 " and " + bare.cipher);
      }
      if (round == 0) {
        std::printf("  cipher %s, 16 KiB records from the phone's side\n", onion.cipher.c_str());
        std::printf("  CPU: seconds of the whole process per GiB moved\n");
        std::printf("  %-12s %11s %11s %7s %11s %11s\n", "", "onion MiB/s", "TCP MiB/s", "ratio",
                    "onion CPU", "TCP CPU");
      }
      auto line = [round](const char* way, const Rate& onion, const Rate& bare) {
        std::printf("  round %zu %-4s %11.1f %11.1f %6.2fx %11.2f %11.2f\n", round + 1, way,
                    onion.mib_per_second, bare.mib_per_second,
                    onion.mib_per_second / bare.mib_per_second, onion.cpu_per_gib,
                    bare.cpu_per_gib);
        return onion.mib_per_second / bare.mib_per_second;
      };
      up_ratios.push_back(line("up", onion.upload, bare.upload));
      down_ratios.push_back(line("down", onion.download, bare.download));
    }
    double worst = std::min(median(up_ratios), median(down_ratios));
    std::printf("  median ratio up %.2fx, down %.2fx; goal >= 0.90x: %s\n", median(up_ratios),
                median(down_ratios), worst >= 0.9 ? "met" : "missed");
    std::printf("  real tor, spawn to bootstrapping offline: %s\n", tor_start_time().c_str());
  } catch (const std::exception& error) {
    std::cerr << "bench/onion: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
