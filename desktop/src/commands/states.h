// The managed states that page commands take, found by type in the application's state registry.
#pragma once

#include "bridge/keep_awake.h"
#include "lib/prefs.h"
#include "notch/state.h"
#include "tunnel/supervisor.h"
#include "workspace/ai/usage.h"
#include "workspace/browser/manager.h"
#include "workspace/terminal/manager.h"
#include "workspace/watch/registry.h"

namespace quenda {

// Each of these is replaced by its subsystem's real state when that subsystem lands.
using TerminalManager = terminal::TerminalManager;
using UsageCache = ai::UsageCache;
struct FindCache {};
using WatchRegistry = watch::WatchRegistry;
struct PreviewRoots {};
struct ScanRegistry {};
struct OfficeQueue {};
using BrowserManager = browser::BrowserManager;
using NotchState = notch::NotchState;
using TunnelSupervisor = tunnel::TunnelSupervisor;
using KeepAwakeHandle = bridge::KeepAwakeHandle;

}  // namespace quenda
