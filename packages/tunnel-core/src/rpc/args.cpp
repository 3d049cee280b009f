#include "rpc/args.h"

namespace quenda::tunnel::rpc {

namespace {

bool same_folded(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The kind of a value, never the value: what the desktop sent may be a secret, and these texts
// are logged.
std::string kind_of(const nlohmann::ordered_json& value) { return value.type_name(); }

// A key as failure texts show it: the first 64 bytes of a longer one, so that a line of 256 KiB
// cannot make a log entry of the same size.
std::string shown_key(const std::string& key) {
  constexpr std::size_t shown = 64;
  return key.size() <= shown ? key : key.substr(0, shown) + "...";
}

}  // namespace

Fields::Fields(const nlohmann::ordered_json& value, std::initializer_list<std::string_view> known) {
  if (value.is_null()) return;
  if (!value.is_object()) throw ArgsError("cannot decode " + kind_of(value) + " into a record");
  for (const auto& [key, element] : value.items()) {
    std::string_view match;
    for (auto name : known) {
      if (name == key) {
        match = name;
        break;
      }
    }
    if (match.empty()) {
      for (auto name : known) {
        if (same_folded(name, key)) {
          match = name;
          break;
        }
      }
    }
    if (match.empty()) throw ArgsError("unknown field \"" + shown_key(key) + "\"");
    // A later key (in document order) replaces an earlier one that matched the same field.
    values_[std::string(match)] = &element;
  }
}

const nlohmann::ordered_json* Fields::raw(std::string_view key) const {
  auto found = values_.find(key);
  return found == values_.end() ? nullptr : found->second;
}

const nlohmann::ordered_json* Fields::present(std::string_view key) const {
  const auto* value = raw(key);
  return (value == nullptr || value->is_null()) ? nullptr : value;
}

std::optional<std::int64_t> Fields::integer(std::string_view key) const {
  const auto* value = present(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer()) {
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX) {
      throw ArgsError("field \"" + std::string(key) + "\" is out of range");
    }
    return value->get<std::int64_t>();
  }
  throw ArgsError("cannot decode " + kind_of(*value) + " into integer field \"" + std::string(key) +
                  "\"");
}

std::optional<std::uint64_t> Fields::unsigned_integer(std::string_view key) const {
  const auto* value = present(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  throw ArgsError("cannot decode " + kind_of(*value) + " into unsigned integer field \"" +
                  std::string(key) + "\"");
}

std::optional<bool> Fields::boolean(std::string_view key) const {
  const auto* value = present(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  throw ArgsError("cannot decode " + kind_of(*value) + " into boolean field \"" + std::string(key) +
                  "\"");
}

std::optional<std::string> Fields::text(std::string_view key) const {
  const auto* value = present(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  throw ArgsError("cannot decode " + kind_of(*value) + " into text field \"" + std::string(key) +
                  "\"");
}

void expect_no_fields(const nlohmann::ordered_json& value) { Fields(value, {}); }

}  // namespace quenda::tunnel::rpc
