/*
 * Builds the application context once and holds its generated settings to fixed values: the main
 * window, the commands and addresses the page may use, the updater's settings, the icon, the page
 * policy and the path of the tunnel program. The tests read one shared constant object through
 * context(), so they can run in any order. A test's name states the fault that makes it fail, not
 * the behaviour it expects. Most expected values are written out here, so a deliberate change of
 * the settings has to be made here as well.
 */
#include "app/context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <tuple>

#include <glib.h>

#include "app/csp.h"

namespace quenda::appconfig {
namespace {

// Built on the first call and kept until the program ends, so references into it stay valid across
// tests. If generated_context() throws, the static stays unset and the next test to call this
// tries again.
const ApplicationContext& context() {
  static const ApplicationContext built = generated_context();
  return built;
}

TEST(ApplicationContext, main_window_opens_resizable_or_off_splash) {
  const host::Config& config = context().config;
  EXPECT_EQ(config.product_name, "Quenda");
  EXPECT_EQ(config.version, "0.2.5");
  EXPECT_EQ(config.identifier, "br.com.halvert.quenda");
  // Has to stop the test on failure, since windows[0] below needs an element.
  ASSERT_EQ(config.windows.size(), 1u);
  const host::WindowConfig& window = config.windows[0];
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.title, "Quenda");
  EXPECT_EQ(std::pair(window.width, window.height), std::pair(440, 320));
  // The smallest size equals the opening size, 440 by 320, so the window cannot open below its own
  // minimum.
  EXPECT_EQ(std::pair(window.min_width, window.min_height), std::pair(440, 320));
  EXPECT_TRUE(window.center);
  EXPECT_FALSE(window.resizable);
  // The same plum, 0x37112f, that the icon test looks for as the icon's background.
  EXPECT_EQ(std::tuple(window.background.r, window.background.g, window.background.b, window.background.a),
            std::tuple(0x37, 0x11, 0x2f, 0xff));
  // Page store paths start with a slash and the window's url does not: "index.html" is looked up
  // as "/index.html".
  EXPECT_TRUE(config.pages->find("/" + window.url)) << "the window's page is not in the store";
  EXPECT_EQ(context().package.name, "quenda-desktop");
}

// Samples both sides of the grant table, then checks the table as a whole, so that a grant the
// samples do not mention is still noticed. Close neighbours are paired on purpose:
// "internal_toggle_maximize" is granted while "toggle_maximize" is not, and "Main" is refused
// where "main" passes, so names must match exactly.
TEST(ApplicationContext, page_calls_beyond_the_grants_pass) {
  const host::GrantTable& grants = context().config.grants;
  struct Case {
    const char* window;
    const char* plugin;
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "window", "start_dragging", true},
      {"main", "window", "set_theme", true},
      {"main", "window", "close", true},
      {"main", "window", "internal_toggle_maximize", true},
      {"main", "window", "is_maximized", true},
      {"main", "dialog", "message", true},
      {"main", "opener", "open_url", true},
      {"main", "process", "restart", true},
      {"main", "updater", "check", true},
      {"main", "notification", "notify", true},
      {"main", "window-state", "save_window_state", true},
      {"main", "app", "version", true},
      {"main", "event", "listen", true},
      {"main", "clipboard", "read_text", true},
      {"main", "clipboard", "write_text", true},
      // The page must not move, resize or minimise the window by itself, nor end the program.
      {"main", "window", "minimize", false},
      {"main", "window", "toggle_maximize", false},
      {"main", "window", "maximize", false},
      {"main", "window", "set_size", false},
      {"main", "window", "set_position", false},
      {"main", "window", "set_resizable", false},
      {"main", "window", "set_title", false},
      {"main", "process", "exit", false},
      {"main", "fs", "read_file", false},
      {"main", "fs", "write_file", false},
      {"main", "fs", "remove", false},
      {"main", "shell", "execute", false},
      {"main", "opener", "open_path", false},
      // Every grant is for the main window alone.
      {"preview", "window", "start_dragging", false},
      {"", "app", "version", false},
      {"Main", "app", "version", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grants.allows(c.window, c.plugin, c.command), c.allowed)
        << c.window << " " << c.plugin << "|" << c.command;
  }
  // Any grant added or removed changes this count, even one that has no row above.
  EXPECT_EQ(grants.commands.size(), 126u) << "a permission of the page was dropped or added";
  for (const auto& command : grants.commands) {
    EXPECT_FALSE(command.starts_with("fs|")) << command;
    // A grant is written "plugin|command", as in "app|version". Exactly one bar leaves a single
    // way to split it.
    EXPECT_EQ(std::count(command.begin(), command.end(), '|'), 1) << command;
  }
}

// Only mailto, tel, http and https addresses are expected to pass. A permitted scheme is not
// enough by itself: "https:" with nothing after it is refused, and so is an empty address.
TEST(ApplicationContext, opener_opens_outside_its_scope) {
  const host::GrantTable& grants = context().config.grants;
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"mailto:someone@example.com", true},
      {"tel:+5511999999999", true},
      {"http://example.com/", true},
      {"https://example.com/page?x=1", true},
      {"file:///etc/passwd", false},
      {"quenda://localhost/index.html", false},
      {"preview://localhost/x", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<script>1</script>", false},
      {"ftp://example.com/", false},
      {"https:", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(grants.opener_allows(c.url), c.allowed) << c.url;
}

TEST(ApplicationContext, updater_key_is_no_minisign_key) {
  const nlohmann::json& updater = context().config.plugin_settings.at("updater");
  ASSERT_EQ(updater.at("endpoints").size(), 2u);
  for (const auto& endpoint : updater.at("endpoints")) {
    EXPECT_TRUE(endpoint.get<std::string>().starts_with("https://")) << endpoint;
    EXPECT_TRUE(endpoint.get<std::string>().ends_with("/latest.json")) << endpoint;
  }
  EXPECT_EQ(updater.at("windows").at("installMode"), "passive");

  // The key is wrapped twice: base64 around a two-line text, whose second line is base64 again.
  // The outer 152 characters hold at most 152 / 4 * 3 = 114 bytes.
  const std::string pubkey = updater.at("pubkey");
  ASSERT_EQ(pubkey.size(), 152u);
  gsize size = 0;
  guchar* raw = g_base64_decode(pubkey.c_str(), &size);
  const std::string file(reinterpret_cast<char*>(raw), size);
  // `file` holds its own copy of the bytes, so the decoded buffer can go here.
  g_free(raw);
  const auto first_end = file.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_TRUE(file.starts_with("untrusted comment: ")) << file;
  // What follows the first line break is the key line, and its own closing line break is taken off
  // before decoding.
  std::string key_line = file.substr(first_end + 1);
  ASSERT_TRUE(key_line.ends_with("\n"));
  key_line.pop_back();
  guchar* key = g_base64_decode(key_line.c_str(), &size);
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. The size is checked
  // before the first two bytes are read.
  ASSERT_EQ(size, 42u) << "algorithm, key id and an Ed25519 key";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 2), "Ed");
  g_free(key);
}

TEST(ApplicationContext, window_icon_blank_or_off_size) {
  const host::Config& config = context().config;
  ASSERT_EQ(config.icon_size, 32);
  ASSERT_EQ(config.icon_rgba.size(), 32u * 32u * 4u);
  // Four bytes a pixel, row by row, with alpha last: (16, 2) is pixel 2 * 32 + 16 = 80, so its
  // alpha is byte 323. The size check above keeps this in range.
  auto alpha = [&](int x, int y) { return config.icon_rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0) << "corners are rounded off";
  EXPECT_EQ(alpha(16, 2), 0xff);
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i < config.icon_rgba.size(); i += 4) {
    // Only fully opaque pixels count, so a colour found solely in half-transparent edge pixels
    // does not satisfy the checks below.
    if (config.icon_rgba[i + 3] == 0xff) {
      // Packs red, green and blue as 0xRRGGBB: 0x37, 0x11, 0x2f become 0x37112f.
      colours.insert(config.icon_rgba[i] << 16 | config.icon_rgba[i + 1] << 8 | config.icon_rgba[i + 2]);
    }
  }
  EXPECT_TRUE(colours.contains(0x37112f)) << "the plum background";
  EXPECT_TRUE(colours.contains(0xf4e9f1)) << "the light letter";
}

TEST(ApplicationContext, page_policy_drops_store_scripts) {
  const host::Config& config = context().config;
  // The cast is unchecked: it holds only while generated_context() puts an EmbeddedPages in
  // `pages`.
  const auto& pages = static_cast<const EmbeddedPages&>(*config.pages);
  const std::string header = config.page_policy("bm9uY2U");
  EXPECT_EQ(header, content_security_policy(production_policy, pages.script_hashes(), "bm9uY2U"));
  // The comparison above uses content_security_policy on both sides and would not notice a hash
  // that function left out; this loop does.
  for (const auto& hash : pages.script_hashes()) EXPECT_NE(header.find(hash), std::string::npos) << hash;
  EXPECT_EQ(config.host_script, pages.host_script());
}

TEST(ApplicationContext, tunnel_program_looked_for_elsewhere) {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  // readlink writes no terminating zero, so the string is made from the returned length.
  const std::filesystem::path program(std::string(self, static_cast<std::size_t>(length)));
  // Expected beside the running program, whatever the current folder: a test at /b/tests/app gives
  // /b/tests/quenda-tunnel.
  EXPECT_EQ(context().tunnel_program, program.parent_path() / "quenda-tunnel");
}

}  // namespace
}  // namespace quenda::appconfig
