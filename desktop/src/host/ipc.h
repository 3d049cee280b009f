// Calls from the page and messages to it: the pieces a command handler sees. Nothing here touches
// GTK or WebKit, so command code and its tests use these types without a window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace host {

// Insertion-ordered, so records reach the page with their members in declaration order.
using Json = nlohmann::ordered_json;

class AppHandle;

// What a page call carries as arguments: normally a JSON object, or raw bytes when the page
// passed a byte buffer instead of an argument record.
using Bytes = std::vector<std::uint8_t>;
using Payload = std::variant<Json, Bytes>;

// Answers one page call, exactly once, from any thread. Copies share the same call; the first
// answer wins and later ones are ignored. When the last copy goes away unanswered the call is
// rejected, so a page never waits forever on a dropped call.
class Responder {
 public:
  // `deliver(ok, value)` is run once: with ok=true and the result, or ok=false and the error value.
  using Deliver = std::function<void(bool ok, Json value)>;

  explicit Responder(Deliver deliver);
  Responder() = default;

  void resolve(Json value) const;
  void reject(Json error) const;
  bool answered() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

// A channel the page created and passed as a call argument. Messages reach the page's
// `onmessage` in the order they were sent. Thread-safe; shared by everything that sends into it.
class Channel {
 public:
  virtual ~Channel() = default;

  // Queue one JSON message (the page receives the parsed value). False when the page side is gone.
  virtual bool send_json(const Json& message) = 0;
  // Queue one byte message (the page receives one Uint8Array). False when the page side is gone.
  virtual bool send_bytes(std::span<const std::uint8_t> bytes) = 0;
  // True once the page side is known to be gone; every later send fails.
  virtual bool closed() const = 0;
  // The page's own number for the channel.
  virtual std::uint32_t id() const = 0;
  // Bytes queued for the page and not yet handed to it; producers of bulk data pace themselves on it.
  virtual std::size_t queued_bytes() const { return 0; }
  // Runs `handler` with each count of bytes the page reports it has consumed of this channel's
  // byte messages, as the report arrives: on a thread of the host, never the window's main loop.
  // A channel whose page cannot report that way never runs it. A later handler replaces this one.
  virtual void on_acknowledged(std::function<void(std::uint64_t bytes)> handler) { (void)handler; }
};
using ChannelRef = std::shared_ptr<Channel>;

// The JSON member that marks a channel object inside call arguments: {"__hostChannel__": id}.
inline constexpr const char* kChannelKey = "__hostChannel__";

// Where a call came from, checked by the host before any handler sees the call.
struct CallOrigin {
  std::string window_label;  // "main"
  std::string url;           // the address of the calling page
};

// One call from the page.
struct Invoke {
  std::string command;
  Payload payload;
  Responder responder;
  std::shared_ptr<AppHandle> app;
  CallOrigin origin;
  // Turns a channel object found in the arguments into the channel of the calling page; null when
  // the value is not a channel object of that page.
  std::function<ChannelRef(const Json& value)> channel;
};

}  // namespace host
