// A control port of the tests' own: a loopback TCP listener whose one connection is served by a
// script on a thread of its own, reading command lines and writing whatever replies the test
// wants, well-formed or not.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quenda::tunnel::tor::testing {

class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}

  // The next line without its CR LF; nullopt once the client has closed.
  std::optional<std::string> line() {
    for (;;) {
      auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::lock_guard lock(mutex_);
        received_.push_back(line);
        return line;
      }
      char chunk[4096];
      ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  void send(const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
      ssize_t wrote = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) return;
      sent += static_cast<std::size_t>(wrote);
    }
  }

  void close() { ::shutdown(fd_, SHUT_RDWR); }

  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  int fd_;
  std::string buffer_;
  std::mutex mutex_;
  std::vector<std::string> received_;
};

class ScriptedTor {
 public:
  explicit ScriptedTor(std::function<void(Peer&)> script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::lock_guard lock(mutex_);
        connection_ = fd;
        peer_.emplace(fd);
      }
      script(*peer_);
    });
  }

  ~ScriptedTor() {
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    if (connection_ >= 0) ::close(connection_);
    ::close(listener_);
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits for the script to end (it ends once the client has closed, when it reads to the end)
  // and returns every line it read.
  std::vector<std::string> finish() {
    if (thread_.joinable()) thread_.join();
    return received();
  }

  // Every line the client sent that the script has read so far.
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return peer_ ? peer_->received() : std::vector<std::string>{};
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  int connection_ = -1;
  std::optional<Peer> peer_;
  std::thread thread_;
};

}  // namespace quenda::tunnel::tor::testing
