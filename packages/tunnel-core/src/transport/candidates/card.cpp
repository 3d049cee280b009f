/*
 * Builds reach cards, checks them and converts them to and from JSON. new_card filters the
 * candidates, sets the times and passes the result through validate, so what it returns has been
 * checked. card_from_json checks only keys and types, and leaves a missing version, time or
 * candidate list at a value that validate refuses. A caller that reads a card therefore has to
 * call validate before using it.
 */
#include "transport/candidates/card.h"

#include <set>

#include "logx/timestamp.h"

namespace quenda::tunnel::candidates {

namespace {

using Json = nlohmann::ordered_json;

// Dumping as a JSON string escapes quotes and control characters, so card text cannot break up the
// error message.
std::string quote_text(const std::string& text) { return Json(text).dump(); }

}  // namespace

std::vector<pairing::Candidate> usable_candidates(const std::vector<pairing::Candidate>& list) {
  std::vector<pairing::Candidate> kept;
  std::set<std::string> seen;
  for (const auto& candidate : list) {
    // The limit counts kept entries, so invalid ones and duplicates use up no place.
    if (kept.size() == card_candidate_limit) break;
    if (!pairing::valid_candidate(candidate.t, candidate.a)) continue;
    // Tested after validity, so an invalid entry does not reserve its address. Of two valid
    // entries with one address the first stays, even if their types differ.
    if (!seen.insert(candidate.a).second) continue;
    kept.push_back(candidate);
  }
  return kept;
}

Card new_card(const pairing::Desktop& desktop, const std::string& onion,
              std::chrono::nanoseconds validity, const std::vector<pairing::Candidate>& list,
              std::chrono::system_clock::time_point now) {
  Card card;
  card.desktop = desktop;
  card.onion = onion;
  card.candidates = usable_candidates(list);
  card.issued_at = std::chrono::floor<std::chrono::seconds>(now);
  // Only zero means the default. A negative validity goes through and is refused by validate,
  // because the card would expire before its issue.
  if (validity == std::chrono::nanoseconds::zero()) validity = std::chrono::hours(24);
  // Counted from the truncated issue time, so a card made at 12:00:00.9 for 24 hours expires at
  // 12:00:00 the next day.
  card.expires_at =
      card.issued_at + std::chrono::duration_cast<std::chrono::system_clock::duration>(validity);
  validate(card);
  return card;
}

void validate(const Card& card) {
  if (card.v != 1) throw CardError("unsupported version " + std::to_string(card.v));
  if (!pairing::valid_desktop(card.desktop)) throw CardError("desktop identity");
  if (!pairing::valid_onion(card.onion)) throw CardError("onion address");
  // An unset list is refused, but an empty one is a valid card without direct candidates.
  if (!card.candidates || card.candidates->size() > card_candidate_limit) {
    throw CardError("candidate list");
  }
  // An issue time at the epoch is what a missing key leaves behind. A validity of exactly seven
  // days still passes.
  if (card.issued_at.time_since_epoch().count() == 0 || card.expires_at <= card.issued_at ||
      card.expires_at - card.issued_at > card_longest_validity) {
    throw CardError("validity");
  }
  std::set<std::string> seen;
  for (const auto& candidate : *card.candidates) {
    if (!pairing::valid_candidate(candidate.t, candidate.a) || !seen.insert(candidate.a).second) {
      throw CardError("candidate " + quote_text(candidate.a));
    }
  }
}

Json card_json(const Card& card) {
  // The ordered JSON type keeps insertion order, so the order of these assignments is the order of
  // keys in the output.
  Json out;
  out["v"] = card.v;
  out["desktop"] = {{"id", card.desktop.id}, {"n", card.desktop.n}, {"k", card.desktop.k}};
  out["onion"] = card.onion;
  Json list = Json::array();
  if (card.candidates) {
    for (const auto& candidate : *card.candidates) {
      list.push_back({{"t", candidate.t}, {"a", candidate.a}});
    }
    out["candidates"] = std::move(list);
  } else {
    // Null keeps the key present, and card_from_json reads it back as unset.
    out["candidates"] = nullptr;
  }
  out["issuedAt"] = utc_timestamp(card.issued_at);
  out["expiresAt"] = utc_timestamp(card.expires_at);
  return out;
}

Card card_from_json(const Json& value) {
  auto refuse = [](const char* what) { return CardError(what); };
  if (!value.is_object()) throw refuse("not an object");
  static const std::set<std::string> keys{"v",          "desktop",  "onion",
                                          "candidates", "issuedAt", "expiresAt"};
  for (const auto& [key, _] : value.items()) {
    if (!keys.contains(key)) throw CardError("unknown key " + quote_text(key));
  }
  Card card;
  // A new Card starts at version 1, so without this reset a card lacking the key would pass as
  // version 1.
  card.v = 0;
  if (value.contains("v")) {
    if (!value["v"].is_number_integer()) throw refuse("version");
    auto version = value["v"].get<std::int64_t>();
    // The range is tested before narrowing: 4294967297 would otherwise typically become 1 as a
    // 32-bit int and look valid. Zero is refused later by validate.
    card.v = version > 1000 || version < -1000 ? 0 : static_cast<int>(version);
  }
  if (value.contains("desktop")) {
    const auto& desktop = value["desktop"];
    if (!desktop.is_object()) throw refuse("desktop identity");
    for (const auto& [key, field] : desktop.items()) {
      // Unknown or non-string fields are refused here, while a missing one becomes an empty string
      // below.
      if ((key != "id" && key != "n" && key != "k") || !field.is_string()) {
        throw refuse("desktop identity");
      }
    }
    card.desktop.id = desktop.value("id", "");
    card.desktop.n = desktop.value("n", "");
    card.desktop.k = desktop.value("k", "");
  }
  if (value.contains("onion")) {
    if (!value["onion"].is_string()) throw refuse("onion address");
    card.onion = value["onion"].get<std::string>();
  }
  if (value.contains("candidates") && !value["candidates"].is_null()) {
    const auto& list = value["candidates"];
    if (!list.is_array()) throw refuse("candidate list");
    std::vector<pairing::Candidate> read;
    for (const auto& entry : list) {
      if (!entry.is_object()) throw refuse("candidate list");
      for (const auto& [key, field] : entry.items()) {
        if ((key != "t" && key != "a") || !field.is_string()) throw refuse("candidate list");
      }
      read.push_back({entry.value("t", ""), entry.value("a", "")});
    }
    card.candidates = std::move(read);
  }
  auto time = [&](const char* key) -> std::chrono::system_clock::time_point {
    // A missing time becomes the epoch rather than an error, and is left for validate to judge.
    if (!value.contains(key)) return {};
    if (!value[key].is_string()) throw refuse("validity");
    auto parsed = parse_timestamp(value[key].get<std::string>());
    if (!parsed) throw refuse("validity");
    return *parsed;
  };
  card.issued_at = time("issuedAt");
  card.expires_at = time("expiresAt");
  return card;
}

}  // namespace quenda::tunnel::candidates
