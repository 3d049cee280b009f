/*
 * Keeps the channel number of each terminal for one bridge connection. Callers hold lock() across
 * a check and the change that depends on it.
 */
#include "bridge/channel_registry.h"

#include <iterator>

#include "workspace/terminal/manager.h"

namespace quenda::bridge {

std::optional<std::uint32_t> ChannelRegistry::channel_of(std::uint32_t terminal) const {
  auto found = entries_.find(terminal);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::uint32_t> ChannelRegistry::terminal_on(std::uint32_t channel) const {
  // The map is keyed by terminal, so finding a channel's holder takes a scan.
  for (const auto& [terminal, held] : entries_) {
    if (held == channel) return terminal;
  }
  return std::nullopt;
}

void ChannelRegistry::prune(terminal::TerminalManager& terminals, std::uint64_t connection) {
  const auto owner = terminal::ViewOwner::remote_connection(connection);
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    auto found = terminals.find(entry->first);
    // A remote owner counts as a subscriber only while the process runs.
    const bool live = found.ok() && found.value().output->is_subscriber(owner);
    // Erasing invalidates the iterator, so the loop continues from the one erase() returns.
    entry = live ? std::next(entry) : entries_.erase(entry);
  }
}

}  // namespace quenda::bridge
