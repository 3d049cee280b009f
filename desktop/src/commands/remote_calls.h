// The methods a paired phone calls over the bridge. Each runs what the page's command of the same
// name runs, with the phone's connection as the owner wherever the terminals tell owners apart,
// and terminal output goes to the channels the phone names.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/session.h"
#include "host/app.h"

namespace quenda::commands {

// One remote method for `session`: its value, or the text the phone shows. Blocks while the work
// runs; safe on several threads at once; throws nothing.
bridge::RemoteOutcome dispatch_remote_call(const std::shared_ptr<host::AppHandle>& app,
                                           const std::shared_ptr<bridge::BridgeSession>& session,
                                           std::string_view method, const nlohmann::json& args);

// The dispatcher the bridge server runs the phones' calls with. It holds the application weakly.
bridge::RemoteCallDispatcher remote_call_dispatcher(std::weak_ptr<host::AppHandle> app);

}  // namespace quenda::commands
