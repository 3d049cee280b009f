/*
 * Holds the record behind two locks: one covers a copy or a swap, the other a whole update, so a
 * slow save does not block readers. update takes the writers' lock first and the record's lock
 * inside it.
 */
#include "prefs/state.h"

#include "prefs/writer.h"

namespace quenda {

PrefsState::PrefsState(Preferences initial, std::optional<std::filesystem::path> file)
    : record_(std::move(initial)), file_(std::move(file)) {}

PrefsState::PrefsState() : PrefsState(default_preferences(), std::nullopt) {}

Preferences PrefsState::snapshot() const {
  std::lock_guard lock(record_mutex_);
  return record_;
}

void PrefsState::replace(Preferences next) {
  std::lock_guard lock(record_mutex_);
  record_ = std::move(next);
}

std::variant<Preferences, std::string> PrefsState::update(const std::function<void(Preferences&)>& change) {
  // `change` runs under this lock, so it must not call update on the same state.
  std::lock_guard writer(writers_);
  Preferences next = snapshot();
  change(next);
  if (auto failure = prefs_save(file_, next)) return std::move(*failure);
  replace(next);
  return next;
}

}  // namespace quenda
