// Nonces for page responses.
#pragma once

#include <string>

namespace host {

// A nonce for one response: 18 bytes from the operating system's random source as 24 base64
// characters. Throws std::system_error when the random source fails.
std::string make_response_nonce();

}  // namespace host
