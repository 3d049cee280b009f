// JSON read from files other programs write, where a key given twice must not pass unseen.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quenda {

// The JSON document, or none when it is not JSON or one of its objects repeats a key (a repeated
// key would let one writer hide a value behind another).
std::optional<nlohmann::ordered_json> parse_json_without_repeated_keys(std::string_view text);

}  // namespace quenda
