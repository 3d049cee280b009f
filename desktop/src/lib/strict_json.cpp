/*
 * Parses JSON while a callback tracks the keys of the objects still open, so that a repeated key
 * rejects the whole document.
 */
#include "lib/strict_json.h"

#include <set>
#include <string>
#include <vector>

namespace quenda {

using Json = nlohmann::ordered_json;

std::optional<Json> parse_json_without_repeated_keys(std::string_view text) {
  // One set per open object, innermost last: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> open_objects;
  bool repeated = false;
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
          repeated = true;
        }
        break;
      default: break;
    }
    return true;
  };
  // With false as the last argument, malformed text gives a discarded value instead of an
  // exception.
  Json value = Json::parse(text.begin(), text.end(), watch, false);
  if (value.is_discarded() || repeated) return std::nullopt;
  return value;
}

}  // namespace quenda
