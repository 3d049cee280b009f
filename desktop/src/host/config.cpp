/*
 * Answers permission questions from the grant table by exact command key or by URL prefix;
 * whatever matches no entry is refused.
 */
#include "host/config.h"

namespace host {

bool GrantTable::allows(std::string_view label, std::string_view plugin, std::string_view command) const {
  if (label != window_label) return false;
  std::string key;
  key.reserve(plugin.size() + 1 + command.size());
  key.append(plugin).append("|").append(command);
  return commands.contains(key);
}

bool GrantTable::opener_allows(std::string_view url) const {
  for (const auto& pattern : opener_scope) {
    // Patterns are a literal prefix followed by one trailing "*".
    std::string_view prefix(pattern);
    if (!prefix.empty() && prefix.back() == '*') prefix.remove_suffix(1);
    if (url.size() > prefix.size() && url.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace host
