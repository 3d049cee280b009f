/*
 * Converts bytes to and from base64url, base64, base32 and hexadecimal text, and holds the random
 * source, comparison, wiping and JSON escaping that go with them. The base64 and base32 code
 * shifts bits into an integer and takes them out again in pieces of another width. The decoders
 * answer malformed text with nullopt and tolerate stray bits in the last digit.
 * canonical_base64url adds the stricter test by encoding the result again, and encoded_id builds
 * on it. The functions share only constant alphabets, so they can be called in any order.
 */
#include "identity/encoding.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quenda::tunnel::identity {

namespace {

// nettle's base64 decoder accepts padding and blanks anywhere and does not report stray bits, so
// the strict forms the phone depends on are decoded here.
constexpr std::string_view url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view std_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view base32_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string encode_base64(std::span<const std::uint8_t> bytes, std::string_view alphabet,
                          bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Three bytes become four digits, highest bits first: 4d 61 6e joins to 0x4d616e, whose six-bit
  // values 19, 22, 5 and 46 give "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(group >> shift) & 0x3f];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte needs two digits and two need three. The missing low bits are zero, which
    // makes the output canonical: 4d gives 19 and 16, so "TQ", or "TQ==" with padding.
    std::uint32_t group = bytes[i] << 16;
    if (rest == 2) group |= bytes[i + 1] << 8;
    out += alphabet[(group >> 18) & 0x3f];
    out += alphabet[(group >> 12) & 0x3f];
    if (rest == 2) out += alphabet[(group >> 6) & 0x3f];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

int url_value(char c) {
  auto at = url_alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

void os_random(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so each
    // round asks only for the part still unfilled.
    ssize_t got = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("read random bytes: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
}

std::string base64url(std::span<const std::uint8_t> bytes) {
  return encode_base64(bytes, url_alphabet, false);
}

std::string base64(std::span<const std::uint8_t> bytes) {
  return encode_base64(bytes, std_alphabet, true);
}

std::optional<Bytes> decode_base64url(std::string_view text, bool skip_line_breaks) {
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t group = 0;
  int bits = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (skip_line_breaks && (c == '\r' || c == '\n')) continue;
    int value = url_value(c);
    if (value < 0) return std::nullopt;
    // At most 12 bits are pending here. Older bits that are already written drift out at the top
    // of the unsigned group, and the mask below ignores them.
    group = (group << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    ++digits;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((group >> bits) & 0xff));
    }
  }
  // A single digit left over holds six bits, too few for a byte. Digits are counted apart from
  // text.size() because skipped line breaks must not affect the test.
  if (digits % 4 == 1) return std::nullopt;
  return out;
}

bool canonical_base64url(std::string_view text, std::size_t size) {
  if (text.empty()) return false;
  auto bytes = decode_base64url(text);
  // Decoding drops unused low bits, so "TQ" and "TR" both give 4d. Only "TQ" comes back from
  // encoding, and "TR" is refused.
  return bytes && bytes->size() == size && base64url(*bytes) == text;
}

bool encoded_id(std::string_view text, std::string_view prefix, std::size_t size) {
  return text.starts_with(prefix) && canonical_base64url(text.substr(prefix.size()), size);
}

std::string base32(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::uint32_t group = 0;
  int bits = 0;
  for (std::uint8_t byte : bytes) {
    group = (group << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += base32_alphabet[(group >> bits) & 0x1f];
    }
  }
  // The last one to four bits are filled up with zeros on the right: ff gives 31, then 111 becomes
  // 11100, which is 28, so the text is "74".
  if (bits > 0) out += base32_alphabet[(group << (5 - bits)) & 0x1f];
  return out;
}

std::optional<Bytes> decode_base32(std::string_view text) {
  Bytes out;
  std::uint32_t group = 0;
  int bits = 0;
  for (char c : text) {
    auto value = base32_alphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    group = (group << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((group >> bits) & 0xff));
    }
  }
  // Lengths that no whole number of bytes produces.
  switch (text.size() % 8) {
    // One, three or six digits beyond a multiple of eight carry 5, 15 or 30 bits, and the last
    // digit adds no whole byte. Leftover bits in the accepted lengths are not checked: "75"
    // decodes to ff just as "74" does.
    case 1:
    case 3:
    case 6:
      return std::nullopt;
    default:
      return out;
  }
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
  }
  return out;
}

std::optional<Bytes> decode_hex(std::string_view text) {
  // Refusing odd lengths first keeps text[i + 1] inside the text. Empty text decodes to no bytes,
  // not to nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = nibble(text[i]);
    int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t difference = 0;
  // Differing bits are collected without an early exit, so the time does not show where the first
  // difference lies. The volatile accumulator keeps the compiler from adding a shortcut.
  for (std::size_t i = 0; i < a.size(); ++i) difference = difference | (a[i] ^ b[i]);
  return difference == 0;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  return equal_in_constant_time(
      std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
      std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

void wipe(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

std::string html_safe_json(const nlohmann::ordered_json& value, int indent) {
  // "<", ">" and "&" can only stand inside strings in JSON text, so replacing them everywhere
  // escapes exactly the string contents.
  std::string encoded = value.dump(indent);
  // The escapes stand for the same characters, so a JSON parser reads back the original value. The
  // reserved size is only a lower bound, since each escape turns one character into six.
  std::string out;
  out.reserve(encoded.size());
  for (char c : encoded) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace quenda::tunnel::identity
