/*
 * Holds a phone's pairing request until the desktop answers or the time runs out. await()
 * registers a mailbox under the pair id, emits pair.requested and suspends; resolve() finds the
 * mailbox by the same id and pushes the decision into it. mutex_ guards the pending map and is
 * released before each suspension.
 */
#include "sidecar/approval.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logx/timestamp.h"

namespace quenda::tunnel {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using OrderedJson = nlohmann::ordered_json;

pairing::PairingError denied(const char* message) {
  return pairing::PairingError("pair_denied", message);
}

}  // namespace

// Returns normally only on approval; a refusal, a duplicate id, a bad key and a timeout all leave
// as exceptions. The entry is registered before the event is emitted, so even an immediate answer
// finds its mailbox.
asio::awaitable<void> ApprovalQueue::await(ApprovalRequest request) {
  auto executor = co_await asio::this_coro::executor;
  auto mailbox = std::make_shared<Mailbox>(executor, 1);
  {
    std::lock_guard lock(mutex_);
    if (!pending_.emplace(request.pair_id, mailbox).second) {
      throw denied("Já existe uma aprovação pendente para este código.");
    }
  }
  // Removes the entry on every way out, exceptions included. It is declared after the duplicate
  // check, so a refused second request does not erase the first one's entry.
  struct Forget {
    ApprovalQueue& queue;
    const std::string& pair_id;
    ~Forget() {
      std::lock_guard lock(queue.mutex_);
      queue.pending_.erase(pair_id);
    }
  } forget{*this, request.pair_id};

  // Parsed before the event goes out, so the desktop is not asked about a device whose key is
  // unusable.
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

  // The wall-clock limit becomes a steady-clock wait, which later clock changes do not move. A
  // limit already 5 seconds past gives 0, not a negative duration.
  auto left = request.until - std::chrono::system_clock::now();
  asio::steady_timer deadline(
      executor, std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(left, left.zero())));
  std::optional<bool> decision;
  try {
    auto woke = co_await (mailbox->async_pop(asio::use_awaitable) ||
                          deadline.async_wait(asio::use_awaitable));
    // Index 0 is the mailbox; if the timer wins, decision stays unset.
    if (woke.index() == 0) decision = std::get<0>(woke);
  } catch (...) {
    // The phone's request ended.
    if (!async::is_cancellation(std::current_exception())) throw;
  }
  // An unset decision, from the deadline or from a cancelled wait, falls through to pair_timeout.
  if (decision) {
    if (*decision) co_return;
    throw denied("O pareamento foi recusado no computador.");
  }
  throw pairing::PairingError("pair_timeout",
                              "O computador não respondeu ao pedido de pareamento.");
}

// Returns false when nothing is pending under the id, as after a timeout. The shared pointer keeps
// the mailbox alive if await() erases its entry before the push.
bool ApprovalQueue::resolve(const std::string& pair_id, bool approve) {
  std::shared_ptr<Mailbox> mailbox;
  {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(pair_id);
    if (found == pending_.end()) return false;
    mailbox = found->second;
  }
  return mailbox->try_push(approve);
}

}  // namespace quenda::tunnel
