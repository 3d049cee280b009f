/*
 * Checks the nonce and every script hash, then joins the policy's directives into one header
 * value, so bad input throws before any text is built.
 */
#include "app/csp.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "app/pages.h"

namespace quenda::appconfig {
namespace {

// base64 and base64url, with padding: the characters a nonce source may hold.
bool is_nonce(std::string_view nonce) {
  const auto body_end = std::find_if(nonce.begin(), nonce.end(), [](char c) { return c == '='; });
  // Spaces, quotes and semicolons fail here, so a nonce cannot close its source or start another
  // directive.
  const bool body_ok = std::all_of(nonce.begin(), body_end, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '-' || c == '_';
  });
  // Counts everything from the first '=' on: "ab=c" gives 2 and passes the length test, so only
  // the last check rejects it.
  const auto padding = static_cast<std::size_t>(nonce.end() - body_end);
  return body_end != nonce.begin() && body_ok && padding <= 2 &&
         std::all_of(body_end, nonce.end(), [](char c) { return c == '='; });
}

}  // namespace

std::string content_security_policy(const Policy& policy, std::span<const std::string> script_hashes,
                                    std::string_view nonce) {
  if (!is_nonce(nonce)) throw std::invalid_argument("page policy: the nonce is not base64 text");
  for (const auto& hash : script_hashes) {
    if (!is_script_hash(hash)) throw std::invalid_argument("page policy: not a script hash: " + hash);
  }
  const std::string nonce_source = "'nonce-" + std::string(nonce) + "'";
  std::string header;
  for (const Directive& directive : policy) {
    if (!header.empty()) header += "; ";
    header.append(directive.name).append(" ").append(directive.sources);
    if (directive.name == "script-src") {
      // Hashes go in verbatim and must carry their own single quotes.
      for (const auto& hash : script_hashes) header.append(" ").append(hash);
    }
    // Matched by exact name: a policy lacking these directives gets no nonce, not even in
    // default-src.
    if (directive.name == "script-src" || directive.name == "style-src") {
      header.append(" ").append(nonce_source);
    }
  }
  return header;
}

}  // namespace quenda::appconfig
