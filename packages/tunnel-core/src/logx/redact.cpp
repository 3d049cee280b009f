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

// The quote that opens a quoted text at `at`: `"`, `'` or an escaped `\"` (JSON inside a JSON
// text); empty when none starts there.
std::string_view quote_at(std::string_view text, std::size_t at) noexcept {
  if (text[at] == '"' || text[at] == '\'') return text.substr(at, 1);
  if (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == '"') return text.substr(at, 2);
  return {};
}

// Where the quoted text whose opening quote ends at `at` closes: the offset of its closing quote,
// or npos when the text ends first (the value was cut off, as in a parser's "last read: '...").
std::size_t closing_quote(std::string_view text, std::size_t at, std::string_view quote) noexcept {
  while (at < text.size()) {
    if (text.substr(at, quote.size()) == quote) return at;
    // Inside a plain quoted text a backslash escapes the next character.
    if (quote.size() == 1 && text[at] == '\\') ++at;
    ++at;
  }
  return std::string_view::npos;
}

bool blank_char(char c) noexcept { return c == ' ' || c == '\t'; }

// Values of keys named like secrets in JSON-like text: `"proxySecret":"abc"` becomes
// `"proxySecret":"[redacted]"`, and so do the forms with single or escaped quotes, a value that
// is cut off at the end of the text, and a scalar without quotes (up to a comma, a closing
// bracket or white space).
std::string redact_quoted_values(std::string_view text) {
  constexpr std::size_t longest_name = 64;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::string_view quote = quote_at(text, i);
    if (quote.empty()) {
      out += text[i++];
      continue;
    }
    std::size_t name_start = i + quote.size();
    std::size_t name_end = name_start;
    while (name_end < text.size() && name_end - name_start <= longest_name &&
           key_char(text[name_end])) {
      ++name_end;
    }
    bool named = name_end > name_start && name_end - name_start <= longest_name &&
                 text.substr(name_end, quote.size()) == quote &&
                 secret_name(text.substr(name_start, name_end - name_start));
    std::size_t colon = name_end + quote.size();
    while (named && colon < text.size() && blank_char(text[colon])) ++colon;
    if (!named || colon >= text.size() || text[colon] != ':') {
      out += text.substr(i, name_start - i);
      i = name_start;
      continue;
    }
    std::size_t value = colon + 1;
    while (value < text.size() && blank_char(text[value])) ++value;
    out += text.substr(i, value - i);
    if (value >= text.size()) {
      i = value;
      continue;
    }
    std::string_view value_quote = quote_at(text, value);
    if (!value_quote.empty()) {
      std::size_t close = closing_quote(text, value + value_quote.size(), value_quote);
      out += value_quote;
      out += redacted;
      if (close == std::string_view::npos) return out;
      out += value_quote;
      i = close + value_quote.size();
      continue;
    }
    // A list or an object is left to the scan, which redacts what it names like a secret; this
    // also leaves an earlier "[redacted]" as it is.
    if (text[value] == '[' || text[value] == '{') {
      i = value;
      continue;
    }
    std::size_t end = value;
    while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' &&
           !space_char(text[end])) {
      ++end;
    }
    if (end > value) out += redacted;
    i = end;
  }
  return out;
}

}  // namespace

std::string redact_text(std::string_view text) {
  return redact_quoted_values(redact_assignments(redact_key_words(text)));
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
