// Phone access in the real window with the real quenda-tunnel: the page's first tunnel call starts
// the tunnel program, the Devices view shows the network it runs; a phone (the tunnel tests' own
// QUIC client, written against the wire formats) reads the pairing dialog's QR code the way a
// camera does, dials the desktop on loopback, asks to pair and is approved in the window; the
// phone's WebSocket reaches this program's bridge through the tunnel's edge; the Devices view
// renames and revokes it, and revoking ends its connection. Last, the page's own check of the
// network screens runs in the same window on the network demo. Nothing leaves the machine: no
// STUN server, no port mapping and no Tor.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "phone/http.h"
#include "phone/pairing.h"
#include "phone/phone.h"
#include "program_window.h"
#include "support/page_script.h"

#include <webkit2/webkit2.h>

namespace {

using namespace window_testing;
namespace fs = std::filesystem;
namespace phone = quenda::tunnel::testing::phone;
using quenda::tunnel::testing::decode_code;
using quenda::tunnel::testing::pair_body;
using quenda::tunnel::testing::post_pair;
using quenda::tunnel::testing::upgrade_request;

constexpr const char* kDesktopName = "Mesa de teste";
// What the tunnel's edge closes a revoked phone's connection with.
constexpr std::uint64_t kRevokedClose = 261;

// A person who asked to approve every phone in the window, under a name of their own.
void network_preferences(const fs::path& home) {
  const fs::path config = home / "config" / "br.com.halvert.quenda";
  fs::create_directories(config);
  std::ofstream(config / "preferences.json")
      << Json({{"network", {{"desktopName", kDesktopName}, {"requireApproval", true}}}}).dump();
}

ProgramWindow& tunnel_window() {
  return program({.prepare = network_preferences,
                  .environment = {{"QUENDA_TUNNEL_BIN", QUENDA_TUNNEL_PROGRAM},
                                  // No Tor program there: the reserve fails without reaching out.
                                  {"QUENDA_TOR_BIN", "/nonexistent/tor"},
                                  {"QUENDA_TUNNEL_STUN", ""},
                                  {"QUENDA_TUNNEL_PORTMAP", "off"}}});
}

// Runs what would block on the phone apart from the main thread, whose context turns meanwhile:
// the window's events and the bridge's answers may need it.
template <typename Work>
auto beside_the_window(Work work) {
  auto running = std::async(std::launch::async, std::move(work));
  page_testing::spin_until(
      [&] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, kPatience);
  return running.get();
}

// The page's own call of a tunnel method; its result, or {"failed": problem}.
Json tunnel_call(ProgramWindow& window, const std::string& method, const Json& args = Json::object()) {
  return window.page("try { return await window.__QUENDA_HOST__.invoke('tunnel_call', " +
                     Json({{"command", method}, {"args", args}}).dump() +
                     "); } catch (problem) { return { failed: problem }; }");
}

// Waits for the element and clicks its middle through the X server, as a person does.
bool click_on(ProgramWindow& window, const std::string& selector) {
  const std::string element = "document.querySelector(" + Json(selector).dump() + ")";
  if (!window.wait_in_page(element + " !== null && !" + element + ".disabled")) {
    ADD_FAILURE() << "nothing to click at " << selector;
    return false;
  }
  const Json box = window.page(element + ".scrollIntoView({ block: 'center' }); const box = " + element +
                               ".getBoundingClientRect(); return [box.x + box.width / 2, box.y + box.height / 2];");
  return window.click({box[0].get<double>(), box[1].get<double>()});
}

std::string text_of(ProgramWindow& window, const std::string& selector) {
  const Json text = window.page("return document.querySelector(" + Json(selector).dump() + ")?.textContent ?? null");
  return text.is_string() ? text.get<std::string>() : "";
}

// The "tunnel://" events the page heard since the test began listening.
void record_tunnel_events(ProgramWindow& window) {
  ASSERT_EQ(window.page("if (window.__tunnelEvents) return true;"
                        "window.__tunnelEvents = [];"
                        "for (const channel of ['tunnel://state', 'tunnel://pair', 'tunnel://devices'])"
                        "  await window.__QUENDA_HOST__.listen(channel, (e) =>"
                        "    window.__tunnelEvents.push({ channel, ...(e.payload ?? e) }));"
                        "return true;"),
            true);
}

std::string heard(const std::string& channel, const std::string& event) {
  return "window.__tunnelEvents.some((e) => e.channel === " + Json(channel).dump() + " && e.event === " +
         Json(event).dump() + ")";
}

// The QR code on the pairing dialog's canvas, read from its pixels by an independent decoder.
std::string scan_pairing_code(ProgramWindow& window) {
  std::ifstream file(QUENDA_JSQR_SCRIPT);
  const std::string decoder{std::istreambuf_iterator<char>(file), {}};
  EXPECT_FALSE(decoder.empty()) << "the QR decoder is missing: " << QUENDA_JSQR_SCRIPT;
  // Drawn: the dialog sizes the canvas once the code is on it.
  EXPECT_TRUE(window.wait_in_page("document.querySelector('.mac-pair__qr canvas')?.style.width === '280px'"))
      << window.page("return document.querySelector('[data-overlay=\"pair\"]')?.innerText ?? null").dump();
  const Json text = window.page("const module = { exports: {} }; const exports = module.exports;" + decoder +
                                "\nconst canvas = document.querySelector('.mac-pair__qr canvas');"
                                "const image = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);"
                                "return module.exports(image.data, image.width, image.height)?.data ?? null;");
  return text.is_string() ? text.get<std::string>() : "";
}

// The desktop's direct port as the code names it: the phone dials it on loopback, never the
// machine's own network address.
std::uint16_t direct_port(ProgramWindow& window, const Json& code) {
  for (const auto& candidate : code.value("c", Json::array())) {
    if (candidate.value("t", "") != "lan") continue;
    const std::string address = candidate.value("a", "");
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  }
  // A machine with no network address but loopback: the port the status reports.
  const Json status = tunnel_call(window, "net.status");
  return status["direct"].value("port", std::uint16_t{0});
}

// The bridge's welcome to a phone's WebSocket opened through the edge with `token`: the device
// and desktop names this program gives it.
Json bridge_welcome(phone::Phone& phone, const std::string& token) {
  const std::int64_t stream = phone.open_stream('D');
  // The phone app shows its page from its own loopback, and the bridge takes only such origins.
  auto switched = phone::exchange(phone, stream, upgrade_request(token, {}, "/pty", "http://localhost"));
  if (!switched || switched->status != 101) {
    ADD_FAILURE() << "the edge did not open the WebSocket: " << (switched ? switched->body : "no answer");
    return nullptr;
  }
  phone.send(stream, phone::encode_frame({1, true, R"({"type":"hello","version":1})"}, true));
  std::string pending = switched->rest;
  for (int reads = 0; reads < 50; ++reads) {
    for (auto& frame : phone::take_frames(pending)) {
      if (frame.opcode == 1) return Json::parse(frame.payload, nullptr, false);
    }
    const std::string more = phone.read_some(stream, 1 << 16, 10s);
    if (more.empty()) break;
    pending += more;
  }
  ADD_FAILURE() << "the bridge sent no welcome";
  return nullptr;
}

// The quenda-tunnel children of this program, by their command lines.
std::vector<std::string> tunnel_children() {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name, state;
    pid_t parent = 0;
    if (!(stat >> pid >> name >> state >> parent) || parent != ::getpid()) continue;
    std::ifstream command(entry.path() / "cmdline");
    std::string line{std::istreambuf_iterator<char>(command), {}};
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.starts_with(QUENDA_TUNNEL_PROGRAM)) found.push_back(line);
  }
  return found;
}

TEST(TunnelWindow, the_page_starts_the_tunnel_and_the_devices_view_shows_its_network) {
  auto& window = tunnel_window();
  record_tunnel_events(window);
  window.page("location.hash = '#dispositivos'; return true;");
  ASSERT_TRUE(window.wait_in_page("document.querySelector('#view-dispositivos .mac-access') !== null"));

  // One child, the tunnel program serving this program's state folder.
  const auto children = tunnel_children();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_NE(children[0].find("serve-stdio --state-dir " + (data_folder(window.home()) / "tunnel").string() +
                             " --parent-pid " + std::to_string(::getpid())),
            std::string::npos)
      << children[0];

  // The page's net.start carried the name of the preferences; the status says the network runs.
  const Json status = tunnel_call(window, "net.status");
  ASSERT_FALSE(status.contains("failed")) << status.dump();
  EXPECT_EQ(status["desktop"]["name"], kDesktopName);
  EXPECT_GT(status["direct"].value("port", 0), 0) << status.dump();
  EXPECT_TRUE(window.wait_in_page("document.querySelector('.mac-access__name')?.textContent === " +
                                  Json(kDesktopName).dump()));
  EXPECT_EQ(text_of(window, ".mac-devices__paired .mac-device-list"), "") << "no phone is paired yet";
  // No Tor: the direct connection is up, the reserve failed, so the network reads as degraded and
  // still lets a phone pair.
  EXPECT_TRUE(window.wait_in_page("document.querySelector('.mac-network-badge')?.textContent === 'Rede com problema'"))
      << text_of(window, ".mac-network-badge") << " / " << status.dump();
}

TEST(TunnelWindow, a_phone_pairs_through_the_dialog_is_renamed_and_revoked_in_the_devices_view) {
  auto& window = tunnel_window();
  record_tunnel_events(window);
  window.page("location.hash = '#dispositivos'; return true;");
  ASSERT_TRUE(click_on(window, "#view-dispositivos .mac-access__actions .btn-primary"));

  // The code the dialog draws, as the phone's camera reads it.
  const std::string payload = scan_pairing_code(window);
  ASSERT_TRUE(payload.starts_with("QUENDA2.")) << payload;
  const Json code = decode_code(payload);
  EXPECT_EQ(code["v"], 2);
  EXPECT_EQ(code["d"]["n"], kDesktopName);
  EXPECT_EQ(window.page("return document.documentElement.outerHTML.includes(" + Json(payload).dump() + ")"), false)
      << "the code stays on the canvas";

  // The phone asks to pair; the window shows the approval code the tunnel announced.
  auto key = phone::PhoneKey::ed25519();
  phone::Options options;
  options.key = key;
  const std::uint16_t port = direct_port(window, code);
  auto handset = beside_the_window([&] { return phone::Phone::connect(phone::loopback(port), options); });
  ASSERT_TRUE(handset->handshake_completed());
  const std::int64_t pairing = handset->open_stream('D');
  handset->send(pairing, post_pair(pair_body(code, key->key_text, "Pixel da Ana")));
  ASSERT_TRUE(window.wait_in_page(heard("tunnel://pair", "pair.requested")));
  const Json requested = window.page("return window.__tunnelEvents.find((e) => e.event === 'pair.requested').data");
  EXPECT_EQ(requested["pairId"], code["pid"]);
  ASSERT_TRUE(window.wait_in_page("document.querySelector('.mac-pair__approval-code')?.textContent === " +
                                  requested["code"].dump()));
  EXPECT_EQ(text_of(window, ".mac-pair__approval-name"), "Pixel da Ana");
  ASSERT_TRUE(click_on(window, ".mac-pair__approval-actions .btn-primary"));

  const auto reply = beside_the_window([&] { return phone::read_reply(*handset, pairing); });
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  const Json answer = Json::parse(reply->body);
  const std::string device_id = answer["deviceId"];
  EXPECT_TRUE(window.wait_in_page(heard("tunnel://pair", "pair.completed")));
  EXPECT_TRUE(window.wait_in_page("document.querySelector('.mac-pair__success .mac-pair__heading')?.textContent"
                                  ".includes('Pixel da Ana') === true"));

  // From the success view to the Devices view, where the phone is listed.
  ASSERT_TRUE(click_on(window, ".mac-pair__success .btn-primary"));
  EXPECT_TRUE(window.wait_in_page("document.querySelector('[data-overlay=\"pair\"]') === null"));
  EXPECT_TRUE(window.wait_in_page("document.querySelector('.mac-device-row__title')?.textContent === 'Pixel da Ana'"))
      << text_of(window, "#view-dispositivos");

  // Its WebSocket reaches this program's bridge, which knows it by the name it paired with.
  const Json welcome = beside_the_window([&] { return bridge_welcome(*handset, answer["token"]); });
  ASSERT_TRUE(welcome.is_object());
  EXPECT_EQ(welcome["type"], "welcome") << welcome.dump();
  EXPECT_EQ(welcome["device"]["name"], "Pixel da Ana") << welcome.dump();
  EXPECT_EQ(welcome["desktop"]["name"], kDesktopName) << welcome.dump();
  EXPECT_TRUE(window.wait_in_page(heard("tunnel://devices", "session.opened")));
  EXPECT_TRUE(window.wait_in_page("document.querySelector('.mac-device-row.is-connected .mac-transport.is-direct') !== null"))
      << text_of(window, ".mac-device-row");

  // Renamed in place with the keyboard: the tunnel's registry and the bridge take the new name.
  ASSERT_TRUE(click_on(window, ".mac-device-row__actions .mac-tool:not(.is-danger)"));
  ASSERT_TRUE(window.wait_in_page("document.activeElement?.matches('.mac-device-row__rename input') === true"));
  ASSERT_TRUE(window.type("", {"ctrl+a"}));
  ASSERT_TRUE(window.type("Celular da Ana", {"Return"}));
  EXPECT_TRUE(window.wait_in_page("document.querySelector('.mac-device-row__title')?.textContent === 'Celular da Ana'"))
      << text_of(window, ".mac-device-row");
  const Json listed = tunnel_call(window, "devices.list");
  ASSERT_EQ(listed["devices"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["devices"][0]["name"], "Celular da Ana");
  const Json renamed = beside_the_window([&] { return bridge_welcome(*handset, answer["token"]); });
  ASSERT_TRUE(renamed.is_object());
  EXPECT_EQ(renamed["device"]["name"], "Celular da Ana") << renamed.dump();

  // Revoked through its dialog: the tunnel ends the phone's connection and the view drops it.
  ASSERT_TRUE(click_on(window, ".mac-device-row__actions .mac-tool.is-danger"));
  ASSERT_TRUE(click_on(window, ".MuiDialog-root .btn-danger"));
  const auto ended = beside_the_window([&] { return handset->wait_closed(); });
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->by_peer);
  EXPECT_EQ(ended->code, kRevokedClose);
  EXPECT_TRUE(window.wait_in_page("document.querySelector('.mac-device-row') === null"));
  EXPECT_TRUE(window.wait_in_page(heard("tunnel://devices", "devices.changed")));
  const Json revoked = tunnel_call(window, "devices.list");
  ASSERT_EQ(revoked["devices"].size(), 1u) << revoked.dump();
  EXPECT_EQ(revoked["devices"][0]["revoked"], true) << "the registry keeps it, marked";
}

TEST(TunnelWindow, the_diagnostics_list_the_tunnels_checks_and_the_doctor_answers) {
  auto& window = tunnel_window();
  window.page("location.hash = '#dispositivos'; return true;");
  ASSERT_TRUE(click_on(window, "#view-dispositivos .mac-access__actions .btn-quiet"));
  ASSERT_TRUE(click_on(window, ".mac-advanced__actions .btn-primary"));
  ASSERT_TRUE(window.wait_in_page("document.querySelectorAll('.mac-advanced__check-list li').length > 0"))
      << text_of(window, ".mac-advanced__checks") << " / " << text_of(window, ".mac-devices__error");
  const Json shown = window.page("return [...document.querySelectorAll('.mac-advanced__check-list li')]"
                                 ".map((check) => check.className === 'is-ok')");
  const Json report = tunnel_call(window, "diagnostics.run");
  ASSERT_TRUE(report.contains("checks")) << report.dump();
  Json verdicts = Json::array();
  for (const auto& check : report["checks"]) verdicts.push_back(check.value("ok", false));
  EXPECT_EQ(shown, verdicts) << report.dump();

  const Json doctor = window.page("try { return await window.__QUENDA_HOST__.invoke('tunnel_doctor'); }"
                                  "catch (problem) { return { failed: problem }; }");
  EXPECT_FALSE(doctor.contains("failed")) << doctor.dump();
  EXPECT_EQ(doctor["stateDir"], (data_folder(window.home()) / "tunnel").string()) << doctor.dump();
  EXPECT_TRUE(doctor["checks"]["state"]["ok"]) << doctor.dump();
}

// Sends the window to `address` beside the page it shows, as the page's own script would, and
// waits until the new page has loaded.
bool open_page(ProgramWindow& window, const std::string& address) {
  WebKitWebView* view = window.app().window("main")->web_view();
  if (window.page("const to = " + Json(address).dump() + "; setTimeout(() => location.assign(to), 0); return true;") != true) {
    return false;
  }
  return page_testing::spin_until(
      [&] {
        const char* uri = webkit_web_view_get_uri(view);
        return !webkit_web_view_is_loading(view) && uri != nullptr && std::string(uri).ends_with(address) &&
               window.page("return document.querySelector('#content') !== null") == true;
      },
      kPatience);
}

// The page's own check of the network screens, in this window's web view, on the network demo in
// place of the tunnel program; its verdict is the title. The window shows the page as it opens
// again afterwards.
TEST(TunnelWindow, the_network_check_fails_on_the_demo_in_the_real_window) {
  auto& window = tunnel_window();
  ASSERT_TRUE(open_page(window, "index.html?tunnel=demo&network-check=1"));
  EXPECT_TRUE(window.wait_in_page("/^(PASS|FAIL): /.test(document.title)"));
  EXPECT_TRUE(window.page("return document.title").get<std::string>().starts_with("PASS: Quenda v2 network flow"))
      << window.page("return document.title");
  EXPECT_TRUE(open_page(window, "index.html"));
}

}  // namespace
