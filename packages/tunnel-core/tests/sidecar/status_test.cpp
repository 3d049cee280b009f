/*
 * Checks how the sidecar's internal state becomes the status it reports, how diagnostics word that
 * state, which start arguments are accepted and how often state events go out. Most cases are
 * pure: a table row or a hand-built NetStatus goes through one function and the result is compared
 * as a value or as JSON text. The StateEmitter tests at the end run on real time instead: one
 * callback builds a status from an atomic counter, and the other records what is sent.
 */
#include "sidecar/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sidecar/emitter.h"
#include "sidecar/runtime.h"
#include "sidecar/service_error.h"

namespace quenda::tunnel {
namespace {

using namespace std::chrono_literals;

// Progress is kept only while bootstrapping or after a failure: starting at 30 is reported as 0,
// and published at 80 as 100. Bootstrapping at 100 already counts as ready and drops its warning,
// though nothing is published yet. A stopped Tor loses its published flag, a failed one keeps it.
TEST(TorStatus, supervisor_phases_map_to_wire_states) {
  struct Case {
    TorState state;
    TorStatus expected;
  } cases[] = {
      {{"failed", "a.onion", 40, false, true, false},
       {"failed", 40, "a.onion", true, "tor_failed"}},
      {{"failed", "a.onion", 40, false, false, true},
       {"failed", 40, "a.onion", false, "tor_address_mismatch"}},
      {{"starting", "a.onion", 30, false, false, false}, {"starting", 0, "a.onion", false, ""}},
      {{"published", "a.onion", 80, false, true, false}, {"ready", 100, "a.onion", true, ""}},
      {{"restarting", "a.onion", 80, false, false, false},
       {"starting", 0, "a.onion", false, "tor_restarting"}},
      {{"bootstrapping", "a.onion", 45, true, false, false},
       {"bootstrapping", 45, "a.onion", false, "tor_bootstrap_warning"}},
      {{"bootstrapping", "a.onion", 100, true, false, false}, {"ready", 100, "a.onion", false, ""}},
      {{"stopped", "a.onion", 100, false, true, false}, {"disabled", 0, "a.onion", false, ""}},
  };
  for (const auto& c : cases) {
    // Both sides pass through the same to_json, so this compares values only; the exact text is
    // pinned below, for a stopped record.
    EXPECT_EQ(to_json(tor_status(c.state)), to_json(c.expected)) << c.state.phase;
  }
}

// Baseline with a listening direct part. The default TorStatus reads as disabled, which does not
// keep the overall state from being ready.
NetStatus running(std::string edge, std::string mdns, TorStatus tor = {}) {
  NetStatus status;
  status.direct.state = "listening";
  status.direct.port = 4740;
  status.edge = std::move(edge);
  status.mdns = std::move(mdns);
  status.tor = std::move(tor);
  return status;
}

// A failed edge fails the whole, while a failed mDNS only degrades it. An edge that is merely
// stopped reads as starting as long as the direct part listens; the default record, where neither
// runs, reads as failed.
TEST(NetStatus, overall_state_follows_the_weakest_part) {
  struct Case {
    NetStatus status;
    const char* state;
  } cases[] = {
      {running("running", "announcing"), "ready"},
      {running("running", "failed"), "degraded"},
      {running("stopped", "announcing"), "starting"},
      {running("failed", "announcing"), "failed"},
      {running("running", "disabled", {"starting", 0, "", false, "tor_restarting"}), "degraded"},
      {running("running", "disabled", {"failed", 0, "", false, "tor_failed"}), "degraded"},
      {NetStatus{}, "failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_state(c.status), c.state);
}

// The text pins key order and the absence of unset fields, such as Tor's address and reason. Its
// state is the stored "stopped", although derive_state gives "failed" for the same record, so
// serializing does not derive the state.
TEST(NetStatus, stopped_record_has_its_fixed_shape) {
  EXPECT_EQ(to_json(NetStatus{}).dump(),
            R"({"state":"stopped","direct":{"state":"stopped","port":0,"candidates":[],)"
            R"("mapping":{"protocol":"none"},"stun":{"state":"disabled"}},"tor":{"state":)"
            R"("disabled","progress":0,"published":false},"mdns":{"state":"disabled"},)"
            R"("edge":{"state":"stopped"},"sessions":{"direct":0,"tor":0}})");
}

TEST(NetStatus, snapshot_fills_candidates_mapping_and_stun) {
  auto now = std::chrono::system_clock::now();
  CandidateSnapshot snapshot{4740,
                             {{"lan", "192.0.2.7:4740", ""}, {"stun", "198.51.100.1:5000", ""}},
                             {"pmp", "203.0.113.9:4740", now + 1h}};
  NetStatus status = running("running", "announcing");
  // The time is an argument, so expiry is tested without waiting. Internal names change on the way
  // out: "stun" becomes "reflexive" and "pmp" becomes "natpmp".
  fill_direct_from_snapshot(status, snapshot, true, now);
  auto direct = to_json(status)["direct"];
  EXPECT_EQ(direct["candidates"][1]["kind"], "reflexive");
  EXPECT_EQ(direct["mapping"].dump(), R"({"protocol":"natpmp","external":"203.0.113.9:4740"})");
  EXPECT_EQ(direct["stun"].dump(), R"({"state":"ok","addr":"198.51.100.1:5000"})");

  // One second past its end the mapping is reported as none. Dropping the last candidate, the STUN
  // one, turns that part to failed, not to disabled.
  snapshot.mapping.good_until = now - 1s;
  snapshot.candidates.pop_back();
  // A fresh status, so that nothing from the first fill can remain in it.
  NetStatus expired = running("running", "announcing");
  fill_direct_from_snapshot(expired, snapshot, true, now);
  EXPECT_EQ(to_json(expired)["direct"]["mapping"].dump(), R"({"protocol":"none"})");
  EXPECT_EQ(to_json(expired)["direct"]["stun"].dump(), R"({"state":"failed"})");
}

TEST(Diagnostics, verdict_needs_identity_listener_edge_and_a_usable_tor) {
  NetStatus ready = running("running", "announcing", {"ready", 100, "a.onion", false, ""});
  ready.desktop = DesktopStatus{"d", "pc", "k", "0123456789abcdef"};
  auto unpublished = build_diagnostics("mapeamento desativado", ready);
  EXPECT_EQ(unpublished["ok"], false);
  EXPECT_EQ(unpublished["checks"][8].dump(),
            R"({"id":"onion_published","ok":false,"detail":"a.onion"})");
  // Only this flag changes between the two verdicts, so the unpublished address alone was holding
  // back the first one.
  ready.tor.published = true;
  EXPECT_EQ(build_diagnostics("x", ready)["ok"], true);

  NetStatus stopped;
  auto idle = build_diagnostics("mapeamento desativado", stopped);
  EXPECT_EQ(idle["ok"], false);
  // Stops the test here if the list changes, because the lines below pick checks by position. A
  // stopped record still lists all of them.
  ASSERT_EQ(idle["checks"].size(), 11u);
  EXPECT_EQ(idle["checks"][0]["detail"], "identidade ainda não carregada");
  EXPECT_EQ(idle["checks"][4]["detail"], "mapeamento desativado");
  EXPECT_EQ(idle["checks"][7]["detail"], "0%");
}

// No result at all means that the router stayed silent; a result with every flag off means that it
// answered but offers nothing. The flags run in the order PCP, NAT-PMP, UPnP.
TEST(Diagnostics, probe_sentences) {
  EXPECT_EQ(probe_sentence(std::nullopt), "o roteador não respondeu a PCP, NAT-PMP ou UPnP");
  EXPECT_EQ(probe_sentence(ProbeResult{}), "o roteador não oferece mapeamento de porta");
  EXPECT_EQ(probe_sentence(ProbeResult{true, false, true}), "o roteador responde a pcp, upnp");
}

// The limit of 48 counts characters, not bytes: the last name has 4 + 44 = 48 characters in 50
// bytes and passes. Invalid UTF-8 and blank names are refused, as are tab and DEL, but the
// two-byte control U+0085 is let through.
TEST(NetStart, desktop_names) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"Meu PC", true},
      {std::string(48, 'a'), true},
      {std::string(49, 'a'), false},
      {"tab\there", false},
      {"del\x7f", false},
      {"nel\xc2\x85", true},
      {"   ", false},
      {"", false},
      {"\xff\xfe", false},
      {"ação" + std::string(44, 'x'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_desktop_name(c.name), c.valid) << c.name;
}

// A missing argument and a JSON null both mean "not given", so the configured list or else the
// defaults apply. An empty array is a choice of its own and gives no servers. An entry may have
// 255 bytes but not 256.
TEST(NetStart, stun_lists) {
  using Json = nlohmann::ordered_json;
  std::vector<std::string> configured{"own.example:3478"};
  EXPECT_EQ(stun_servers(nullptr, std::nullopt), default_stun_servers());
  Json null = nullptr;
  EXPECT_EQ(stun_servers(&null, configured), configured);
  Json empty = Json::array();
  EXPECT_TRUE(stun_servers(&empty, std::nullopt).empty());
  Json longest = {std::string(255, 'h')};
  EXPECT_EQ(stun_servers(&longest, std::nullopt).size(), 1u);
  Json refused[] = {Json::array({"a:1", "a:1", "a:1", "a:1", "a:1", "a:1", "a:1", "a:1", "a:1"}),
                    Json::array({""}),
                    Json::array({"   "}),
                    Json::array({std::string(256, 'h')}),
                    Json::array({1}),
                    Json("a:1")};
  for (const auto& stun : refused) {
    try {
      stun_servers(&stun, std::nullopt);
      // Without this, a list accepted by mistake would skip the catch and pass unnoticed.
      ADD_FAILURE() << stun.dump();
    } catch (const ServiceError& error) {
      EXPECT_EQ(error.code(), "args_invalid");
    }
  }
}

TEST(StateEmitter, burst_of_triggers_gives_at_most_two_events_an_interval_apart) {
  // The callbacks use these three by reference, so they are declared before the emitter and
  // destroyed after it.
  std::atomic<int> version{0};
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> sent;
  StateEmitter emitter(
      250ms,
      [&] {
        NetStatus status;
        status.direct.port = version.load();
        return status;
      },
      [&](const OrderedJson&) {
        std::lock_guard lock(mutex);
        sent.push_back(std::chrono::steady_clock::now());
      });
  auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 50; ++i) {
    version = i;
    emitter.trigger();
    // Sleeping until a time counted from the start avoids drift: the 50 triggers take about 100
    // ms, well inside one interval.
    std::this_thread::sleep_until(start + i * 2ms);
  }
  // Long enough for the gathered second event; the emitter is then closed with nothing new.
  std::this_thread::sleep_for(600ms);
  emitter.close();
  std::lock_guard lock(mutex);
  ASSERT_GE(sent.size(), 1u);
  ASSERT_LE(sent.size(), 2u);
  if (sent.size() == 2) {
    EXPECT_GE(sent[1] - sent[0], 250ms);
  }
}

TEST(StateEmitter, unchanged_status_sends_nothing_and_close_sends_the_last_change) {
  std::atomic<int> version{1};
  std::atomic<int> events{0};
  StateEmitter emitter(
      250ms,
      [&] {
        NetStatus status;
        status.direct.port = version.load();
        return status;
      },
      [&](const OrderedJson&) { ++events; });
  emitter.trigger();
  std::this_thread::sleep_for(100ms);
  emitter.trigger();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(events, 1);
  // No trigger follows this change, so the event counted next can only come from close taking a
  // last snapshot itself. A second close finds nothing new to send.
  version = 2;
  emitter.close();
  EXPECT_EQ(events, 2);
  emitter.close();
  EXPECT_EQ(events, 2);
}

}  // namespace
}  // namespace quenda::tunnel
