// Remote-access preparation over a real resource folder and real loopback sockets.
#include <map>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/remote_prep.h"
#include "lib/stderr_capture.h"
#include "support/headless_app.h"
#include "support/temp_home.h"

namespace quenda {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::TempHome;
using testing::write_file;

// Prepares remote access against a temporary resource folder, a supplied environment and real
// loopback sockets, then checks the listener, the tunnel settings and the log. Fixture::prepare
// passes these inputs to prepare_remote_access and returns the result with everything written to
// standard error meanwhile. The lookup built here owns its map, so it stays valid after the
// caller's map is gone, and it tells an unset variable (no value) from one set to nothing. The
// tests therefore do not depend on QUENDA variables of the machine they run on.
i18n::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct Fixture {
  TempHome home;
  std::shared_ptr<testing::HeadlessApp> app;

  explicit Fixture(bool with_page = true) {
    host::AppDirs dirs = host::AppDirs::resolve("br.com.halvert.quenda");
    // The resource folder is replaced before the application takes the folders, so the phone page
    // is looked up inside the temporary home.
    dirs.resources = home.path() / "resources";
    if (with_page) write_file(*dirs.resources / "mobile" / "mobile.html", "<!doctype html>");
    app = std::make_shared<testing::HeadlessApp>(std::move(dirs));
  }

  struct Outcome {
    std::optional<RemoteAccess> access;
    std::string log;
  };
  Outcome prepare(std::map<std::string, std::string> env, std::vector<std::string> args = {"quenda-desktop"}) {
    // Capturing starts before the call and ends after it, so the returned log covers exactly one
    // preparation.
    StderrCapture capture;
    auto access = prepare_remote_access(app, args, bridge::unavailable_remote_calls(), env_of(std::move(env)));
    return {std::move(access), capture.finish()};
  }
};

// A port that something else holds for the life of the object.
struct TakenPort {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  // Asking for port 0 lets the system choose a free one, which is then read back. If the wanted
  // port cannot be bound or listened on, port stays 0 and callers have to check it.
  explicit TakenPort(std::uint16_t wanted) {
    boost::system::error_code error;
    acceptor.open(tcp::v4(), error);
    acceptor.bind({asio::ip::address_v4::loopback(), wanted}, error);
    if (!error) acceptor.listen(8, error);
    port = error ? 0 : acceptor.local_endpoint().port();
  }
};

// One leading plus is accepted, so "+8080" gives 8080, but a second plus, a trailing space or a
// hexadecimal prefix gives no port. The value must lie between 1 and 65535: both 0 and 65536 are
// refused.
TEST(RemotePrep, bridge_port_variable_accepts_only_whole_ports) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {{"+8080", 8080}, {"8080", 8080}, {"65535", 65535}, {"8080 ", std::nullopt},
                        {"0", std::nullopt}, {"-1", std::nullopt}, {"65536", std::nullopt},
                        {"", std::nullopt}, {"++1", std::nullopt}, {"0x10", std::nullopt},
                        {std::nullopt, std::nullopt}, {"0003720", std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(bridge_port_from(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt), c.port)
        << c.value.value_or("(unset)");
  }
}

TEST(RemotePrep, secret_is_43_base64url_characters_and_new_each_time) {
  std::string failure;
  const auto one = make_proxy_secret(&failure);
  const auto two = make_proxy_secret(&failure);
  ASSERT_TRUE(one && two);
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(one->size(), 43u);
  EXPECT_NE(*one, *two);
  EXPECT_EQ(one->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // The bits of fb ff fe split into 62, 63, 63, 62, which the URL alphabet writes as "-__-", using
  // both characters that differ from plain base64. Two bytes leave four bits over, filled with
  // zeros to 60, or "8", and no padding is added.
  const std::uint8_t bytes[] = {0xfb, 0xff, 0xfe};
  EXPECT_EQ(base64url(bytes), "-__-");
  EXPECT_EQ(base64url(std::span(bytes, 2)), "-_8");
}

TEST(RemotePrep, configured_port_is_bound_on_loopback_and_secret_never_logged) {
  Fixture f;
  TakenPort probe(0);
  const std::uint16_t free_port = probe.port;
  // Releases the port just learned so that the preparation can bind it.
  probe.acceptor.close();
  auto outcome = f.prepare({{"QUENDA_BRIDGE_PORT", "+" + std::to_string(free_port)}, {"QUENDA_TUNNEL_BIN", "/opt/q/quenda-tunnel"},
                            {"QUENDA_TOR_BIN", "/opt/q/tor"}});
  ASSERT_TRUE(outcome.access);
  const RemoteAccess& access = *outcome.access;
  EXPECT_EQ(access.bound_port, free_port);
  EXPECT_FALSE(access.default_port);
  EXPECT_EQ(access.listener->local_endpoint().address().to_string(), "127.0.0.1");
  EXPECT_TRUE(access.listener->non_blocking());
  ASSERT_TRUE(access.tunnel);
  EXPECT_EQ(access.tunnel->tunnel_bin, "/opt/q/quenda-tunnel");
  EXPECT_EQ(access.tunnel->tor_bin, "/opt/q/tor");
  EXPECT_EQ(access.tunnel->state_dir, *f.app->dirs().data / "tunnel");
  // Preparation only names the tunnel's state folder; it does not create it.
  EXPECT_FALSE(std::filesystem::exists(access.tunnel->state_dir));
  EXPECT_EQ(access.mobile_dir, std::filesystem::canonical(*f.app->dirs().resources / "mobile"));
  // The bridge server's start line is all a successful preparation writes.
  EXPECT_EQ(outcome.log, "Ponte Quenda em ws://127.0.0.1:" + std::to_string(free_port) + "\n");
  // A client reaches the listener.
  asio::io_context io;
  // The connection succeeds without an accept call, because the system completes it for a socket
  // that is already listening.
  tcp::socket client(io);
  boost::system::error_code error;
  client.connect({asio::ip::address_v4::loopback(), free_port}, error);
  EXPECT_FALSE(error) << error.message();
}

TEST(RemotePrep, busy_default_port_falls_back_to_a_free_one_but_a_configured_one_does_not) {
  Fixture f;
  // Holds the default port for the whole test, which forces the fallback; a second holder on a
  // system-chosen port serves the configured case.
  TakenPort taken(kDefaultBridgePort);
  TakenPort other(0);
  if (taken.port == 0) GTEST_SKIP() << "port 3720 is held by another program that refused a second listener";
  auto fallback = f.prepare({});
  ASSERT_TRUE(fallback.access);
  EXPECT_NE(fallback.access->bound_port, kDefaultBridgePort);
  EXPECT_TRUE(fallback.access->default_port);
  EXPECT_NE(fallback.log.find("] porta 3720 da ponte ocupada; usando uma porta livre do loopback\n"), std::string::npos)
      << fallback.log;

  // A port set by the user is not swapped for another: when it is busy, remote access stays off
  // and the reason is logged.
  auto refused = f.prepare({{"QUENDA_BRIDGE_PORT", std::to_string(other.port)}});
  EXPECT_FALSE(refused.access);
  EXPECT_NE(refused.log.find("] [rede] indisponivel: Não foi possível abrir a ponte do Quenda: "), std::string::npos)
      << refused.log;
}

TEST(RemotePrep, missing_phone_page_turns_remote_access_off_before_binding) {
  for (bool folder_in_place : {false, true}) {
    Fixture f(false);
    // A folder named mobile.html stands in place of the page, so the path existing is not enough:
    // it has to be a regular file.
    if (folder_in_place) std::filesystem::create_directories(*f.app->dirs().resources / "mobile" / "mobile.html");
    auto outcome = f.prepare({});
    EXPECT_FALSE(outcome.access);
    EXPECT_NE(outcome.log.find("] [rede] indisponivel: bundle da página do celular não encontrado\n"), std::string::npos)
        << outcome.log;
  }
}

// A tunnel path that is not absolute costs only the tunnel: access is still returned, without
// tunnel settings and with the reason logged. Under an AppImage, the program is taken from usr/bin
// below APPDIR, while tor comes from the resource folder. The test creates neither program, so the
// lookup yields paths without requiring the files.
TEST(RemotePrep, tunnel_program_lookup) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> tunnel;   // expected path, or none
    std::string logged;                  // expected failure text
  };
  const Case cases[] = {
      {"relative QUENDA_TUNNEL_BIN", {{"QUENDA_TUNNEL_BIN", "bin/quenda-tunnel"}}, std::nullopt,
       "QUENDA_TUNNEL_BIN precisa ser absoluto"},
      {"empty QUENDA_TOR_BIN", {{"QUENDA_TOR_BIN", ""}}, std::nullopt, "QUENDA_TOR_BIN precisa ser absoluto"},
      {"AppImage", {{"APPDIR", "/tmp/.mount_q"}}, "/tmp/.mount_q/usr/bin/quenda-tunnel", ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto env = c.env;
    env["QUENDA_BRIDGE_PORT"] = "+0";  // not a port: the default, or a free one beside it
    auto outcome = f.prepare(env);
    ASSERT_TRUE(outcome.access) << c.name << outcome.log;
    EXPECT_EQ(outcome.access->tunnel.has_value(), c.tunnel.has_value()) << c.name;
    if (c.tunnel) {
      EXPECT_EQ(outcome.access->tunnel->tunnel_bin, *c.tunnel) << c.name;
      EXPECT_EQ(outcome.access->tunnel->tor_bin, *f.app->dirs().resources / "tor" / "tor" / "tor") << c.name;
    } else {
      EXPECT_NE(outcome.log.find("] [rede] indisponivel: " + c.logged + "\n"), std::string::npos) << outcome.log;
    }
    // Checked on both the working and the failing paths, since each writes different lines.
    EXPECT_EQ(outcome.log.find(outcome.access->proxy_secret), std::string::npos);
  }
  Fixture f;
  // The same failure is also logged under the tunnel tag, besides the network line checked in the
  // loop.
  auto relative = f.prepare({{"QUENDA_TUNNEL_BIN", "x"}});
  EXPECT_NE(relative.log.find("] [tunnel] sidecar não encontrado: QUENDA_TUNNEL_BIN precisa ser absoluto\n"),
            std::string::npos)
      << relative.log;
}

// The flag is compared as a whole argument, so "--dev-open-bridge=1" leaves the bridge closed.
TEST(RemotePrep, open_bridge_flag_needs_the_exact_argument) {
  Fixture f;
  EXPECT_TRUE(f.prepare({}, {"quenda-desktop", "--dev-open-bridge"}).access->open_bridge);
  EXPECT_FALSE(f.prepare({}, {"quenda-desktop", "--dev-open-bridge=1"}).access->open_bridge);
}

}  // namespace
}  // namespace quenda
