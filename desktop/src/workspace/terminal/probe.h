// The shell probe: the page's onboarding starts a shell once, shows what it prints first, and ends
// it.
#pragma once

#include <filesystem>
#include <string_view>

#include "host/ipc.h"
#include "workspace/terminal/manager.h"

namespace quenda::terminal {

// Runs `shell` (blank: the default shell) with its usual arguments in `cwd` (blank: the home
// folder) on a 80 x 12 terminal and answers {"shell": ShellInfo, "output": its first output}.
// The first read is waited for 1.6 s at most; then the shell is ended with SIGHUP, and with SIGKILL
// when it is still there 400 ms later, so a shell that ignores hang-ups never holds the caller.
Outcome<host::Json> probe_shell(const TerminalPrefs& prefs, std::string_view shell,
                                std::string_view cwd, const std::filesystem::path& home,
                                const Translate& translate);

}  // namespace quenda::terminal
