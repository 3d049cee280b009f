// The explorer's request to drag files out of the window natively. The drag starts on the main
// thread, which this platform answers with "unsupported": there is no native drag to start.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "lib/command_error.h"

namespace quenda::files {

// How long the request waits for the main thread's answer.
inline constexpr std::chrono::seconds kDragOutPatience{3};

// The paths that can be dragged, in their order: not empty, no control character (below 32, or
// 127 to 159), absolute, existing (links followed).
std::vector<std::string> draggable_paths(const std::vector<std::string>& paths);

// What the main thread answers for a drag of `paths`: always "unsupported" here.
CommandError start_drag_out(const std::vector<std::string>& paths);

// Keeps the draggable paths ("not_found" when none is left), posts `on_main_thread` with them to
// the main thread and waits up to `patience` for its answer: "timeout" when none comes, or the
// task ends without one. Blocks its thread for that long: run it on the blocking pool.
Expected<std::monostate> drag_out(const std::vector<std::string>& paths,
                                  std::function<CommandError(const std::vector<std::string>&)> on_main_thread,
                                  std::chrono::milliseconds patience = kDragOutPatience);

}  // namespace quenda::files
