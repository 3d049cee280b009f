// The native message catalogue: every text the native side shows to the user, looked up by key in
// the interface language the page chose. Log lines never go through here.
#pragma once

#include <array>
#include <concepts>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenda::i18n {

// The interface languages, by index: `current_locale` is an index into this table.
inline constexpr std::array<std::string_view, 3> supported_locales{"pt-BR", "en", "es"};

// One substitution: every "{name}" of the text becomes `value`.
struct MessageArg {
  std::string name;
  std::string value;

  MessageArg(std::string name, std::string value) : name(std::move(name)), value(std::move(value)) {}
  MessageArg(std::string name, const char* value) : name(std::move(name)), value(value) {}
  MessageArg(std::string name, std::string_view value) : name(std::move(name)), value(value) {}
  template <std::integral Number>
  MessageArg(std::string name, Number value) : name(std::move(name)), value(std::to_string(value)) {}
};

// Locale tag to key to text.
using Catalog = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// Reads the "locales" member of a catalogue document. Throws std::runtime_error with the reason
// when the document is not JSON, has no "locales", or holds a text that is not a string.
Catalog parse_catalog(std::string_view document);

// The document built into the program.
std::string_view native_catalog_document();

// "en" for "en" or "en-…", "es" for "es" or "es-…" (after trimming, lower-casing ASCII and turning
// "_" into "-"); "pt-BR" for everything else.
std::string_view normalize_locale(std::string_view tag);

// Makes the normalised `tag` the process's interface language and answers it.
std::string_view set_locale_index(std::string_view tag);

// The interface language now: an entry of supported_locales.
std::string_view current_locale();

// The text of `key` in `locale` (pt-BR when that locale lacks it) with the arguments substituted one
// after the other; the key itself, unsubstituted, when no locale has it. Any thread.
std::string translate(std::string_view locale, std::string_view key,
                      std::span<const MessageArg> args = {});

// translate in the current language.
std::string tr(std::string_view key, std::initializer_list<MessageArg> args = {});

// tr with the arguments as name and value pairs, the form in which the layers below the catalogue
// hand them over (a terminal::Translate).
std::string tr_pairs(std::string_view key, const std::vector<std::pair<std::string, std::string>>& args);

// translate over an already parsed catalogue, for documents other than the built-in one.
std::string translate_in(const Catalog& catalog, std::string_view locale, std::string_view key,
                         std::span<const MessageArg> args);

}  // namespace quenda::i18n
