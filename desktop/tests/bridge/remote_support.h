// What the tests of the phones' remote calls share: a bridge running the real dispatcher over
// its application, and readers of the phone's results and channel output.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_support.h"
#include "commands/bodies.h"
#include "commands/remote_calls.h"

namespace quenda::bridge::testing {

using Json = nlohmann::json;

inline BridgeOptions remote_calls() {
  BridgeOptions options;
  options.dispatcher_of_app = [](const std::shared_ptr<host::AppHandle>& app) {
    return commands::remote_call_dispatcher(app);
  };
  return options;
}

inline std::string dump(const std::optional<Json>& frame) { return frame ? frame->dump() : "(none)"; }

inline std::string channel_prefix(std::uint32_t channel) {
  return {static_cast<char>(channel >> 24), static_cast<char>((channel >> 16) & 0xff),
          static_cast<char>((channel >> 8) & 0xff), static_cast<char>(channel & 0xff)};
}

// The value of call `id`, failing the test when the call failed.
inline Json value_of(Phone& phone, std::uint64_t id) {
  const auto frame = phone.result(id);
  EXPECT_TRUE(frame && (*frame)["ok"] == true) << dump(frame);
  return frame ? frame->value("value", Json()) : Json();
}

// The error text of call `id`.
inline std::string error_of(Phone& phone, std::uint64_t id) {
  const auto frame = phone.result(id);
  if (!frame || (*frame)["ok"] != false) return "(no error) " + dump(frame);
  return (*frame)["error"].get<std::string>();
}

// What a page command's body answered, as the phone would get it.
inline Json body_value(commands::Result<commands::TextError> result) {
  if (!result.ok()) return Json{{"failed", result.error().text}};
  return Json(result.value());
}

inline std::string invalid(std::string_view name) { return "Argumento inválido: " + std::string(name); }

// Reads the phone's messages in order until the bytes that came on `channel` satisfy `done`; the
// bytes, however far they got. Every binary frame read must belong to `channel`.
inline std::string read_channel_until(Phone& phone, std::uint32_t channel, const std::function<bool(const std::string&)>& done) {
  std::string bytes;
  while (!done(bytes)) {
    const auto message = phone.next();
    if (!message) break;
    if (message->kind != PhoneMessage::Kind::binary) continue;
    EXPECT_EQ(message->data.substr(0, 4), channel_prefix(channel));
    bytes += message->data.substr(4);
  }
  return bytes;
}

// Whether `output` holds the echo of "echo hi" and, after it, what the command printed. A prompt
// may come between the two when the line was typed before the shell first asked for one.
inline bool ran_echo_hi(const std::string& output) {
  const std::string typed = "echo hi\r\n";
  const std::size_t echoed = output.find(typed);
  return echoed != std::string::npos && output.find("hi\r\n", echoed + typed.size()) != std::string::npos;
}

inline Json spawn_args(Json on_output) {
  return {{"onOutput", std::move(on_output)}, {"cwd", ""}, {"cols", 80}, {"rows", 24}};
}

inline std::size_t registry_size(Bridge& bridge) {
  auto sessions = bridge.sessions->all();
  if (sessions.size() != 1) return ~std::size_t{0};
  ChannelRegistry& registry = sessions[0]->channel_registry();
  auto held = registry.lock();
  return registry.size();
}

}  // namespace quenda::bridge::testing
