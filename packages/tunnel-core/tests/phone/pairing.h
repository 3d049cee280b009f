// What a phone sends and reads around pairing, written against the wire formats: the JSON
// behind a "QUENDA2." code, the body it posts to /pair and the WebSocket upgrade that carries
// its device token.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "phone/http.h"

namespace quenda::tunnel::testing {

// What a phone reads from a pairing code: the JSON behind "QUENDA2.".
inline nlohmann::json decode_code(std::string_view code) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  code.remove_prefix(std::string_view("QUENDA2.").size());
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : code) {
    bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return nlohmann::json::parse(bytes);
}

// The body a phone posts to /pair for the code it scanned.
inline std::string pair_body(const nlohmann::json& code, const std::string& key_text,
                             const std::string& name = "Phone") {
  nlohmann::ordered_json body{{"v", 2},
                              {"pairId", code["pid"]},
                              {"secret", code["s"]},
                              {"device",
                               {{"name", name},
                                {"model", "Pixel 8"},
                                {"platform", "android"},
                                {"app", "quenda 2.1"},
                                {"publicKey", key_text}}}};
  return body.dump();
}

inline std::string post_pair(const std::string& body) {
  return phone::request_text("POST", "/pair", {{"Content-Type", "application/json"}}, body);
}

// A WebSocket upgrade request for /pty carrying `token` as a protocol entry, from a page of
// `origin`.
inline std::string upgrade_request(const std::string& token,
                                   std::vector<std::pair<std::string, std::string>> extra = {},
                                   std::string_view target = "/pty",
                                   std::string origin = "https://phone.quenda") {
  std::vector<std::pair<std::string, std::string>> headers{
      {"Upgrade", "websocket"},
      {"Connection", "Upgrade"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
      {"Sec-WebSocket-Version", "13"},
      {"Origin", std::move(origin)}};
  if (!token.empty()) headers.emplace_back("Sec-WebSocket-Protocol", token + ", quenda.v1");
  for (auto& header : extra) headers.push_back(std::move(header));
  return phone::request_text("GET", target, headers);
}

}  // namespace quenda::tunnel::testing
