// The managed states that page commands take, found by type in the application's state registry.
#pragma once

#include "bridge/keep_awake.h"
#include "notch/state.h"
#include "prefs/prefs.h"
#include "tunnel/supervisor.h"
#include "workspace/ai/usage.h"
#include "workspace/browser/manager.h"
#include "workspace/docgraph/scan.h"
#include "workspace/files/find.h"
#include "workspace/preview/office.h"
#include "workspace/preview/roots.h"
#include "workspace/terminal/manager.h"
#include "workspace/watch/registry.h"

namespace quenda {

// Each of these is replaced by its subsystem's real state when that subsystem lands.
using TerminalManager = terminal::TerminalManager;
using UsageCache = ai::UsageCache;
using FindCache = files::FindCache;
using WatchRegistry = watch::WatchRegistry;
using PreviewRoots = preview::PreviewRoots;
using ScanRegistry = docgraph::ScanRegistry;
using OfficeQueue = preview::OfficeQueue;
using BrowserManager = browser::BrowserManager;
using NotchState = notch::NotchState;
using TunnelSupervisor = tunnel::TunnelSupervisor;
using KeepAwakeHandle = bridge::KeepAwakeHandle;

}  // namespace quenda
