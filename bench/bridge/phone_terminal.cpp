/*
 * Drives a shell on the desktop side with JSON call frames over a WebSocket and reads its output
 * back from binary frames. The constructor spawns the shell and keeps the id that later calls
 * name; the destructor kills it. Answers and output share one connection, so result sets binary
 * frames aside in early_, and next_output empties that queue before it reads the link again, which
 * keeps the bytes in order. Nothing here locks, so a terminal belongs to one thread at a time.
 */
#include "phone_terminal.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include "desktop_side.h"
#include "support/phone.h"

namespace bench::bridge {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quenda::testing::Phone;
using quenda::testing::PhoneMessage;
using Json = nlohmann::json;

class LoopbackLink final : public PhoneLink {
 public:
  explicit LoopbackLink(std::unique_ptr<Phone> phone) : phone_(std::move(phone)) {}

  void send_text(std::string_view text) override { phone_->send_text(text); }

  std::optional<LinkMessage> next(std::chrono::milliseconds patience) override {
    auto message = phone_->next(patience);
    if (!message) return std::nullopt;
    switch (message->kind) {
      case PhoneMessage::Kind::text:
        return LinkMessage{LinkMessage::Kind::text, std::move(message->data)};
      case PhoneMessage::Kind::binary:
        return LinkMessage{LinkMessage::Kind::binary, std::move(message->data)};
      case PhoneMessage::Kind::closed:
        // The code and reason are folded into one text, so code 1000 with "bye" becomes "closed
        // with 1000 bye" in the error next_output throws.
        return LinkMessage{LinkMessage::Kind::ended,
                           "closed with " + std::to_string(message->code) + " " + message->data};
      case PhoneMessage::Kind::ended:
        break;
    }
    return LinkMessage{LinkMessage::Kind::ended, std::move(message->data)};
  }

  void close() override { phone_->close(); }

 private:
  std::unique_ptr<Phone> phone_;
};

}  // namespace

std::unique_ptr<PhoneLink> loopback_phone(std::uint16_t port, Server server) {
  for (int attempt = 0;; ++attempt) {
    try {
      if (server == Server::plain) {
        return std::make_unique<LoopbackLink>(std::make_unique<Phone>(port, quenda::testing::PhoneOptions{"/", {}}));
      }
      auto phone = std::make_unique<Phone>(
          port, quenda::testing::PhoneOptions{"/pty", {{"Authorization", std::string("Bearer ") + kBridgeSecret}}});
      // Inside the try, so a hello that throws std::runtime_error is tried again with a new Phone.
      phone->hello();
      return std::make_unique<LoopbackLink>(std::move(phone));
    } catch (const std::runtime_error&) {
      // Attempts 0 to 400 make 401 tries with 400 sleeps of 25 ms between them, about 10 s of
      // sleeping, before the last error reaches the caller.
      if (attempt == 400) throw;
      std::this_thread::sleep_for(25ms);
    }
  }
}

PhoneTerminal::PhoneTerminal(std::unique_ptr<PhoneLink> link) : link_(std::move(link)) {
  const std::uint64_t spawn =
      send_call("pty_spawn", {{"onOutput", {{"__channel__", kChannel}}}, {"cwd", ""}, {"cols", 120}, {"rows", 40}});
  const auto answer = result(spawn, kPatience);
  if (!answer || (*answer)["ok"] != true) {
    // A constructor that throws never gets its destructor run, so no pty_kill follows here; only
    // the link is released.
    throw std::runtime_error("pty_spawn failed: " + (answer ? answer->dump() : std::string("no answer")));
  }
  id_ = (*answer)["value"]["id"].get<std::uint32_t>();
}

PhoneTerminal::~PhoneTerminal() {
  // Waits up to 5 s for the kill's answer so the link is not closed under it. An exception that
  // left a destructor would end the program.
  try {
    result(send_call("pty_kill", {{"id", id_}}), 5s);
    link_->close();
  } catch (const std::exception&) {
    // The phone goes either way.
  }
}

std::uint64_t PhoneTerminal::send_call(std::string_view cmd, const Json& args) {
  const std::uint64_t id = next_call_++;
  link_->send_text(Json{{"type", "call"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  return id;
}

std::optional<Json> PhoneTerminal::result(std::uint64_t id, std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The deadline is fixed once for the whole call, so a steady flow of output cannot prolong the
    // wait.
    if (left <= 0ms) return std::nullopt;
    auto message = link_->next(left);
    if (!message || message->kind == LinkMessage::Kind::ended) return std::nullopt;
    if (message->kind == LinkMessage::Kind::binary) {
      early_.push_back(std::move(*message));
      continue;
    }
    // With exceptions off, malformed text parses to a discarded value, which is no object and is
    // skipped. A frame without an id falls back to the largest 64-bit number, which no call has,
    // as ids count up from 1.
    Json frame = Json::parse(message->data, nullptr, false);
    if (frame.is_object() && frame.value("type", "") == "result" && frame.value("id", ~0ull) == id) return frame;
  }
}

void PhoneTerminal::type(const std::string& text) { send_call("pty_write", {{"id", id_}, {"data", text}}); }

std::span<const std::uint8_t> PhoneTerminal::next_output() {
  for (;;) {
    if (!early_.empty()) {
      message_ = std::move(early_.front());
      early_.pop_front();
    } else {
      auto message = link_->next(kPatience);
      if (!message) throw std::runtime_error("no output within " + std::to_string(kPatience.count()) + " s");
      message_ = std::move(*message);
    }
    if (message_.kind == LinkMessage::Kind::binary) break;
    if (message_.kind == LinkMessage::Kind::ended) throw std::runtime_error("the connection ended: " + message_.data);
  }
  if (message_.data.size() < 4) return {};
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(message_.data.data()) + 4,
                                            message_.data.size() - 4);
  // Counts output without the 4-byte prefix. Two frames of 20,000 bytes give 20,000, then 40,000,
  // which passes 32,768 and is acknowledged whole.
  pending_ += bytes.size();
  if (pending_ >= kAckAt) {
    send_call("pty_ack", {{"id", id_}, {"channel", kChannel}, {"bytes", pending_}});
    pending_ = 0;
  }
  return bytes;
}

void PhoneTerminal::read_into(StreamScan& scan) {
  while (!scan.wait(0ms)) scan.add(next_output());
}

void PhoneTerminal::hand_to_cat() {
  // The terminal echoes this command too, but with the quotes inside R''EADY, so only printf's own
  // output matches. The terminal turns its newline into \r\n.
  type("stty -icanon; printf 'R''EADY\\n'; exec cat >/dev/null\n");
  std::string seen;
  while (seen.find("READY\r\n") == std::string::npos) {
    const auto bytes = next_output();
    seen.append(bytes.begin(), bytes.end());
  }
}

double PhoneTerminal::echo_ms(char key) {
  const auto sent = Clock::now();
  type(std::string(1, key));
  for (bool echoed = false; !echoed;) {
    const auto bytes = next_output();
    // The first byte equal to the key ends the wait, so earlier output that holds it must have
    // been read before.
    echoed = std::find(bytes.begin(), bytes.end(), static_cast<std::uint8_t>(key)) != bytes.end();
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
}

Latencies percentiles(std::vector<double> samples) {
  Latencies out;
  if (samples.empty()) return out;
  std::sort(samples.begin(), samples.end());
  out.p50_ms = samples[samples.size() / 2];
  // With 200 sorted samples p50 is index 100 and p99 index 198; a single sample serves as both.
  out.p99_ms = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  return out;
}

}  // namespace bench::bridge
