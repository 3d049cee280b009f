// The output reader of one tunnel child: cuts its standard output into lines, hands replies to the
// requests waiting for them and the first hello to the start waiting for it, feeds the paired
// devices and the keep-awake thread from events and passes the events on to the page. The output
// ends at end of file or at the first line that breaks the protocol, and the child then goes.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "tunnel/frames.h"
#include "tunnel/supervisor.h"

namespace quenda::tunnel {

namespace {

using Json = host::Json;

// Lines of at most kMaxLineBytes, their line feed included, read through an 8 KiB buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed and one carriage return before it; none at end of file,
  // on a read error, for a line that is too long, unterminated or empty.
  std::optional<std::string> next() {
    std::string line;
    for (;;) {
      if (start_ == end_ && !fill()) return std::nullopt;
      const char* from = buffer_ + start_;
      const void* feed = std::memchr(from, '\n', end_ - start_);
      const std::size_t take =
          feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - from) + 1 : end_ - start_;
      if (line.size() + take > kMaxLineBytes) return std::nullopt;
      line.append(from, take);
      start_ += take;
      if (feed != nullptr) break;
    }
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
  }

 private:
  bool fill() {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      start_ = 0;
      end_ = static_cast<std::size_t>(got);
      return true;
    }
  }

  int fd_;
  char buffer_[8192];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

const std::string* string_member(const Json& data, std::string_view name) {
  if (!data.is_object()) return nullptr;
  const auto found = data.find(name);
  return found != data.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

bool has_member(const Json& data, std::string_view name) { return data.is_object() && data.contains(name); }

}  // namespace

void TunnelSupervisor::read_output(std::weak_ptr<TunnelSupervisor> weak, HelloSlot::Sender hello,
                                   std::shared_ptr<ChildHandle> child, std::uint64_t generation, Fd output) {
  {
    LineReader lines(output.get());
    while (std::optional<std::string> line = lines.next()) {
      const std::shared_ptr<TunnelSupervisor> self = weak.lock();
      if (!self || !self->route_line(*line, hello)) break;
    }
  }
  const std::shared_ptr<TunnelSupervisor> self = weak.lock();
  bool was_ready = false;
  if (self) {
    std::lock_guard lock(self->connection_mutex_);
    was_ready = self->connection_ && self->connection_->generation == generation && self->connection_->ready->load();
  }
  // Whatever happened before: this also reaps a child that already ended.
  kill_child(*child);
  if (self) self->output_ended(generation, was_ready);
  // A start still waiting for this child's hello now fails its handshake.
  hello.close();
}

void TunnelSupervisor::output_ended(std::uint64_t generation, bool was_ready) {
  {
    std::lock_guard lock(connection_mutex_);
    // Another start replaced this child, its handshake failed, or the exit took it: not ours.
    if (!connection_ || connection_->generation != generation) return;
    connection_.reset();
  }
  send_keep_awake(bridge::keep_awake::ForgetAll{});
  fail_pending_requests({"tunnel_disconnected", "O núcleo do túnel foi desconectado.", true});
  if (was_ready && !stopping_.load()) {
    emit_tunnel_state(setup_.emit, "restarting");
    schedule_restart();
  }
}

bool TunnelSupervisor::route_line(std::string_view line, HelloSlot::Sender& hello) {
  std::optional<Frame> frame = read_frame(line);
  if (!frame) return false;
  if (auto* reply = std::get_if<ReplyFrame>(&*frame)) {
    std::lock_guard lock(pending_mutex_);
    // No entry: the request gave up waiting, or was never made.
    if (auto waiting = pending_.find(reply->id); waiting != pending_.end()) {
      waiting->second.send(std::move(reply->outcome));
      pending_.erase(waiting);
    }
    return true;
  }
  auto& event = std::get<EventFrame>(*frame);
  if (event.event == "hello") {
    // Only the first one, and only to a start still waiting; never to the page.
    if (hello) hello.send(std::move(event.data));
    return true;
  }
  route_event(tunnel_event_channel(event.event), event.event, std::move(event.data), event.ts);
  return true;
}

void TunnelSupervisor::route_event(std::string_view channel, const std::string& name, Json data,
                                   const std::string& ts) {
  bridge::TunnelHooks* hooks = setup_.hooks.get();
  const std::string* device_id = string_member(data, "deviceId");
  if (name == "net.state") {
    if (hooks != nullptr && has_member(data, "desktop")) hooks->set_desktop(data["desktop"]);
  } else if (name == "pair.completed") {
    if (hooks != nullptr && has_member(data, "device")) hooks->upsert_device(data["device"]);
  } else if (name == "session.opened") {
    if (device_id != nullptr && !device_id->empty()) send_keep_awake(bridge::keep_awake::SessionOpened{*device_id});
  } else if (name == "session.closed") {
    if (device_id != nullptr && !device_id->empty()) send_keep_awake(bridge::keep_awake::SessionClosed{*device_id});
  } else if (name == "devices.changed" && device_id != nullptr) {
    const auto revoked = data.find("revoked");
    if (revoked != data.end() && revoked->is_boolean() && revoked->get<bool>()) {
      if (hooks != nullptr) hooks->revoke_device(*device_id);
      if (!device_id->empty()) send_keep_awake(bridge::keep_awake::DeviceRevoked{*device_id});
    } else if (const std::string* new_name = string_member(data, "name")) {
      if (hooks != nullptr) hooks->rename_device(*device_id, *new_name);
    }
  }
  if (!setup_.emit) return;
  Json payload = Json::object();
  payload["event"] = name;
  payload["data"] = std::move(data);
  payload["ts"] = ts;
  setup_.emit(channel, payload);
}

}  // namespace quenda::tunnel
