// Reading the arguments of a phone's call by key, strictly: numbers only as integers written
// without fraction or exponent and in their range, texts only as strings, null the same as a
// missing key. A reader that refuses throws ArgumentInvalid naming its key, so the first bad
// argument in reading order is the one the phone hears about.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/ipc.h"

namespace quenda::bridge {

struct ArgumentInvalid {
  std::string name;
};

class RemoteArguments {
 public:
  // Arguments that are not a JSON object are all missing. `args` must outlive the reader.
  explicit RemoteArguments(const nlohmann::json& args) : args_(args) {}

  std::uint16_t u16(std::string_view name) const;
  std::optional<std::uint16_t> optional_u16(std::string_view name) const;
  std::uint32_t u32(std::string_view name) const;
  std::optional<std::uint32_t> optional_u32(std::string_view name) const;
  std::uint64_t u64(std::string_view name) const;
  std::string text(std::string_view name) const;
  std::optional<std::string> optional_text(std::string_view name) const;
  // False when missing.
  bool flag(std::string_view name) const;
  // A channel reference, {"__channel__": n} or [n]: its number.
  std::uint32_t channel(std::string_view name) const;
  // {name, subtitle, color?, pinned, order, revision?} with those kinds and no other key, as the
  // terminals take it; whether its texts and order keep the presentation's rules is theirs to say.
  host::Json presentation(std::string_view name) const;

 private:
  // The value under `name`; null when missing or null.
  const nlohmann::json* find(std::string_view name) const;
  const nlohmann::json& present(std::string_view name) const;

  const nlohmann::json& args_;
};

}  // namespace quenda::bridge
