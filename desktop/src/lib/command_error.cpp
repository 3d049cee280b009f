#include "lib/command_error.h"

#include <cstdint>

namespace quenda {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF are not).
std::size_t utf8_sequence_length(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

std::string valid_utf8(std::string text) {
  std::string_view rest = text;
  std::size_t length = 0;
  while (!rest.empty() && (length = utf8_sequence_length(rest)) != 0) rest.remove_prefix(length);
  if (rest.empty()) return text;

  std::string repaired(text.data(), text.size() - rest.size());
  while (!rest.empty()) {
    length = utf8_sequence_length(rest);
    if (length == 0) {
      repaired += "\xEF\xBF\xBD";
      rest.remove_prefix(1);
    } else {
      repaired += rest.substr(0, length);
      rest.remove_prefix(length);
    }
  }
  return repaired;
}

}  // namespace

nlohmann::ordered_json command_error_json(CommandError error) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["code"] = valid_utf8(std::move(error.code));
  json["message"] = valid_utf8(std::move(error.message));
  return json;
}

CommandError command_error_from_io(std::string_view context, const std::error_code& error) {
  std::string_view code = error_code::io;
  if (error == std::errc::no_such_file_or_directory) {
    code = error_code::not_found;
  } else if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    code = error_code::denied;
  } else if (error == std::errc::file_exists) {
    code = error_code::exists;
  }
  std::string message(context);
  message += ": ";
  message += error.message();
  return {std::string(code), std::move(message)};
}

}  // namespace quenda
