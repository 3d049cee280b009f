#include "sidecar/approval.h"

#include "logx/timestamp.h"

namespace quenda::tunnel {

namespace {

using OrderedJson = nlohmann::ordered_json;

pairing::PairingError denied(const char* message) {
  return pairing::PairingError("pair_denied", message);
}

}  // namespace

void ApprovalQueue::await(Cancellation& request_ended, const ApprovalRequest& request) {
  auto mailbox = std::make_shared<Mailbox>();
  {
    std::lock_guard lock(mutex_);
    if (!pending_.emplace(request.pair_id, mailbox).second) {
      throw denied("Já existe uma aprovação pendente para este código.");
    }
  }
  struct Forget {
    ApprovalQueue& queue;
    const std::string& pair_id;
    ~Forget() {
      std::lock_guard lock(queue.mutex_);
      queue.pending_.erase(pair_id);
    }
  } forget{*this, request.pair_id};

  identity::PublicKey key;
  try {
    key = identity::parse_public_key(request.device.public_key);
  } catch (const identity::IdentityError&) {
    throw denied("A chave do aparelho no pedido de pareamento é inválida.");
  }
  OrderedJson device = {{"name", request.device.name},
                        {"model", request.device.model},
                        {"platform", request.device.platform},
                        {"app", request.device.app},
                        {"publicKey", request.device.public_key}};
  OrderedJson data = {{"code", pairing::approval_code(request.pair_id, key)},
                      {"device", std::move(device)},
                      {"fingerprint", identity::fingerprint(key)},
                      {"pairId", request.pair_id},
                      {"transport", request.transport},
                      {"until", utc_timestamp(request.until)}};
  if (emit_) emit_("pair.requested", std::move(data));

  // The end of the phone's request wakes the wait; the deadline is checked between wake-ups.
  auto token = request_ended.on_cancel([mailbox] {
    std::lock_guard lock(mailbox->mutex);
    mailbox->arrived.notify_all();
  });
  struct Unregister {
    Cancellation& signal;
    std::size_t token;
    ~Unregister() { signal.forget(token); }
  } unregister{request_ended, token};

  std::unique_lock lock(mailbox->mutex);
  mailbox->arrived.wait_until(lock, request.until, [&] {
    return mailbox->decision.has_value() || request_ended.cancelled();
  });
  if (mailbox->decision) {
    if (*mailbox->decision) return;
    throw denied("O pareamento foi recusado no computador.");
  }
  throw pairing::PairingError("pair_timeout",
                              "O computador não respondeu ao pedido de pareamento.");
}

bool ApprovalQueue::resolve(const std::string& pair_id, bool approve) {
  std::shared_ptr<Mailbox> mailbox;
  {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(pair_id);
    if (found == pending_.end()) return false;
    mailbox = found->second;
  }
  std::lock_guard lock(mailbox->mutex);
  if (mailbox->decision) return false;
  mailbox->decision = approve;
  mailbox->arrived.notify_all();
  return true;
}

}  // namespace quenda::tunnel
