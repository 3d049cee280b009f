// The reach card: a dated summary of how a phone reaches this desktop (its identity, its onion
// address and its direct candidates), sent to paired phones over the rendezvous channel.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "pairing/code.h"

namespace quenda::tunnel::candidates {

// Every card failure; what() is "reach card is invalid: " and what is wrong.
class CardError : public std::runtime_error {
 public:
  explicit CardError(const std::string& detail)
      : std::runtime_error("reach card is invalid: " + detail) {}
};

inline constexpr std::size_t card_candidate_limit = 16;
inline constexpr std::chrono::hours card_longest_validity{24 * 7};

struct Card {
  int v = 1;
  pairing::Desktop desktop;
  std::string onion;                                          // host and port
  std::optional<std::vector<pairing::Candidate>> candidates;  // unset: missing or null
  std::chrono::system_clock::time_point issued_at{};
  std::chrono::system_clock::time_point expires_at{};
  bool operator==(const Card&) const = default;
};

// In list order, the valid candidates of addresses not taken yet, at most 16: what a card and a
// rendezvous candidates frame may carry.
std::vector<pairing::Candidate> usable_candidates(const std::vector<pairing::Candidate>& list);

// A card issued `now` (truncated to the second) for `validity` (zero: 24 hours), with the first
// 16 usable candidates of distinct addresses; CardError when the result does not validate.
Card new_card(const pairing::Desktop& desktop, const std::string& onion,
              std::chrono::nanoseconds validity, const std::vector<pairing::Candidate>& list,
              std::chrono::system_clock::time_point now);

// Throws CardError for the first thing wrong: version, desktop identity, onion address,
// candidate list, validity, a candidate. Does not compare the times with the clock.
void validate(const Card& card);

// The card as it travels: every key, in order.
nlohmann::ordered_json card_json(const Card& card);

// Reads a card's JSON strictly (unknown keys and wrong types refused); CardError otherwise. The
// card is not validated here.
Card card_from_json(const nlohmann::ordered_json& value);

}  // namespace quenda::tunnel::candidates
