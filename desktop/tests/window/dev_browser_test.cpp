// The development browser through the real program's own page: the page starts a session's
// Chromium (Debian's headless shell), speaks DevTools with it over the WebSocket it was given, and
// hears "browser://exit" once it stops it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "program_window.h"

namespace {

using namespace window_testing;
namespace fs = std::filesystem;

TEST(DevBrowserWindow, the_page_starts_a_browser_speaks_devtools_and_hears_its_exit) {
  auto& window = program();
  const fs::path project = window.home() / "site";
  fs::create_directories(project);
  const Json started = window.page(R"(
    const host = window.__QUENDA_HOST__;
    window.__browserExits = [];
    await host.listen('browser://exit', (e) => window.__browserExits.push(e.payload ?? e));
    // The page's own origin, as the web view writes it in the WebSocket's Origin header.
    const origin = `${location.protocol}//${location.host}`;
    const session = await host.invoke('browser_start', {
      sessionId: 'window-1', cwd: )" + Json(project.string()).dump() + R"(, origin });
    // The DevTools HTTP answers carry no CORS headers; the page speaks to the browser target.
    const version = await new Promise((resolve, reject) => {
      const socket = new WebSocket(session.wsUrl);
      socket.onopen = () => socket.send(JSON.stringify({ id: 1, method: 'Browser.getVersion' }));
      socket.onmessage = (message) => {
        const answer = JSON.parse(message.data);
        if (answer.id === 1) { socket.close(); resolve(answer.result); }
      };
      socket.onerror = () => reject(new Error('websocket failed'));
    });
    const listed = await host.invoke('browser_list');
    return { session, version, listed: listed.map((s) => s.sessionId) };
  )");
  ASSERT_TRUE(started.is_object()) << started.dump();
  EXPECT_EQ(started["session"]["portOwner"], "self");
  EXPECT_EQ(started["session"]["binary"], "/usr/lib/chromium/chromium-headless-shell");
  EXPECT_NE(started["version"]["product"].get<std::string>().find("HeadlessChrome"), std::string::npos)
      << started.dump();
  EXPECT_EQ(started["listed"], Json::array({"window-1"}));

  const Json stopped = window.page("return await window.__QUENDA_HOST__.invoke('browser_stop', "
                                   "{ sessionId: 'window-1', purge: true });");
  EXPECT_TRUE(stopped.is_null());
  EXPECT_TRUE(window.wait_in_page("window.__browserExits.some((e) => e.sessionId === 'window-1' && e.pid === " +
                                  started["session"]["pid"].dump() + ")"))
      << window.page("return JSON.stringify(window.__browserExits)");
  EXPECT_EQ(window.page("return await window.__QUENDA_HOST__.invoke('browser_status', { sessionId: 'window-1' });"),
            nullptr);
}

}  // namespace
