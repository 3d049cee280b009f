/*
 * Speaks length-prefixed JSON on one 'C' stream of a Phone. Outgoing messages pass from send()
 * through send_raw() to send_bytes(), and only send() advances the phone's numbering. Incoming
 * bytes gather in pending_ until read_frame() can cut a whole frame off the front; next() parses
 * it and checks its number, and expect() filters what next() returns by type. Because pending_,
 * ended_ and desktop_seq_ outlive a call, bytes read beyond one frame serve the next call.
 */
#include "phone/rendezvous.h"

#include <stdexcept>

namespace quenda::tunnel::testing::phone {

namespace {

std::string framed(const std::string& payload) {
  std::string frame(4, '\0');
  auto length = static_cast<std::uint32_t>(payload.size());
  // The highest byte goes first: a payload of 258 bytes gets the header 0, 0, 1, 2.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(length >> (24 - 8 * i));
  return frame + payload;
}

}  // namespace

std::string body_key(const std::string& type) {
  std::string key;
  bool upper = false;
  for (char c : type) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // The arithmetic relies on a lowercase ASCII letter after the underscore, as 'r' becomes 'R'
    // in "punch_request".
    key.push_back(upper ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return key;
}

Rendezvous::Rendezvous(Phone& phone, std::string key)
    : phone_(phone), key_(std::move(key)), stream_(phone.open_stream('C')) {}

void Rendezvous::hello() { send("hello", {{"proto", 1}, {"role", "phone"}, {"key", key_}}); }

std::uint64_t Rendezvous::send(const std::string& type, Json body) {
  Json message = {{"type", type}, {"seq", ++seq_}};
  if (!body.is_null()) message[body_key(type)] = std::move(body);
  send_raw(message);
  return seq_;
}

void Rendezvous::send_raw(const Json& message) { send_bytes(framed(message.dump())); }

void Rendezvous::send_bytes(const std::string& bytes) { phone_.send(stream_, bytes); }

std::optional<std::string> Rendezvous::read_frame(std::chrono::steady_clock::time_point deadline) {
  auto fill = [&](std::size_t count) {
    while (pending_.size() < count && !ended_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      std::string part = phone_.read_some(stream_, 64 * 1024, left);
      // An empty part means either that time ran out or that the stream ended. The query with no
      // wait tells them apart, and the loop condition or the deadline check then stops the loop.
      if (part.empty()) {
        auto end = phone_.wait_stream_end(stream_, 0ms);
        if (end.fin || end.reset || end.stop) ended_ = true;
        continue;
      }
      pending_ += part;
    }
    return pending_.size() >= count;
  };
  if (!fill(4)) return std::nullopt;
  std::size_t length = 0;
  for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<std::uint8_t>(pending_[i]);
  // Checked before waiting for the payload, so a wrong length fails at once instead of looking
  // like a timeout.
  if (length == 0 || length > 16384) {
    throw std::runtime_error("desktop sent a frame of " + std::to_string(length) + " bytes");
  }
  // The header is still in pending_ when this gives up, so a later call resumes at the same frame.
  if (!fill(4 + length)) return std::nullopt;
  std::string payload = pending_.substr(4, length);
  pending_.erase(0, 4 + length);
  return payload;
}

std::optional<Json> Rendezvous::next(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto payload = read_frame(deadline);
    if (!payload) return std::nullopt;
    // With exceptions off, bad JSON yields a discarded value, which fails the is_object() test
    // below.
    Json message = Json::parse(*payload, nullptr, false);
    if (!message.is_object() || !message.contains("seq") || !message["seq"].is_number_unsigned()) {
      throw std::runtime_error("desktop sent a frame that is not a message: " + *payload);
    }
    auto seq = message["seq"].get<std::uint64_t>();
    if (seq != desktop_seq_ + 1) {
      throw std::runtime_error("desktop frame " + std::to_string(seq) + " after " +
                               std::to_string(desktop_seq_));
    }
    desktop_seq_ = seq;
    // The ping has already been counted in desktop_seq_, and its pong takes a number of the
    // phone's own.
    if (answer_pings && message.value("type", "") == "ping") {
      send("pong", {{"ping", seq}});
      continue;
    }
    return message;
  }
}

std::optional<Json> Rendezvous::expect(const std::string& type, std::chrono::milliseconds limit) {
  // One deadline covers all the messages passed over, so a stream of other types cannot extend the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto message = next(left);
    if (!message) return std::nullopt;
    if ((*message)["type"] == type) return message;
  }
}

bool Rendezvous::wait_end(std::chrono::milliseconds limit) {
  auto end = phone_.wait_stream_end(stream_, limit);
  return end.fin || end.reset || end.stop;
}

}  // namespace quenda::tunnel::testing::phone
