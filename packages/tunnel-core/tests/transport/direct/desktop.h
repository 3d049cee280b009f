// The desktop side of the direct transport tests: the real endpoint on a loopback UDP socket,
// listening with the real device registry and pairing sessions of a temporary state folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>

#include "async/pool.h"
#include "async/within.h"
#include "pairing/fixtures.h"
#include "pairing/registry.h"
#include "pairing/sessions.h"
#include "phone/phone.h"
#include "support.h"
#include "transport/direct/endpoint.h"
#include "transport/direct/listener.h"

namespace quenda::tunnel::testing {

using namespace std::chrono_literals;
namespace direct = transport::direct;

// The pairing sessions as the transport's gate.
class SessionsGate : public transport::PairingGate {
 public:
  explicit SessionsGate(std::shared_ptr<pairing::Sessions> sessions)
      : sessions_(std::move(sessions)) {}
  bool pairing_active() override { return sessions_->pairing_active(); }

 private:
  std::shared_ptr<pairing::Sessions> sessions_;
};

// A bound UDP socket on `host` and `port`, by default any free one.
inline UniqueFd bound_udp(const char* host, std::uint16_t port = 0) {
  bool v6 = std::string_view(host).find(':') != std::string_view::npos;
  UniqueFd socket(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address{};
  socklen_t size = 0;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, host, &in6->sin6_addr);
    int off = 0;  // "::" also takes IPv4
    ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    size = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    ::inet_pton(AF_INET, host, &in->sin_addr);
    size = sizeof *in;
  }
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size) != 0) {
    throw std::runtime_error("bind test UDP socket to " + std::string(host) + " port " + std::to_string(port) +
                             ": " + std::strerror(errno));
  }
  return socket;
}

inline std::uint16_t port_of(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return address.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

struct DirectDesktop {
  TempDir dir;
  async::Pool pool{2};
  std::shared_ptr<const identity::Identity> identity =
      identity::Identity::generate(identity::Role::desktop, std::chrono::system_clock::now());
  std::shared_ptr<pairing::Registry> registry;
  std::shared_ptr<pairing::Sessions> sessions = std::make_shared<pairing::Sessions>();
  std::shared_ptr<direct::Endpoint> endpoint;
  std::shared_ptr<transport::Listener> listener;
  std::uint16_t port = 0;

  explicit DirectDesktop(direct::EndpointOptions endpoint_options = {},
                         direct::ListenOptions listen_options = {},
                         const char* host = "127.0.0.1") {
    registry = pairing::Registry::open({identity->id(), "pc", std::chrono::system_clock::now()},
                                       state_paths(dir.path().native()));
    UniqueFd socket = bound_udp(host);
    port = port_of(socket.get());
    endpoint = direct::Endpoint::create(pool.executor(), std::move(socket), identity,
                                        endpoint_options);
    listener =
        endpoint->listen(registry, std::make_shared<SessionsGate>(sessions), listen_options);
  }
  ~DirectDesktop() {
    async::run_and_wait(pool.executor(), endpoint->close());
    pool.stop();
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return async::run_and_wait(pool.executor(), std::move(task));
  }

  // The next admitted session, or null when none comes within `limit`.
  std::shared_ptr<transport::Session> accept(std::chrono::milliseconds limit = 10s) {
    try {
      return run(async::within(limit, listener->accept()));
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  // The next data stream of `session`, or null when it ends or none comes within `limit`.
  std::shared_ptr<transport::Stream> accept_stream(transport::Session& session,
                                                   std::chrono::milliseconds limit = 10s) {
    try {
      return run(async::within(limit, session.accept_stream()));
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  // Registers the phone's key as a paired device; its id.
  std::string pair(const phone::PhoneKey& key) {
    return registry
        ->pair({"Phone", "Pixel 8", "android", "quenda 2.1", key.key_text, "direct", ""})
        .device.id;
  }

  // Opens a pairing session; its id.
  std::string open_pairing() {
    pairing::Payload payload;
    payload.d = {identity->id(), "pc", identity->public_key_text()};
    payload.o = test_onion();
    return sessions->begin(std::chrono::seconds(600), payload).pair_id;
  }

  phone::Options phone_options(std::shared_ptr<phone::PhoneKey> key) {
    phone::Options options;
    options.key = std::move(key);
    return options;
  }

  std::unique_ptr<phone::Phone> connect(std::shared_ptr<phone::PhoneKey> key, bool v6 = false) {
    return phone::Phone::connect(phone::loopback(port, v6), phone_options(std::move(key)));
  }
};

// Reads exactly `count` bytes of a stream, or throws.
inline std::string read_exactly(DirectDesktop& desktop, transport::Stream& stream,
                                std::size_t count) {
  return desktop.run([&stream, count]() -> boost::asio::awaitable<std::string> {
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
      done += co_await stream.async_read_some(boost::asio::buffer(bytes.data() + done, count - done),
                                              boost::asio::use_awaitable);
    }
    co_return bytes;
  }());
}

// Writes every byte of `bytes` to a stream, or throws.
inline void write_all(DirectDesktop& desktop, transport::Stream& stream, std::string bytes) {
  desktop.run([&stream, bytes = std::move(bytes)]() -> boost::asio::awaitable<void> {
    std::size_t done = 0;
    while (done < bytes.size()) {
      done += co_await stream.async_write_some(
          boost::asio::buffer(bytes.data() + done, bytes.size() - done), boost::asio::use_awaitable);
    }
  }());
}

// The error code a read of the stream ends with (none when it read something).
inline boost::system::error_code read_failure(DirectDesktop& desktop, transport::Stream& stream) {
  return desktop.run([&stream]() -> boost::asio::awaitable<boost::system::error_code> {
    char byte = 0;
    auto [failure, count] = co_await stream.async_read_some(
        boost::asio::buffer(&byte, 1), boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)count;
    co_return failure;
  }());
}

}  // namespace quenda::tunnel::testing
