// Terminal output on its way to a phone. The phone names an output channel by a number of its own
// choosing, {"__channel__": n} or [n]; the channel object made for it turns every message the
// terminal side sends into frames on the connection's outgoing queue: a JSON message as one
// {"type":"channel","channel":n,"message":…} text frame, raw bytes as binary frames of the
// number in 4 big-endian bytes and at most 1,048,512 bytes each.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "bridge/session.h"
#include "host/ipc.h"

namespace quenda::bridge {

// The channel number of a channel reference: an object whose only key is "__channel__", or an
// array of one element, holding an integer 0..4294967295 written without fraction or exponent.
// None for anything else.
std::optional<std::uint32_t> parse_channel_ref(const nlohmann::json& value);

// An output channel into `channel` of `session`. A send fails once the session is closed, and
// when the queue refuses one of its frames (full, or a frame over 1 MiB): then the frames of that
// message not yet queued are dropped and the channel number is put on the session's lagging list,
// which the session loop tells the phone about.
host::ChannelRef create_remote_channel(std::shared_ptr<BridgeSession> session, std::uint32_t channel);

}  // namespace quenda::bridge
