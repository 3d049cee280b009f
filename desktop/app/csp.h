// The content-security policies of the page and the header value the host sends with each page.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace quenda::appconfig {

struct Directive {
  std::string_view name;     // "script-src"
  std::string_view sources;  // "'self' blob:"
};

// The directives in the order they are written into the header.
using Policy = std::array<Directive, 8>;

// What every release runs under: no eval and no inline script; loopback servers on any port (the
// local browser's debugging socket among them); the preview scheme in frames.
inline constexpr Policy production_policy{{
    {"connect-src", "'self' ipc: http://ipc.localhost http://127.0.0.1:* ws://127.0.0.1:*"},
    {"default-src", "'self'"},
    {"font-src", "'self' data:"},
    {"frame-src", "'self' blob: preview: http://preview.localhost"},
    {"img-src", "'self' data: blob:"},
    {"script-src", "'self'"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"worker-src", "'self' blob:"},
}};

// For a page served by the development server on 127.0.0.1 with hot reload, which evaluates code.
inline constexpr Policy development_policy{{
    {"connect-src", "'self' ipc: http://ipc.localhost http://127.0.0.1:* ws://127.0.0.1:*"},
    {"default-src", "'self' http://127.0.0.1:*"},
    {"font-src", "'self' data: http://127.0.0.1:*"},
    {"frame-src", "'self' blob: preview: http://preview.localhost"},
    {"img-src", "'self' data: blob: http://127.0.0.1:*"},
    {"script-src", "'self' 'unsafe-inline' 'unsafe-eval' http://127.0.0.1:*"},
    {"style-src", "'self' 'unsafe-inline' http://127.0.0.1:*"},
    {"worker-src", "'self' blob:"},
}};

// One Content-Security-Policy header value: "name sources; name sources; …" in the policy's order,
// with every script hash and "'nonce-<nonce>'" added to script-src and the nonce to style-src.
// Throws std::invalid_argument when the nonce is empty or holds anything but base64 characters,
// or a hash is not of the form "'sha256-<base64>'", since either would let text into the header.
std::string content_security_policy(const Policy& policy, std::span<const std::string> script_hashes,
                                    std::string_view nonce);

}  // namespace quenda::appconfig
