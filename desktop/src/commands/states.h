// The managed states that page commands take, found by type in the application's state registry.
#pragma once

namespace quenda {

// Each of these is replaced by its subsystem's real state when that subsystem lands.
struct PrefsState {};
struct TerminalManager {};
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
