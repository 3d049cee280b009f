// Where the usage endpoints are. Each provider has a default host; a variable of the environment
// may put another base in front of the fixed path (a test server, a company proxy), but only one
// that keeps the token private: https, or plain http to a loopback address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenda::notch {

inline constexpr std::string_view kClaudeUsagePath = "/api/oauth/usage";
inline constexpr std::string_view kCodexUsagePath = "/backend-api/wham/usage";

// https://api.anthropic.com, or QUENDA_CLAUDE_USAGE_ENDPOINT, followed by kClaudeUsagePath.
std::string claude_usage_url();
// https://chatgpt.com, or QUENDA_CODEX_USAGE_ENDPOINT, followed by kCodexUsagePath.
std::string codex_usage_url();

// `value` without a final slash when it is "https://host[:port][/prefix]" or the same with http
// and a loopback IP literal as host (127.x.y.z, [::1]); none for anything else, including
// credentials, a query or a fragment in it, or blanks and control characters.
std::optional<std::string> accepted_endpoint_base(std::string_view value);

}  // namespace quenda::notch
