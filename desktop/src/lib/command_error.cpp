/*
 * Turns system failures into a code word plus readable text, and serialises the pair for the page.
 * The errno form wraps its number in the system category and shares the mapping.
 */
#include "lib/command_error.h"

#include "lib/utf8.h"

namespace quenda {

nlohmann::ordered_json command_error_json(CommandError error) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["code"] = lossy_utf8(error.code);
  json["message"] = lossy_utf8(error.message);
  return json;
}

CommandError command_error_from_io(std::string_view context, const std::error_code& error) {
  std::string_view code = error_code::io;
  // Comparing with std::errc goes through error conditions, so EACCES and EPERM both match below
  // and give denied.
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
  // Only in these two categories is the value an operating system number, such as 2 for ENOENT.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    message += " (os error " + std::to_string(error.value()) + ")";
  }
  return {std::string(code), std::move(message)};
}

CommandError command_error_from_errno(std::string_view context, int error) {
  return command_error_from_io(context, std::error_code(error, std::system_category()));
}

}  // namespace quenda
