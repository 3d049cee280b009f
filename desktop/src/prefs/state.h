// The preferences the program holds: one record behind a lock, saved before it changes.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "prefs/record.h"

namespace quenda {

// The held preferences. Readers copy them with snapshot; every writer goes through update, so two
// writers never lose each other's change and the held record never runs ahead of the file.
class PrefsState {
 public:
  PrefsState(Preferences initial, std::optional<std::filesystem::path> file);
  // The defaults, with no file: every save fails with "sem diretorio de configuracao".
  PrefsState();

  Preferences snapshot() const;
  const std::optional<std::filesystem::path>& file() const { return file_; }

  // Runs `change` on a copy of the held record, saves the copy and only then holds it. Writers run
  // one at a time; readers are blocked only for the copy and the swap. Answers the saved record,
  // or the save's failure text with the held record unchanged.
  std::variant<Preferences, std::string> update(const std::function<void(Preferences&)>& change);

 private:
  void replace(Preferences next);

  mutable std::mutex record_mutex_;
  std::mutex writers_;
  Preferences record_;
  std::optional<std::filesystem::path> file_;
};

}  // namespace quenda
