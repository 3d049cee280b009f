// Writing preferences: the record's JSON form, as the page gets it, and the whole file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "prefs/record.h"

namespace quenda {

// The whole record, members in declaration order, absent texts as null.
nlohmann::ordered_json preferences_json(const Preferences& prefs);
nlohmann::ordered_json notch_prefs_json(const NotchPreferences& notch);
std::string_view notch_visibility_name(NotchVisibility visibility);
// The bytes of `preferences.json`: two-space JSON with no line end after the closing brace.
std::string preferences_file_text(const Preferences& prefs);

// `preferences.json` in the configuration folder; nothing when that folder is unknown.
std::optional<std::filesystem::path> preferences_path(const std::optional<std::filesystem::path>& config_dir);

// Writes the whole record to `file` through a temporary file and a rename, creating its folder;
// answers the failure text, or nothing.
std::optional<std::string> prefs_save(const std::optional<std::filesystem::path>& file, const Preferences& prefs);

}  // namespace quenda
