/*
 * Keeps listeners under a mutex and calls them outside it, working from a copied list.
 */
#include "host/event_listeners.h"

#include <algorithm>

namespace host {

std::uint64_t EventListeners::add(std::string event, EventListener listener) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  entries_.push_back({id, std::move(event), std::make_shared<const EventListener>(std::move(listener))});
  return id;
}

void EventListeners::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [id](const Entry& entry) { return entry.id == id; });
}

void EventListeners::notify(std::string_view event, const Json& payload) const {
  // The shared pointers keep each listener alive even if it is removed before its turn; one added
  // during the calls waits for the next event.
  std::vector<std::shared_ptr<const EventListener>> hearing;
  {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.event == event) hearing.push_back(entry.listener);
    }
  }
  if (hearing.empty()) return;
  const std::string text = event_payload_text(payload);
  for (const auto& listener : hearing) (*listener)(text);
}

std::string event_payload_text(const Json& payload) {
  // Without the replace handler, dump would throw on invalid UTF-8.
  return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace host
