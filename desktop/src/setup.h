// The one-time setup step, run by the host on the main thread inside the event loop before any
// page call or window event is handled.
#pragma once

#include "host/app.h"

namespace quenda {

void setup_app(host::App& app);

}  // namespace quenda
