// Listeners of the application's events inside the program: code that must hear what the pages
// hear (the bridge forwards some events to the phones) registers here by event name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/ipc.h"

namespace host {

// Hears one event: its payload as the JSON text the pages receive.
using EventListener = std::function<void(std::string_view payload)>;

class EventListeners {
 public:
  // Registers `listener` for `event`; the id removes it. Ids start at 1 and are never reused.
  std::uint64_t add(std::string event, EventListener listener);
  // Removes the listener with that id; an unknown id changes nothing. A listener being called
  // at that moment on another thread may still finish that call.
  void remove(std::uint64_t id);
  // Calls every listener of `event` on the calling thread, in registration order, with the
  // payload written once as compact JSON. No lock is held during the calls, so a listener may
  // add or remove listeners.
  void notify(std::string_view event, const Json& payload) const;

 private:
  struct Entry {
    std::uint64_t id;
    std::string event;
    std::shared_ptr<const EventListener> listener;
  };

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t next_id_ = 1;
};

// The payload text of an event as the pages get it: compact, non-ASCII kept, invalid UTF-8
// replaced.
std::string event_payload_text(const Json& payload);

}  // namespace host
