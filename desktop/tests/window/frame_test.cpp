// The frame around the views of the real program, driven by real key presses and clicks: the
// command palette, the application menu behind the toolbar's button, and the shell's shortcuts
// with the keyboard inside a terminal, where plain Ctrl keys stay with the shell. Both offer the
// development browser's reload beside the rest. And the window itself: whatever
// address the page sends it to, the window keeps showing the application.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "program_window.h"
#include "support/page_script.h"
#include "terminal_view.h"

namespace {

using namespace window_testing;

constexpr const char* kPaletteField = "document.activeElement?.classList.contains('mac-palette__field') === true";
constexpr const char* kNoPalette = "document.querySelector('.mac-palette') === null";
constexpr const char* kFocusInTerminal = "document.activeElement?.closest('.xterm') != null";

std::string title_is(const std::string& title) {
  return "document.getElementById('topbarTitle')?.textContent === " + Json(title).dump();
}

TEST(DesktopFrame, palette_menu_and_shortcuts_do_nothing_in_the_real_window) {
  auto& window = program();
  ASSERT_TRUE(window.page("document.activeElement?.blur(); return true;") == true);

  // Ctrl+K, a query, Enter: the entry runs, here and again to leave the sidebar as it was.
  for (const char* sidebar : {"document.querySelector('.mac-toolbar.is-sidebar-hidden') !== null",
                              "document.querySelector('.mac-toolbar.is-sidebar-hidden') === null"}) {
    ASSERT_TRUE(window.type("", {"ctrl+k"}));
    ASSERT_TRUE(window.wait_in_page(kPaletteField)) << "Ctrl+K did not open the palette";
    EXPECT_EQ(window.page("return [...document.querySelectorAll('.mac-palette__item')].some((item) => /Recarregar/.test(item.textContent))"), true);
    EXPECT_EQ(window.page("return [...document.querySelectorAll('.mac-palette__item')].some((item) => /Preferências/.test(item.textContent))"), true);
    ASSERT_TRUE(window.type("lateral", {"Return"}));
    EXPECT_TRUE(window.wait_in_page(sidebar)) << "the palette's first entry for \"lateral\" did not toggle the sidebar";
    ASSERT_TRUE(window.wait_in_page(kNoPalette));
  }

  // The toolbar's last button opens the application menu; its entries run the shell's actions.
  // Open means drawn with its entries: a menu on its way out after a second press has none.
  ASSERT_TRUE(click_button(window, ".mac-toolbar__trailing", "Menu do aplicativo",
                           "document.querySelectorAll('.mac-app-menu [role=menuitem]').length > 0"))
      << "the menu button did not open the menu";
  EXPECT_EQ(window.page("return document.querySelectorAll('.mac-app-menu [role=menuitem]').length"), 16);
  ASSERT_TRUE(click_button(window, ".mac-app-menu", "Buscar comandos"));
  ASSERT_TRUE(window.wait_in_page(kPaletteField)) << "the menu's palette entry did not open the palette";
  ASSERT_TRUE(window.type("", {"Escape"}));
  ASSERT_TRUE(window.wait_in_page(kNoPalette));
  ASSERT_TRUE(window.type("", {"ctrl+1"}));
  ASSERT_TRUE(window.wait_in_page(title_is("Terminais"))) << "Ctrl+1 did not keep the Terminals view";

  // Inside a terminal the shell keeps Ctrl+K; the Shift forms reach the window.
  const auto folder = window.home() / "frame";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(open_session_through_picker(window, folder));
  ASSERT_TRUE(focus_terminal(window));
  ASSERT_TRUE(window.type("", {"ctrl+k"}));
  ASSERT_TRUE(window.type("echo FRAME-$((6*7))", {"Return"}));
  wait_for_line(window, "FRAME-42");
  EXPECT_EQ(window.page("return document.querySelector('.mac-palette') === null"), true) << "plain Ctrl+K left the terminal";

  ASSERT_TRUE(window.type("", {"ctrl+shift+k"}));
  ASSERT_TRUE(window.wait_in_page(kPaletteField)) << "Ctrl+Shift+K in the terminal did not open the palette";
  ASSERT_TRUE(window.type("", {"Escape"}));
  ASSERT_TRUE(window.wait_in_page(kNoPalette));
  ASSERT_TRUE(window.wait_in_page(kFocusInTerminal)) << "the closed palette did not give the keyboard back to the terminal";
}

// The documents the window committed while a test watched it.
struct Commits {
  std::vector<std::string> uris;
  static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    static_cast<Commits*>(self)->uris.push_back(uri != nullptr ? uri : "");
  }
};

TEST(DesktopFrame, page_script_sends_the_window_to_a_foreign_document) {
  auto& window = program();
  WebKitWebView* view = window.app().window("main")->web_view();
  Commits commits;
  const gulong handler = g_signal_connect(view, "load-changed", G_CALLBACK(Commits::on_load), &commits);
  auto shows_the_application = [&] {
    const char* uri = webkit_web_view_get_uri(view);
    return !webkit_web_view_is_loading(view) && uri != nullptr && std::string(uri).starts_with("quenda://localhost/") &&
           window.page("return typeof window.__QUENDA_HOST__ === 'object' && document.querySelector('#content') !== null") == true;
  };
  // Each address as the page's own script would reach for it; a blob is made by the page itself.
  const struct {
    const char* name;
    std::string address;
  } cases[] = {
      {"preview", "'preview://localhost/x'"},
      {"preview host", "'http://preview.localhost/x'"},
      {"blob", "URL.createObjectURL(new Blob(['<h1>fora</h1>'], {type: 'text/html'}))"},
      {"blank", "'about:blank'"},
      {"srcdoc", "'about:srcdoc'"},
      {"data", "'data:text/html,<h1>fora</h1>'"},
      {"file", "'file:///etc/hostname'"},
      {"https", "'https://example.com/'"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(page_testing::spin_until(shows_the_application, kPatience)) << "before " << c.name;
    commits.uris.clear();
    ASSERT_EQ(window.page("const to = " + c.address + "; setTimeout(() => { location.href = to; }, 0); return true;"), true)
        << c.name;
    // A refused address starts no load; one that starts is over, and the application is back, when
    // the window is done loading.
    page_testing::spin_until([&] { return webkit_web_view_is_loading(view) || !commits.uris.empty(); }, 3s);
    EXPECT_TRUE(page_testing::spin_until(shows_the_application, kPatience))
        << c.name << ": the window shows " << (webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "nothing");
    for (const auto& uri : commits.uris) {
      if (!uri.starts_with("quenda://localhost/")) {
        EXPECT_EQ(commits.uris.back().substr(0, 19), "quenda://localhost/") << c.name << ": " << uri << " stayed";
      }
    }
  }
  g_signal_handler_disconnect(view, handler);
  // The page that came back still answers the window's commands.
  EXPECT_EQ(window.page("return typeof (await window.__QUENDA_HOST__.invoke('app_data_folder'))"), "object");
}

}  // namespace
