/*
 * Turns raw Tor and candidate records into status records, and those into JSON, one overall state
 * word and a list of diagnostic checks. tor_status and fill_direct_from_snapshot translate the
 * incoming words; to_json, derive_state and build_diagnostics only read the result. The functions
 * share no state but depend on each other's exact strings: derive_state, for instance, looks for
 * the "tor_restarting" error that tor_status writes.
 */
#include "sidecar/status.h"

namespace quenda::tunnel {

OrderedJson to_json(const TorStatus& status) {
  OrderedJson out;
  out["state"] = status.state;
  out["progress"] = status.progress;
  if (!status.onion.empty()) out["onion"] = status.onion;
  out["published"] = status.published;
  if (!status.error.empty()) out["error"] = status.error;
  return out;
}

// The ordered JSON type keeps insertion order, so the order of assignments here is the order of
// keys in the output. Optional parts (desktop, error, mapping.external, stun.addr) are left out
// rather than sent as null or an empty string.
OrderedJson to_json(const NetStatus& status) {
  OrderedJson out;
  out["state"] = status.state;
  if (status.desktop) {
    OrderedJson desktop;
    desktop["id"] = status.desktop->id;
    desktop["name"] = status.desktop->name;
    desktop["publicKey"] = status.desktop->public_key;
    desktop["fingerprint"] = status.desktop->fingerprint;
    out["desktop"] = std::move(desktop);
  }
  OrderedJson direct;
  direct["state"] = status.direct.state;
  direct["port"] = status.direct.port;
  direct["candidates"] = OrderedJson::array();
  for (const auto& candidate : status.direct.candidates) {
    direct["candidates"].push_back({{"kind", candidate.kind}, {"addr", candidate.addr}});
  }
  OrderedJson mapping;
  mapping["protocol"] = status.direct.mapping_protocol;
  if (!status.direct.mapping_external.empty()) mapping["external"] = status.direct.mapping_external;
  direct["mapping"] = std::move(mapping);
  OrderedJson stun;
  stun["state"] = status.direct.stun_state;
  if (!status.direct.stun_addr.empty()) stun["addr"] = status.direct.stun_addr;
  direct["stun"] = std::move(stun);
  out["direct"] = std::move(direct);
  out["tor"] = to_json(status.tor);
  out["mdns"] = {{"state", status.mdns}};
  out["edge"] = {{"state", status.edge}};
  OrderedJson sessions;
  sessions["direct"] = status.sessions.direct;
  sessions["tor"] = status.sessions.tor;
  out["sessions"] = std::move(sessions);
  if (status.error) {
    OrderedJson error;
    error["code"] = status.error->code;
    error["message"] = status.error->message;
    out["error"] = std::move(error);
  }
  return out;
}

TorStatus tor_status(const TorState& state) {
  TorStatus status;
  status.onion = state.address;
  // Progress and published are copied first and then overridden by some phases: "starting" with
  // progress 40 reports 0, while "failed" keeps the 40.
  status.progress = state.progress;
  status.published = state.published;
  if (state.phase == "failed") {
    status.state = "failed";
    status.error = state.address_mismatch ? "tor_address_mismatch" : "tor_failed";
  } else if (state.phase == "starting") {
    status.state = "starting";
    status.progress = 0;
  } else if (state.phase == "published") {
    status.state = "ready";
    status.progress = 100;
  } else if (state.phase == "restarting") {
    // A restart shows as "starting" plus an error; derive_state uses that error to tell it from a
    // first start and answers "degraded".
    status.state = "starting";
    status.progress = 0;
    status.error = "tor_restarting";
  } else if (state.phase == "bootstrapping") {
    // Progress 99 is still "bootstrapping"; 100 is "ready" even though published may still be
    // false.
    status.state = state.progress >= 100 ? "ready" : "bootstrapping";
  } else {
    // Any phase not named above lands here, the empty string included.
    status.state = "disabled";
    status.progress = 0;
    status.published = false;
  }
  // The warning never replaces an error set above, and it disappears once progress reaches 100
  // because the state is then "ready".
  if (status.error.empty() && state.bootstrap_warning && status.state == "bootstrapping") {
    status.error = "tor_bootstrap_warning";
  }
  return status;
}

// The comparison is exact and case-sensitive, so "PCP" gives "none".
std::string mapping_protocol(std::string_view word) {
  if (word == "pcp" || word == "upnp") return std::string(word);
  if (word == "pmp" || word == "natpmp") return "natpmp";
  return "none";
}

void fill_direct_from_snapshot(NetStatus& status, const CandidateSnapshot& snapshot,
                               bool stun_configured, std::chrono::system_clock::time_point now) {
  status.direct.candidates.clear();
  for (const auto& candidate : snapshot.candidates) {
    // Only "stun" is renamed. Other types pass through unchanged, which is why build_diagnostics
    // can count "lan" and "ipv6" by kind.
    status.direct.candidates.push_back(
        {candidate.type == "stun" ? "reflexive" : candidate.type, candidate.address});
  }
  bool live = snapshot.mapping.live(now);
  if (live) {
    status.direct.mapping_protocol = mapping_protocol(snapshot.mapping.protocol);
    status.direct.mapping_external = snapshot.mapping.external;
  }
  status.direct.stun_addr.clear();
  if (!stun_configured) {
    status.direct.stun_state = "disabled";
    return;
  }
  // Searches the snapshot, not the list just filled, because there the type is already
  // "reflexive".
  for (const auto& candidate : snapshot.candidates) {
    if (candidate.type == "stun") {
      status.direct.stun_state = "ok";
      status.direct.stun_addr = candidate.address;
      return;
    }
  }
  // With a live mapping the state is "ok" with no address, so the diagnostics then show the word
  // "ok" as the detail.
  status.direct.stun_state = live ? "ok" : "failed";
}

// The order sets the priority: failed, then starting, then degraded. A listening socket with a
// running edge and failed Tor is "degraded", while the same with Tor disabled or still
// bootstrapping is "ready" unless mDNS failed.
std::string derive_state(const NetStatus& status) {
  if (status.direct.state != "listening") return "failed";
  if (status.edge == "failed") return "failed";
  if (status.edge != "running") return "starting";
  if (status.tor.state == "failed" || status.tor.error == "tor_restarting") return "degraded";
  if (status.mdns == "failed") return "degraded";
  return "ready";
}

std::string probe_sentence(const std::optional<ProbeResult>& probe) {
  if (!probe) return "o roteador não respondeu a PCP, NAT-PMP ou UPnP";
  std::string found;
  // Joins the offered names with commas: PCP and UPnP without NAT-PMP end as "pcp, upnp".
  auto add = [&](bool offered, const char* name) {
    if (!offered) return;
    if (!found.empty()) found += ", ";
    found += name;
  };
  add(probe->pcp, "pcp");
  add(probe->natpmp, "natpmp");
  add(probe->upnp, "upnp");
  if (found.empty()) return "o roteador não oferece mapeamento de porta";
  return "o roteador responde a " + found;
}

OrderedJson build_diagnostics(const std::string& probe, const NetStatus& status) {
  OrderedJson checks = OrderedJson::array();
  // Appends one entry and hands `ok` back, so the checks that count towards the verdict can be
  // kept in a variable. An empty detail leaves the key out.
  auto check = [&](const char* id, bool ok, const std::string& detail) {
    OrderedJson entry;
    entry["id"] = id;
    entry["ok"] = ok;
    if (!detail.empty()) entry["detail"] = detail;
    checks.push_back(std::move(entry));
    return ok;
  };
  auto count_kind = [&](std::string_view kind) {
    int count = 0;
    for (const auto& candidate : status.direct.candidates) count += candidate.kind == kind;
    return count;
  };
  const auto& direct = status.direct;
  const auto& tor = status.tor;

  bool identity =
      check("identity", status.desktop.has_value(),
            status.desktop ? status.desktop->fingerprint : "identidade ainda não carregada");
  bool listening = direct.state == "listening";
  bool listener = check("direct_listener", listening,
                        listening ? "udp " + std::to_string(direct.port) : direct.state);
  int lan = count_kind("lan");
  check("lan_candidates", lan > 0, std::to_string(lan) + " endereços locais");
  int ipv6 = count_kind("ipv6");
  check("ipv6", ipv6 > 0, std::to_string(ipv6) + " endereços IPv6 globais");
  bool mapped = direct.mapping_protocol != "none" && !direct.mapping_external.empty();
  // Without a usable mapping, the detail is the caller's probe text, which explains what the
  // router offers.
  check("port_mapping", mapped,
        mapped ? direct.mapping_protocol + " " + direct.mapping_external : probe);
  check("stun", direct.stun_state == "ok",
        direct.stun_addr.empty() ? direct.stun_state : direct.stun_addr);
  // Disabled Tor fails this check, although the verdict below accepts it.
  check("tor_process", tor.state != "disabled" && tor.state != "failed",
        tor.error.empty() ? tor.state : tor.state + " " + tor.error);
  check("tor_bootstrap", tor.progress >= 100, std::to_string(tor.progress) + "%");
  check("onion_published", tor.published, tor.onion);
  check("mdns", status.mdns == "announcing", status.mdns);
  bool edge = check("edge", status.edge == "running", status.edge);

  // Disabled Tor does not hurt the verdict. Enabled Tor must be complete: "ready" with progress
  // 100 but published false still counts as not ok.
  bool tor_ok =
      tor.state == "disabled" || (tor.state != "failed" && tor.progress >= 100 && tor.published);
  OrderedJson out;
  // Only identity, listener, edge and Tor decide. The LAN, IPv6, mapping, STUN and mDNS checks
  // inform, so `ok` can be true while some entries are false.
  out["ok"] = identity && listener && edge && tor_ok;
  out["checks"] = std::move(checks);
  return out;
}

}  // namespace quenda::tunnel
