// Driving the real program's stdio session from a test: its arguments, frames, handshake and a
// state folder that an earlier run left with paired phones.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/child.h"
#include "identity/store.h"
#include "pairing/fixtures.h"
#include "pairing/registry.h"
#include "statedir/statedir.h"
#include "support.h"

namespace quenda::tunnel::testing {

inline const std::string hello_request = R"({"id":1,"cmd":"hello","args":{"protocol":1}})"
                                         "\n";

inline std::vector<std::string> serve_args(const std::filesystem::path& state,
                                           pid_t parent = ::getpid()) {
  return {"serve-stdio", "--state-dir", state.native(), "--parent-pid", std::to_string(parent)};
}

inline nlohmann::json next_json(Child& child) {
  auto line = child.line();
  if (!line) return nullptr;
  return nlohmann::json::parse(*line);
}

// Reads lines until the reply with `id`, skipping events.
inline nlohmann::json reply_to(Child& child, std::uint64_t id) {
  for (;;) {
    nlohmann::json frame = next_json(child);
    if (frame.is_null()) return frame;
    if (frame.contains("id") && frame["id"] == id) return frame;
  }
}

// Starts a session and completes the handshake.
inline std::unique_ptr<Child> greeted(const std::filesystem::path& state,
                                      std::vector<std::string> extra = {}) {
  auto args = serve_args(state);
  args.insert(args.end(), extra.begin(), extra.end());
  auto child = std::make_unique<Child>(args);
  nlohmann::json hello = next_json(*child);
  EXPECT_EQ(hello["event"], "hello");
  child->send(hello_request);
  EXPECT_EQ(next_json(*child)["ok"], true);
  return child;
}

// A state folder whose identity and registry already hold paired phones, as an earlier run of the
// program left them.
struct PairedState {
  TempDir dir;
  std::vector<pairing::Paired> phones;

  explicit PairedState(int count) {
    auto opened = identity::open(identity::Role::desktop, dir.path(), "pc");
    auto registry = pairing::Registry::open(
        {opened.identity->id(), "pc", *parse_timestamp(opened.record.created_at)},
        prepare(dir.path().native()));
    for (int i = 0; i < count; ++i) {
      phones.push_back(registry->pair({"Phone " + std::to_string(i), "Pixel 8", "android",
                                       "quenda 2.1", phone_key(), "direct", ""}));
    }
  }
};

inline const std::string start_request =
    R"({"id":2,"cmd":"net.start","args":{"desktopName":"pc","staticDir":"/tmp",)"
    R"("bridgeUrl":"http://127.0.0.1:9","proxySecret":"p","tor":false,"stun":[]}})"
    "\n";

inline std::string request(std::uint64_t id, const std::string& cmd, const nlohmann::json& args) {
  return nlohmann::json({{"id", id}, {"cmd", cmd}, {"args", args}}).dump() + "\n";
}

}  // namespace quenda::tunnel::testing
