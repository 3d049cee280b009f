// Reading the arguments of a plug-in call.
#pragma once

#include <string>

#include "host/ipc.h"

namespace host::plugins {

inline const Json& call_args(const Invoke& call) {
  static const Json kEmpty = Json::object();
  const Json* args = std::get_if<Json>(&call.payload);
  return args != nullptr && args->is_object() ? *args : kEmpty;
}

// The text member `key` of the call's arguments, or empty when missing or not text.
inline std::string text_arg(const Invoke& call, const char* key) {
  const Json& args = call_args(call);
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace host::plugins
