// Which plug-in commands of the host the page may call, and which addresses the opener may open.
// The program's own commands are not governed by this table.
#pragma once

#include "host/config.h"

namespace quenda::appconfig {

// Every grant is for the window "main" only; nothing of the file-system plug-in (the page reaches
// files through the program's own commands) and not the process plug-in's exit (the page quits
// through the program's quit command).
host::GrantTable page_grants();

}  // namespace quenda::appconfig
