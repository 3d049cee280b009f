/*
 * Looks up user-visible text by key and locale in a JSON catalog linked into the program, and
 * fills in named placeholders. The document is parsed once, on the first translation, and kept for
 * the rest of the run. Callers that name no locale use a process-wide index, which starts at 0 and
 * changes through set_locale_index. A key missing from the requested locale is tried in the first
 * supported one, then returned as it is.
 */
#include "i18n/catalog.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "lib/log.h"

extern "C" {
extern const char quenda_native_catalog_begin[];
extern const char quenda_native_catalog_end[];
}

namespace quenda::i18n {

namespace {

// Relaxed ordering is enough because the index is the only data published through it; a reader
// sees either the old or the new locale.
std::atomic<std::size_t> locale_index{0};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Concurrent first callers wait in call_once until the parse ends, so later reads need no lock.
const Catalog& built_in_catalog() {
  static std::once_flag parsed;
  static std::optional<Catalog> catalog;
  std::call_once(parsed, [] {
    try {
      catalog.emplace(parse_catalog(native_catalog_document()));
    } catch (const std::exception& e) {
      // The document is part of the build: a failure here is a broken build, not bad input.
      log_raw(std::string("catalogo nativo gerado por tools/i18n/native-catalog invalido: ") + e.what() +
              "\n");
      std::abort();
    }
  });
  return *catalog;
}

// Stepping past the inserted value keeps a value that contains its own placeholder from being
// replaced forever.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  std::size_t at = 0;
  while ((at = text.find(placeholder, at)) != std::string::npos) {
    text.replace(at, placeholder.size(), value);
    at += value.size();
  }
}

}  // namespace

Catalog parse_catalog(std::string_view document) {
  // With exceptions turned off, bad syntax yields a discarded value, which the next line turns
  // into this function's own error.
  const auto json = nlohmann::json::parse(document, nullptr, false);
  if (json.is_discarded()) throw std::runtime_error("the document is not JSON");
  if (!json.is_object() || !json.contains("locales") || !json["locales"].is_object()) {
    throw std::runtime_error("the document has no \"locales\" object");
  }
  Catalog catalog;
  for (const auto& [locale, texts] : json["locales"].items()) {
    if (!texts.is_object()) throw std::runtime_error("locale " + locale + " is not an object");
    auto& map = catalog[locale];
    for (const auto& [key, text] : texts.items()) {
      if (!text.is_string()) throw std::runtime_error("the text of " + locale + " " + key + " is not a string");
      map.emplace(key, text.get<std::string>());
    }
  }
  return catalog;
}

// The length is the distance between the two linked symbols, so the text needs no terminating
// zero.
std::string_view native_catalog_document() {
  return {quenda_native_catalog_begin,
          static_cast<std::size_t>(quenda_native_catalog_end - quenda_native_catalog_begin)};
}

// " EN_us " folds to "en-us" and selects entry 1, while "eng" lacks the hyphen and falls to entry
// 0, as does an empty tag. The result views supported_locales, not the local folded copy, which
// dies on return.
std::string_view normalize_locale(std::string_view tag) {
  while (!tag.empty() && is_blank(tag.front())) tag.remove_prefix(1);
  while (!tag.empty() && is_blank(tag.back())) tag.remove_suffix(1);
  std::string folded(tag);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  const std::string_view view = folded;
  if (view == "en" || view.starts_with("en-")) return supported_locales[1];
  if (view == "es" || view.starts_with("es-")) return supported_locales[2];
  return supported_locales[0];
}

std::string_view set_locale_index(std::string_view tag) {
  const std::string_view normalized = normalize_locale(tag);
  std::size_t index = 0;
  for (std::size_t i = 0; i < supported_locales.size(); ++i) {
    if (supported_locales[i] == normalized) index = i;
  }
  locale_index.store(index, std::memory_order_relaxed);
  return supported_locales[index];
}

std::string_view current_locale() { return supported_locales[locale_index.load(std::memory_order_relaxed)]; }

std::string translate_in(const Catalog& catalog, std::string_view locale, std::string_view key,
                         std::span<const MessageArg> args) {
  // Stays null after a failed lookup, so the fallback works per key, even when the locale itself
  // exists.
  const std::string* found = nullptr;
  auto lookup = [&](std::string_view tag) {
    auto texts = catalog.find(tag);
    if (texts == catalog.end()) return;
    auto text = texts->second.find(key);
    if (text != texts->second.end()) found = &text->second;
  };
  lookup(normalize_locale(locale));
  if (found == nullptr) lookup(supported_locales[0]);
  if (found == nullptr) return std::string(key);
  // Placeholders are filled in a copy because the catalog is shared by later calls.
  std::string text = *found;
  for (const MessageArg& arg : args) replace_all(text, "{" + arg.name + "}", arg.value);
  return text;
}

std::string translate(std::string_view locale, std::string_view key, std::span<const MessageArg> args) {
  return translate_in(built_in_catalog(), locale, key, args);
}

std::string tr(std::string_view key, std::initializer_list<MessageArg> args) {
  return translate(current_locale(), key, std::span<const MessageArg>(args.begin(), args.size()));
}

std::string tr_pairs(std::string_view key, const std::vector<std::pair<std::string, std::string>>& args) {
  std::vector<MessageArg> message_args;
  message_args.reserve(args.size());
  for (const auto& [name, value] : args) message_args.emplace_back(name, value);
  return translate(current_locale(), key, message_args);
}

}  // namespace quenda::i18n
