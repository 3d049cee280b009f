/*
 * Lets copies of a responder share one slot whose atomic flag picks the single answer.
 */
#include "host/ipc.h"

#include <atomic>

namespace host {

struct Responder::Slot {
  explicit Slot(Deliver d) : deliver(std::move(d)) {}
  ~Slot() {
    // exchange returns the old value, so of several racing callers only one sees false and
    // delivers.
    if (!answered.exchange(true)) deliver(false, Json("the command ended without an answer"));
  }
  Deliver deliver;
  std::atomic<bool> answered{false};
};

Responder::Responder(Deliver deliver) : slot_(std::make_shared<Slot>(std::move(deliver))) {}

void Responder::resolve(Json value) const {
  if (slot_ && !slot_->answered.exchange(true)) slot_->deliver(true, std::move(value));
}

void Responder::reject(Json error) const {
  if (slot_ && !slot_->answered.exchange(true)) slot_->deliver(false, std::move(error));
}

bool Responder::answered() const { return !slot_ || slot_->answered.load(); }

}  // namespace host
