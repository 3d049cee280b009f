// The page's tunnel_doctor: quenda-tunnel run once in its doctor mode, apart from the service, and
// the one JSON object it prints.
#pragma once

#include <chrono>

#include "tunnel/problem.h"
#include "tunnel/supervisor.h"

namespace quenda::tunnel {

// The longest a doctor run may take and the most it may print before it is taken for broken.
inline constexpr std::chrono::seconds kDoctorLimit{30};
inline constexpr std::size_t kDoctorOutputCap = 1 << 20;

// Runs `doctor --state-dir <state> [--tor-bin <tor>]` in a process group of its own and gives
// back the object it printed, unchanged, whatever its exit code. doctor_unavailable when it cannot
// be run or outlives `limit` (its group is then killed and reaped); doctor_invalid when its output
// is anything but one JSON object or passes kDoctorOutputCap.
Outcome run_tunnel_doctor(const SupervisorSetup& setup, std::chrono::milliseconds limit = kDoctorLimit);

}  // namespace quenda::tunnel
