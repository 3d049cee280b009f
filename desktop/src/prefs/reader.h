// Reading preferences: from a parsed JSON value, from the text of `preferences.json`, and from
// the file itself.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "prefs/record.h"

namespace quenda {

// A value that does not read as preferences: its `what()` says where and why.
struct PrefsReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads a parsed JSON value as preferences: unknown keys skipped, missing fields at their
// defaults, wrong types and unknown enumeration names refused. Throws PrefsReadError.
Preferences preferences_from_json(const nlohmann::json& value);
// Reads the text of a preferences file by the same rules; a field given twice in one record is
// refused too, and only white space may follow the object. Throws PrefsReadError.
Preferences preferences_from_text(std::string_view text);
NotchPreferences notch_prefs_from_json(const nlohmann::json& value);
NotchVisibility notch_visibility_from_json(const nlohmann::json& value);

// Larger preferences files are not read.
inline constexpr std::size_t kPreferencesFileLimit = 1 << 20;

// The record in `file`, or the defaults when there is no file name or no file, or when the file
// cannot be read (a link, a FIFO, a folder, too large) or any part of it does not read. A file
// that is there but does not read is first renamed aside (set_damaged_file_aside), which logs it.
Preferences load_preferences(const std::optional<std::filesystem::path>& file);

}  // namespace quenda
