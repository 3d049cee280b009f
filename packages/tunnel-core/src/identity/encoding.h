// The text forms of keys, ids, secrets and hashes, the random source and constant-time
// comparison shared by device trust.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::tunnel::identity {

using Bytes = std::vector<std::uint8_t>;

// Fills the buffer with random bytes or throws std::runtime_error saying why it could not.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;

// The operating system's cryptographic random source; a failure is reported, never worked around.
void os_random(std::span<std::uint8_t> buffer);

// Unpadded base64url (RFC 4648 URL alphabet, no "=").
std::string base64url(std::span<const std::uint8_t> bytes);

// Decodes unpadded base64url; nullopt for a "=", a character outside the alphabet or an
// impossible length. With `skip_line_breaks`, "\r" and "\n" inside the text are ignored.
std::optional<Bytes> decode_base64url(std::string_view text, bool skip_line_breaks = false);

// Whether `text` is the canonical unpadded base64url text of exactly `size` bytes: it decodes to
// that many bytes and encoding them again gives the same text.
bool canonical_base64url(std::string_view text, std::size_t size);

// `prefix` followed by the canonical unpadded base64url text of `size` bytes.
bool encoded_id(std::string_view text, std::string_view prefix, std::size_t size);

// Standard base64 with padding.
std::string base64(std::span<const std::uint8_t> bytes);

// RFC 4648 base32 without padding, upper case.
std::string base32(std::span<const std::uint8_t> bytes);
// Decodes upper-case RFC 4648 base32 without padding; nullopt for anything else.
std::optional<Bytes> decode_base32(std::string_view text);

std::string lower_hex(std::span<const std::uint8_t> bytes);
// Hexadecimal digits of either case; nullopt for anything else or an odd length.
std::optional<Bytes> decode_hex(std::string_view text);

// Compares every byte whatever the outcome; texts of different lengths are unequal.
bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool equal_in_constant_time(std::string_view a, std::string_view b);

// Overwrites memory with zeros in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes) noexcept;

// `value` as JSON text (indented by `indent` spaces per level, compact for -1) with "<", ">" and
// "&" written as \u003c, \u003e and \u0026, so the text is safe inside HTML.
std::string html_safe_json(const nlohmann::ordered_json& value, int indent);

}  // namespace quenda::tunnel::identity
