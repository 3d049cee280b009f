// Reading the arguments of a plug-in call. A member of the wrong kind throws BadArgument, which
// App::route answers the call with: the page hears what it sent wrong, and nothing else fails.
#pragma once

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "host/ipc.h"

namespace host::plugins {

struct BadArgument : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

inline const Json& call_args(const Invoke& call) {
  static const Json kEmpty = Json::object();
  const Json* args = std::get_if<Json>(&call.payload);
  return args != nullptr && args->is_object() ? *args : kEmpty;
}

// The member `key` of `record`, or null when it is missing or null.
inline const Json* member(const Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() || it->is_null() ? nullptr : &*it;
}

[[noreturn]] inline void wrong_kind(std::string_view key, std::string_view kind, const Json& value) {
  throw BadArgument("the argument `" + std::string(key) + "` must be " + std::string(kind) + ", not " +
                    value.type_name());
}

// Members of the kinds the plug-ins take; a missing member (or null) reads as `fallback`.
inline std::string text_member(const Json& record, std::string_view key, std::string fallback = {}) {
  const Json* value = member(record, key);
  if (value == nullptr) return fallback;
  if (!value->is_string()) wrong_kind(key, "text", *value);
  return value->get<std::string>();
}

inline bool flag_member(const Json& record, std::string_view key, bool fallback = false) {
  const Json* value = member(record, key);
  if (value == nullptr) return fallback;
  if (!value->is_boolean()) wrong_kind(key, "true or false", *value);
  return value->get<bool>();
}

inline int int_member(const Json& record, std::string_view key, int fallback = 0) {
  const Json* value = member(record, key);
  if (value == nullptr) return fallback;
  if (!value->is_number_integer() || (value->is_number_unsigned() && value->get<std::uint64_t>() > INT_MAX) ||
      (!value->is_number_unsigned() && (value->get<std::int64_t>() < INT_MIN || value->get<std::int64_t>() > INT_MAX))) {
    wrong_kind(key, "a whole number that fits 32 bits", *value);
  }
  return value->get<int>();
}

// An object member; an empty object when it is missing.
inline const Json& record_member(const Json& record, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json* value = member(record, key);
  if (value == nullptr) return kEmpty;
  if (!value->is_object()) wrong_kind(key, "an object", *value);
  return *value;
}

// The text member `key` of the call's arguments; empty when it is missing.
inline std::string text_arg(const Invoke& call, std::string_view key) { return text_member(call_args(call), key); }

}  // namespace host::plugins
