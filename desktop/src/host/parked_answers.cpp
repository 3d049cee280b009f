/*
 * Keeps large answers in a map under random ids until their window fetches them. One mutex guards
 * the map, and parking and taking both clear out expired entries first, so a late fetch finds
 * nothing.
 */
#include "host/parked_answers.h"

#include "host/nonce.h"

namespace host {

std::string ParkedAnswers::park(std::string window_label, std::string content_type, Bytes body) {
  // 128 bits: an address no other frame or page can guess.
  std::string id = random_hex(16);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  drop_expired(now);
  entries_.insert_or_assign(id, Entry{std::move(window_label), {std::move(content_type), std::move(body)}, now});
  return std::string(kParkedAnswerPrefix) + id;
}

std::optional<ParkedAnswers::Parked> ParkedAnswers::take(std::string_view path, std::string_view window_label) {
  if (!path.starts_with(kParkedAnswerPrefix)) return std::nullopt;
  const std::string_view id = path.substr(kParkedAnswerPrefix.size());
  std::lock_guard lock(mutex_);
  drop_expired(std::chrono::steady_clock::now());
  auto found = entries_.find(id);
  // A request from another window leaves the entry in place for the right one.
  if (found == entries_.end() || found->second.window_label != window_label) return std::nullopt;
  Parked answer = std::move(found->second.answer);
  entries_.erase(found);
  return answer;
}

// Call with mutex_ held. An entry exactly kKeptFor old still stays.
void ParkedAnswers::drop_expired(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [now](const auto& entry) { return now - entry.second.parked_at > kKeptFor; });
}

}  // namespace host
