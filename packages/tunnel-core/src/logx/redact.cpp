#include "logx/redact.h"

#include <array>

namespace quenda::tunnel {

namespace {

constexpr std::string_view redacted = "[redacted]";

char lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `text` at `at` starts with the lower-case `word`, in any letter case.
bool starts_with_folded(std::string_view text, std::size_t at, std::string_view word) noexcept {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

bool key_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '~' || c == '-';
}

// The same set as the regular-expression class \s: tab, line feed, form feed, carriage return and
// blank.
bool space_char(char c) noexcept {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

struct KeyPrefix {
  std::string_view folded;  // lower case
  bool keep_prefix;         // false: the whole word becomes "[redacted]"
};

// Node, machine, private and authentication key prefixes of the overlay-network library, then
// our device tokens, our first-generation secrets and our pairing codes.
constexpr std::array<KeyPrefix, 7> key_prefixes{{
    {"nodekey:", true},
    {"mkey:", true},
    {"privkey:", true},
    {"tskey-", true},
    {"qdt1.", true},
    {"quenda1.", true},
    {"quenda2.", false},
}};

std::string redact_key_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const KeyPrefix* found = nullptr;
    for (const auto& prefix : key_prefixes) {
      if (starts_with_folded(text, i, prefix.folded)) {
        std::size_t after = i + prefix.folded.size();
        if (after < text.size() && key_char(text[after])) found = &prefix;
        break;
      }
    }
    if (found == nullptr) {
      out += text[i++];
      continue;
    }
    std::size_t end = i + found->folded.size();
    while (end < text.size() && key_char(text[end])) ++end;
    if (found->keep_prefix) out += text.substr(i, found->folded.size());
    out += redacted;
    i = end;
  }
  return out;
}

constexpr std::array<std::string_view, 3> assignment_words{"secret", "token", "key"};

std::string redact_assignments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t word_size = 0;
    for (auto word : assignment_words) {
      if (starts_with_folded(text, i, word)) {
        std::size_t eq = i + word.size();
        if (eq + 1 < text.size() && text[eq] == '=' && text[eq + 1] != '&' &&
            !space_char(text[eq + 1])) {
          word_size = word.size();
        }
        break;
      }
    }
    if (word_size == 0) {
      out += text[i++];
      continue;
    }
    std::size_t end = i + word_size + 1;
    while (end < text.size() && text[end] != '&' && !space_char(text[end])) ++end;
    out += text.substr(i, word_size + 1);
    out += redacted;
    i = end;
  }
  return out;
}

bool secret_name(std::string_view name) {
  for (auto word : assignment_words) {
    for (std::size_t at = 0; at + word.size() <= name.size(); ++at) {
      if (starts_with_folded(name, at, word)) return true;
    }
  }
  return false;
}

}  // namespace

std::string redact_text(std::string_view text) {
  return redact_assignments(redact_key_words(text));
}

nlohmann::json redact_value(std::string_view name, const nlohmann::json& value) {
  if (secret_name(name)) return std::string(redacted);
  if (value.is_string()) return redact_text(value.get_ref<const std::string&>());
  if (value.is_object()) {
    nlohmann::json nested = redact_fields(value);
    return nested.is_null() ? nlohmann::json::object() : nested;
  }
  if (value.is_array()) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& element : value) list.push_back(redact_value("", element));
    return list;
  }
  return value;
}

nlohmann::json redact_fields(const nlohmann::json& fields) {
  if (!fields.is_object() || fields.empty()) return nullptr;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, value] : fields.items()) out[name] = redact_value(name, value);
  return out;
}

}  // namespace quenda::tunnel
