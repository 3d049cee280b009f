// Choosing the interface language at start: the file `language` the page last chose, else the
// system's language, else pt-BR.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quenda::i18n {

// Reads one environment variable; empty when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment.
std::optional<std::string> process_env(const char* name);

// The user's language from LANGUAGE (its first entry), else LC_ALL, else LC_MESSAGES, else LANG,
// without encoding and modifier and with "_" turned into "-"; empty when none names one.
std::optional<std::string> system_language(const EnvLookup& env = process_env);

// The tag the start-up rule picks with the configuration folder `config_dir`: the trimmed content
// of its file `language` when that is UTF-8 text and not blank, else system_language, else
// "pt-BR". Not normalised.
std::string startup_locale_tag(const std::filesystem::path& config_dir, const EnvLookup& env = process_env);

// Sets the interface language at start. With no configuration folder nothing is read and the
// language stays pt-BR, whatever the system's.
void apply_startup_locale(const std::optional<std::filesystem::path>& config_dir,
                          const EnvLookup& env = process_env);

}  // namespace quenda::i18n
