/*
 * Reads channel references and carries terminal output into a session's outgoing queue. Each send
 * checks that the session is open, builds its frames and passes them to put, which offers them in
 * order and stops at the first refusal. A refusal marks the channel as lagging but leaves the
 * session open.
 */
#include "bridge/remote_channel.h"

#include <limits>
#include <string>
#include <vector>

#include "bridge/frames.h"

namespace quenda::bridge {

namespace {

constexpr const char* kChannelKey = "__channel__";

std::optional<std::uint32_t> channel_number(const nlohmann::json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto number = value.get<std::uint64_t>();
  if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

class RemoteChannel final : public host::Channel {
 public:
  // The shared pointer keeps the session object alive for as long as the terminal side holds the
  // channel, even after the session has closed.
  RemoteChannel(std::shared_ptr<BridgeSession> session, std::uint32_t channel)
      : session_(std::move(session)), channel_(channel) {}

  bool send_json(const host::Json& message) override {
    if (session_->closed()) return false;
    // Invalid UTF-8 in terminal text becomes the replacement character; with the default handler
    // dump would throw.
    return put({channel_frame(channel_, message.dump(-1, ' ', false, host::Json::error_handler_t::replace))});
  }

  bool send_bytes(std::span<const std::uint8_t> bytes) override {
    if (session_->closed()) return false;
    // 2,000,000 bytes become two frames, of 1,048,512 and 951,488 bytes plus the 4-byte number.
    return put(channel_binary_frames(channel_, bytes), true);
  }

  bool closed() const override { return session_->closed(); }
  std::uint32_t id() const override { return channel_; }

 private:
  // Frames queued before a refused one stay queued; the phone learns of the gap from the lag
  // notice and attaches again.
  bool put(std::vector<std::string> frames, bool binary = false) {
    for (std::string& frame : frames) {
      if (session_->offer({binary, std::move(frame)}) != BridgeSession::Offer::queued) {
        session_->mark_lagging(channel_);
        return false;
      }
    }
    return true;
  }

  const std::shared_ptr<BridgeSession> session_;
  const std::uint32_t channel_;
};

}  // namespace

std::optional<std::uint32_t> parse_channel_ref(const nlohmann::json& value) {
  if (value.is_object()) {
    // An extra key makes the reference invalid, even beside a good number.
    if (value.size() != 1) return std::nullopt;
    auto member = value.find(kChannelKey);
    if (member == value.end()) return std::nullopt;
    return channel_number(*member);
  }
  if (value.is_array() && value.size() == 1) return channel_number(value.front());
  return std::nullopt;
}

host::ChannelRef create_remote_channel(std::shared_ptr<BridgeSession> session, std::uint32_t channel) {
  return std::make_shared<RemoteChannel>(std::move(session), channel);
}

}  // namespace quenda::bridge
