// Secrets drawn from the operating system's random source: response nonces and call tokens.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace host {

// Fills `bytes` from the operating system's random source. An interrupted read is tried again,
// a bounded number of times; any other failure, or interruptions that do not stop, throw
// std::system_error naming it, so a source that keeps failing is an error and never a wait.
void fill_random(std::span<unsigned char> bytes);

// A nonce for one response: 18 random bytes as 24 base64 characters. Throws std::system_error
// when the random source fails.
std::string make_response_nonce();

// `bytes` bytes from the operating system's random source as lower-case hexadecimal digits.
// Throws std::system_error when the random source fails.
std::string random_hex(std::size_t bytes);

// The secret a window's page shows on each of its calls: 32 random bytes as 64 lowercase hex
// digits. Throws std::system_error when the random source fails.
std::string make_call_token();

}  // namespace host
