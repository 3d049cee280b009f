// The managed states that page commands take, found by type in the application's state registry.
#pragma once

#include "lib/prefs.h"
#include "workspace/terminal/manager.h"

namespace quenda {

// Each of these is replaced by its subsystem's real state when that subsystem lands.
using TerminalManager = terminal::TerminalManager;
struct UsageCache {};
struct FindCache {};
struct WatchRegistry {};
struct PreviewRoots {};
struct ScanRegistry {};
struct OfficeQueue {};
struct BrowserManager {};
struct NotchState {};
struct TunnelSupervisor {};
struct KeepAwakeHandle {};

}  // namespace quenda
