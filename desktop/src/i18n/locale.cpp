/*
 * Picks the start-up language tag in two stages, the saved choice and then the environment, and
 * passes it raw to set_locale_index, which normalises it. Variables are read through EnvLookup, so
 * a caller can supply its own environment.
 */
#include "i18n/locale.h"

#include <cstdlib>

#include "i18n/catalog.h"
#include "lib/read_file.h"
#include "lib/utf8.h"

namespace quenda::i18n {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// "en_US.UTF-8@euro" -> "en-US"; "C" and "POSIX" name no language.
std::optional<std::string> language_of(std::string_view value) {
  value = value.substr(0, value.find_first_of(".@"));
  // The encoding is cut first, so "C.UTF-8" ends up as "C" here and names no language.
  if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
  std::string tag(value);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> system_language(const EnvLookup& env) {
  if (auto languages = env("LANGUAGE"); languages && !languages->empty()) {
    const std::string_view list = *languages;
    // A first entry that names no language, as in "C:pt_BR", falls through to the variables below;
    // later entries are not tried.
    if (auto tag = language_of(list.substr(0, list.find(':')))) return tag;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // The first non-empty variable decides even when it names no language: LC_ALL=C with
    // LANG=es_ES answers nothing.
    if (auto value = env(name); value && !value->empty()) return language_of(*value);
  }
  return std::nullopt;
}

std::string startup_locale_tag(const std::filesystem::path& config_dir, const EnvLookup& env) {
  std::string content = read_file(config_dir / "language", 4096).value_or("");
  if (!is_valid_utf8(content)) content.clear();
  // The view points into content, so it is copied before returning.
  if (const std::string_view chosen = trim(content); !chosen.empty()) return std::string(chosen);
  if (auto system = system_language(env)) return *system;
  return std::string(supported_locales[0]);
}

void apply_startup_locale(const std::optional<std::filesystem::path>& config_dir, const EnvLookup& env) {
  if (!config_dir) return;
  set_locale_index(startup_locale_tag(*config_dir, env));
}

}  // namespace quenda::i18n
