/*
 * Holds the naming and ordering rules for usage windows. An outside name is made canonical first;
 * label, duration and position are then derived from that id. A raw "five_hour" passed straight on
 * would get the label "Five hour" and no duration.
 */
#include "notch/usage/claude/windows.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace quenda::notch {

namespace {

// Five hours, and below it seven days, in milliseconds.
constexpr std::uint64_t kSessionMs = 18'000'000;
constexpr std::uint64_t kWeekMs = 604'800'000;

int window_rank(std::string_view id) {
  if (id == "session") return 0;
  if (id == "weekly_all") return 1;
  return 2;
}

// `text` with its first character upper-cased the full Unicode way ("ß" becomes "SS"), in the
// root locale; text that is not UTF-8 is left as it is.
std::string upper_first(std::string text) {
  if (text.empty()) return text;
  std::int32_t length = 0;
  UChar32 first = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), length, static_cast<std::int32_t>(text.size()), first);
  // A negative value marks malformed UTF-8. Otherwise `length` now holds the byte length of the
  // first character, which the last line cuts off.
  if (first < 0) return text;
  // A character outside the basic plane needs two UTF-16 units.
  UChar source[2];
  std::int32_t source_length = 0;
  UBool failed = false;
  U16_APPEND(source, source_length, 2, first, failed);
  // Upper-casing can lengthen the text, so there is room for more units than went in.
  UChar upper[8];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t upper_length = u_strToUpper(upper, 8, source, source_length, "", &status);
  if (failed || U_FAILURE(status)) return text;
  char bytes[32];
  std::int32_t byte_length = 0;
  u_strToUTF8(bytes, sizeof bytes, &byte_length, upper, upper_length, &status);
  if (U_FAILURE(status)) return text;
  return std::string(bytes, static_cast<std::size_t>(byte_length)) + text.substr(static_cast<std::size_t>(length));
}

}  // namespace

std::string canonical_window_id(std::string_view id) {
  if (id == "five_hour") return "session";
  if (id == "seven_day") return "weekly_all";
  return std::string(id);
}

std::string window_label(std::string_view canonical_id) {
  if (canonical_id == "session") return "session";
  if (canonical_id == "weekly_all") return "weeklyAll";
  if (canonical_id == "scoped" || canonical_id == "weekly_scoped") return "perModel";
  while (canonical_id.starts_with("weekly_")) canonical_id.remove_prefix(7);
  // "weekly_sonnet_only" has lost its prefix by now and ends up as "Sonnet only".
  std::string label(canonical_id);
  std::replace(label.begin(), label.end(), '_', ' ');
  return upper_first(std::move(label));
}

std::optional<std::uint64_t> window_duration_ms(std::string_view canonical_id) {
  if (canonical_id == "session") return kSessionMs;
  if (canonical_id.starts_with("weekly_")) return kWeekMs;
  return std::nullopt;
}

bool window_order_less(const LimitWindow& a, const LimitWindow& b) {
  const int rank_a = window_rank(a.id);
  const int rank_b = window_rank(b.id);
  if (rank_a != rank_b) return rank_a < rank_b;
  // Two windows of rank 0 or 1 are equal here, so the stable sort keeps their order; the rest sort
  // by id.
  return rank_a == 2 && a.id < b.id;
}

void sort_windows(std::vector<LimitWindow>& windows) {
  std::stable_sort(windows.begin(), windows.end(), window_order_less);
}

}  // namespace quenda::notch
