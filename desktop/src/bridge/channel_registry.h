// Which terminal sends its output to which channel number of one bridge connection. The record
// routes nothing, output flows through the channels themselves; it decides which acknowledgements
// count and keeps a phone to one terminal per channel number and 128 terminals per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace quenda::terminal {
class TerminalManager;
}

namespace quenda::bridge {

inline constexpr std::size_t kMaxChannels = 128;

class ChannelRegistry {
 public:
  // Every other member is called with this held. Taken before any lock of the terminals.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  std::optional<std::uint32_t> channel_of(std::uint32_t terminal) const;
  // The terminal that holds `channel`, if one does.
  std::optional<std::uint32_t> terminal_on(std::uint32_t channel) const;
  bool contains(std::uint32_t terminal) const { return entries_.contains(terminal); }
  std::size_t size() const { return entries_.size(); }
  // Replaces an earlier entry of the same terminal.
  void assign(std::uint32_t terminal, std::uint32_t channel) { entries_.insert_or_assign(terminal, channel); }
  void remove(std::uint32_t terminal) { entries_.erase(terminal); }

  // Drops the entries of terminals that are gone, whose process has ended or that no longer send
  // their output to `connection`.
  void prune(terminal::TerminalManager& terminals, std::uint64_t connection);

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, std::uint32_t> entries_;
};

}  // namespace quenda::bridge
