// How many terminal sessions are open, for the question before quitting.
#pragma once

#include <cstddef>
#include <optional>

#include "host/app.h"

namespace quenda {

// The number of sessions of the registered terminal manager; nothing when none is registered.
std::optional<std::size_t> open_terminal_sessions(host::AppHandle& app);

}  // namespace quenda
