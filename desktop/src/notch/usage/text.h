// Small text helpers of the usage readers, which pick figures out of program output, HTTP heads
// and dates. White space here is ASCII white space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::notch {

bool is_blank(char c) noexcept;
std::string_view trim(std::string_view text) noexcept;
std::string ascii_lower(std::string_view text);

// The lines of `text` split at line feeds, each without a carriage return at its end.
std::vector<std::string_view> split_lines(std::string_view text);

// The pieces of `text` between runs of white space.
std::vector<std::string_view> split_blanks(std::string_view text);

// `text` whole as a decimal number ("12", "0.5", "-3", "+1e3", "inf", "nan"); none otherwise.
std::optional<double> read_decimal(std::string_view text);

// Milliseconds since the Unix epoch (negative before it) of an RFC 2822 date-time such as
// "Wed, 21 Oct 2015 07:28:00 GMT"; none when `text` is not one.
std::optional<std::int64_t> rfc2822_ms(std::string_view text);

// The same for an RFC 3339 date-time such as "2025-01-02T15:00:00.5+01:00".
std::optional<std::int64_t> rfc3339_ms(std::string_view text);

// Milliseconds since the Unix epoch of a UTC calendar date and time; none for a date that does
// not exist. `second` may be 60, a leap second, which counts as the next minute's first.
std::optional<std::int64_t> utc_ms(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                   unsigned second);

// The index of the English month name or three-letter abbreviation at the start of `text`
// (1 to 12, any letter case) with the length matched; none when there is none.
std::optional<std::pair<unsigned, std::size_t>> english_month(std::string_view text);

}  // namespace quenda::notch
