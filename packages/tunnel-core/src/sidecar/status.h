// The status records the desktop reads: NetStatus, TorStatus and Diagnostics.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sidecar/components.h"

namespace quenda::tunnel {

using OrderedJson = nlohmann::ordered_json;

struct TorStatus {
  std::string state = "disabled";  // "disabled", "starting", "bootstrapping", "ready", "failed"
  int progress = 0;
  std::string onion;  // optional
  bool published = false;
  std::string error;  // optional
  bool operator==(const TorStatus&) const = default;
};

struct CandidateStatus {
  std::string kind;
  std::string addr;
};

struct StatusError {
  std::string code;
  std::string message;
};

struct SessionCounts {
  int direct = 0;
  int tor = 0;
};

struct DesktopStatus {
  std::string id;
  std::string name;
  std::string public_key;
  std::string fingerprint;
};

struct NetStatus {
  std::string state = "stopped";
  std::optional<DesktopStatus> desktop;
  struct {
    std::string state = "stopped";
    int port = 0;
    std::vector<CandidateStatus> candidates;
    std::string mapping_protocol = "none";
    std::string mapping_external;
    std::string stun_state = "disabled";
    std::string stun_addr;
  } direct;
  TorStatus tor;
  std::string mdns = "disabled";
  std::string edge = "stopped";
  SessionCounts sessions;
  std::optional<StatusError> error;
};

OrderedJson to_json(const TorStatus& status);
OrderedJson to_json(const NetStatus& status);

// The TorStatus that represents a Tor supervisor state.
TorStatus tor_status(const TorState& state);

// "pcp" and "upnp" stay, "pmp" and "natpmp" become "natpmp", anything else "none".
std::string mapping_protocol(std::string_view word);

// Fills direct.candidates, direct.mapping (only a live mapping shows) and direct.stun from a
// collector snapshot. STUN is "disabled" without STUN servers; "ok" with the first STUN
// candidate's address, or without an address while a mapping is live; else "failed".
void fill_direct_from_snapshot(NetStatus& status, const CandidateSnapshot& snapshot,
                               bool stun_configured, std::chrono::system_clock::time_point now);

// The overall state of a running network from its parts.
std::string derive_state(const NetStatus& status);

// The Portuguese sentence about the router's port-mapping services; nullopt stands for a probe
// that failed or ran out of time.
std::string probe_sentence(const std::optional<ProbeResult>& probe);

// The eleven checks of diagnostics.run and the overall verdict.
OrderedJson build_diagnostics(const std::string& probe, const NetStatus& status);

}  // namespace quenda::tunnel
