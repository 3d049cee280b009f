// Redaction of secrets before anything is logged or kept for `logs.tail`.
//
// Every pass is a single left-to-right scans: their cost is linear in the text and they use no
// recursion, so a line of any length (the protocol allows 256 KiB) is safe to redact.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quenda::tunnel {

// Replaces key-like words and `secret=`, `token=` and `key=` assignments:
// - a word starting with a known key prefix (any letter case) keeps the prefix as written and
//   gets "[redacted]" in place of the rest; a pairing code ("QUENDA2." ...) becomes "[redacted]";
// - "token=abc&x=1" becomes "token=[redacted]&x=1" (the value ends at "&" or white space);
// - the value of a quoted key whose name holds "secret", "token" or "key" (any letter case), as
//   JSON and the texts that quote it write it: `"proxySecret": "abc"` becomes
//   `"proxySecret": "[redacted]"`, with single or escaped quotes too, and a value cut off by the
//   end of the text is hidden to that end.
std::string redact_text(std::string_view text);

// Redacts one field value under its name: a name containing "secret", "token" or "key" (any
// letter case) hides the value whatever it is; otherwise texts go through redact_text, objects and
// arrays element by element, and numbers and booleans stay.
nlohmann::json redact_value(std::string_view name, const nlohmann::json& value);

// Every field of `fields` through redact_value; null for a missing or empty set.
nlohmann::json redact_fields(const nlohmann::json& fields);

}  // namespace quenda::tunnel
