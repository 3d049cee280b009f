// Strict decoding of JSON records: every key must be one the record has (matched exactly, then
// without regard to letter case) and every value must have the record's type for it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quenda::tunnel::rpc {

class ArgsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Fields {
 public:
  // Takes an object, or null (a record with every key absent). Throws ArgsError for any other
  // kind of value and for a key not in `known`.
  Fields(const nlohmann::ordered_json& value, std::initializer_list<std::string_view> known);

  // The value of `key`, or nullptr when it is absent. A JSON null counts as present here.
  const nlohmann::ordered_json* raw(std::string_view key) const;

  // Typed reads: absent or null give nullopt; a value of another type throws ArgsError.
  std::optional<std::int64_t> integer(std::string_view key) const;
  std::optional<std::uint64_t> unsigned_integer(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::string> text(std::string_view key) const;

 private:
  const nlohmann::ordered_json* present(std::string_view key) const;
  std::map<std::string, const nlohmann::ordered_json*, std::less<>> values_;
};

// Decodes a record without keys: {} or null; anything else throws ArgsError.
void expect_no_fields(const nlohmann::ordered_json& value);

}  // namespace quenda::tunnel::rpc
