// The development browser through the real program's own page: a person's session browser in its
// tab (Debian's headless shell), driven through the X server, which the page can also speak
// DevTools with over the WebSocket the native side gave; killed from outside, opened again from
// the tab, and stopped through the page, whose "browser://exit" names it. Chromium starts twice
// for the whole program: once for the tab, once more after the kill.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "program_window.h"
#include "terminal_view.h"

namespace {

using namespace window_testing;
namespace fs = std::filesystem;

// In the page: whether the browser tab's canvas holds a drawn picture (its middle pixel opaque).
constexpr std::string_view kPictureDrawn = R"((() => {
  const canvas = document.querySelector('.terminais-browser__canvas');
  if (!canvas || canvas.width === 0) return false;
  const pixel = canvas.getContext('2d').getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data;
  return pixel[3] === 255;
})())";

// In the page: waits until an expression, evaluated in the session browser's page over a
// DevTools connection of the app page's own, answers `expected`; answers what it answered last.
std::string browser_page_answers(const std::string& expression, const Json& expected) {
  return R"(
    const [session] = await window.__QUENDA_HOST__.invoke('browser_list');
    const socket = new WebSocket(session.wsUrl);
    await new Promise((resolve, reject) => {
      socket.onopen = resolve;
      socket.onerror = () => reject(new Error('websocket failed'));
    });
    let next = 0;
    const answers = new Map();
    socket.onmessage = (message) => {
      const answer = JSON.parse(message.data);
      answers.get(answer.id)?.(answer.result);
    };
    const call = (method, params = {}, sessionId) => new Promise((done) => {
      answers.set(++next, done);
      socket.send(JSON.stringify({ id: next, method, params, ...(sessionId ? { sessionId } : {}) }));
    });
    const { targetInfos } = await call('Target.getTargets');
    const page = targetInfos.find((target) => target.type === 'page');
    const { sessionId } = await call('Target.attachToTarget', { targetId: page.targetId, flatten: true });
    let value = null;
    for (;;) {
      ({ result: { value = null } } = await call('Runtime.evaluate', { expression: )" +
         Json(expression).dump() + R"(, returnByValue: true }, sessionId));
      if (value === )" + expected.dump() + R"() break;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    socket.close();
    return value;
  )";
}

std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Draws of pictures on the browser canvas, counted from now on.
constexpr std::string_view kCountDraws = R"(
  if (!window.__browserDraws) {
    window.__browserDraws = { count: 0 };
    const draw = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (...args) {
      if (this.canvas.classList.contains('terminais-browser__canvas')) window.__browserDraws.count++;
      return draw.apply(this, args);
    };
  }
  return true;
)";

TEST(DevBrowserWindow, a_session_browser_opens_in_its_tab_takes_keys_follows_the_view_and_the_reload_and_ends_killed_or_stopped) {
  auto& window = program();
  const fs::path project = window.home() / "loja";
  fs::create_directories(project);
  ASSERT_TRUE(open_session_through_picker(window, project));

  // Every overlay title the tab shows, from before the click on.
  window.page(R"(
    window.__browserOverlays = [];
    new MutationObserver(() => {
      for (const title of document.querySelectorAll('.terminais-browser__overlay-title')) {
        if (!window.__browserOverlays.includes(title.textContent)) window.__browserOverlays.push(title.textContent);
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
    return true;
  )");
  // On a loaded machine one click on the card's menu button right after the session opened left
  // no menu showing: the terminal gets the keyboard first, then the menu is opened until it shows.
  ASSERT_TRUE(focus_terminal(window));
  ASSERT_TRUE(click_button(window, "#view-terminais", "Ações de loja", "document.querySelector('.terminais-menu') !== null"));
  ASSERT_TRUE(click_button(window, ".terminais-menu", "Abrir Dev Browser", "document.querySelector('.terminais-browser') !== null"))
      << window.page("return document.querySelector('.terminais-menu')?.innerText ?? 'no menu open'");
  ASSERT_TRUE(window.wait_in_page("window.__browserOverlays.includes('Abrindo o Chromium')"))
      << window.page("return JSON.stringify(window.__browserOverlays)");
  // A blank page asks for an address: typed through the X server, it loads and is drawn.
  ASSERT_TRUE(window.wait_in_page("document.activeElement === document.querySelector('.terminais-browser__url input')"))
      << window.page("return document.querySelector('.terminais-browser')?.innerText ?? 'no browser tab'");
  ASSERT_TRUE(window.type("data:text/html,<title>campo</title><body style=margin:0;background:teal><input id=f style=width:300px;height:40px>",
                          {"Return"}));
  ASSERT_TRUE(window.wait_in_page(std::string(kPictureDrawn)));
  ASSERT_TRUE(window.wait_in_page("document.querySelector('.terminais-browser__canvas').getAttribute('aria-label') === 'Página campo'"));

  // The native side lists the one browser it runs, Debian's headless shell started for this
  // session's folder, and the page itself speaks DevTools with it over the address it gives.
  const Json running = window.page(R"(
    const [session, ...others] = await window.__QUENDA_HOST__.invoke('browser_list');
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
    return { session, others: others.length, version };
  )");
  ASSERT_TRUE(running.is_object()) << running.dump();
  EXPECT_EQ(running["others"], 0);
  EXPECT_EQ(running["session"]["portOwner"], "self");
  EXPECT_EQ(running["session"]["binary"], "/usr/lib/chromium/chromium-headless-shell");
  EXPECT_NE(running["version"]["product"].get<std::string>().find("HeadlessChrome"), std::string::npos)
      << running.dump();

  // A click on the field in the picture, and keys typed through the X server, reach the page.
  const Json canvas = window.page("const box = document.querySelector('.terminais-browser__canvas').getBoundingClientRect(); return { x: box.x, y: box.y };");
  ASSERT_TRUE(window.click({canvas["x"].get<double>() + 30, canvas["y"].get<double>() + 20}));
  ASSERT_TRUE(window.wait_in_page("document.activeElement === document.querySelector('.terminais-browser__canvas')"));
  ASSERT_TRUE(window.type("quenda42"));
  const Json typed = window.page(browser_page_answers("document.getElementById('f').value", "quenda42"));
  EXPECT_EQ(typed, "quenda42");

  // The port chip names the port the session folder publishes for its agents.
  const std::string published = read_text(project / ".dev-browser-panel" / "port");
  const Json chip = window.page("return document.querySelector('.terminais-browser__port-number')?.textContent ?? null;");
  ASSERT_TRUE(chip.is_string());
  EXPECT_EQ(chip.get<std::string>(), published.substr(0, published.find_last_not_of(" \n") + 1));

  // An animating page streams while the tab is shown, and nothing is drawn while the Devices
  // view is: the stream stops with the view.
  ASSERT_EQ(window.page(std::string(kCountDraws)), true);
  window.page(R"js(
    const field = document.querySelector('.terminais-browser__url input');
    field.focus();
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field,
      'data:text/html,<title>anima</title><canvas id=c width=400 height=300></canvas><script>let n=0;const x=c.getContext("2d");(function f(){n++;x.fillStyle="rgb("+(n&255)+",90,"+(255-(n&255))+")";x.fillRect(0,0,400,300);requestAnimationFrame(f)})()</script>');
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.form.requestSubmit();
    return true;
  )js");
  ASSERT_TRUE(window.wait_in_page("window.__browserDraws.count > 30")) << window.page("return window.__browserDraws.count");
  window.page("location.hash = '#dispositivos'; return true;");
  ASSERT_TRUE(window.wait_in_page("document.querySelector('#view-terminais') === null && document.querySelector('.terminais-browser') === null"));
  const Json hidden = window.page(R"(
    const before = window.__browserDraws.count;
    for (let frame = 0; frame < 120; frame++) await new Promise((resolve) => requestAnimationFrame(resolve));
    return window.__browserDraws.count - before;
  )");
  EXPECT_EQ(hidden, 0);
  window.page("location.hash = '#terminais'; window.__drawsAtShow = window.__browserDraws.count; return true;");
  ASSERT_TRUE(window.wait_in_page("window.__browserDraws.count > window.__drawsAtShow + 10"));

  // After a reload of the page the tab comes back on the same browser and port.
  ASSERT_TRUE(window.reload());
  ASSERT_TRUE(window.wait_in_page("document.querySelector('.terminais-browser__port-number')?.textContent === " + Json(chip).dump()))
      << window.page("return document.querySelector('.terminais-browser')?.innerText ?? 'no browser tab'");
  ASSERT_TRUE(window.wait_in_page(std::string(kPictureDrawn)));

  // Killed from outside, Chromium's end shows with its signal and the way to open it again.
  window.page(R"(
    window.__browserExits = [];
    await window.__QUENDA_HOST__.listen('browser://exit', (e) => window.__browserExits.push(e.payload ?? e));
    return true;
  )");
  const Json listed = window.page("return await window.__QUENDA_HOST__.invoke('browser_list');");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  const Json killed = listed[0]["pid"];
  ASSERT_EQ(::kill(killed.get<int>(), SIGKILL), 0);
  EXPECT_TRUE(window.wait_in_page("window.document.querySelector('.terminais-browser__overlay')?.innerText.includes('O Chromium terminou, sinal 9') === true"))
      << window.page("return document.querySelector('.terminais-browser')?.innerText ?? 'no browser tab'");
  ASSERT_EQ(window.page(std::string(kCountDraws)), true);
  ASSERT_TRUE(click_button(window, ".terminais-browser__overlay", "Reabrir browser"));

  // Opened again, a new Chromium draws the same animating page; stopped through the page, its end
  // is heard and the native side no longer knows it.
  ASSERT_TRUE(window.wait_in_page("document.querySelector('.terminais-browser__overlay') === null && window.__browserDraws.count > 10"))
      << window.page("return document.querySelector('.terminais-browser')?.innerText ?? 'no browser tab'");
  const Json reopened = window.page("return await window.__QUENDA_HOST__.invoke('browser_list');");
  ASSERT_EQ(reopened.size(), 1u) << reopened.dump();
  EXPECT_NE(reopened[0]["pid"], killed);
  const Json session_id = reopened[0]["sessionId"];
  const Json stopped = window.page("return await window.__QUENDA_HOST__.invoke('browser_stop', { sessionId: " +
                                   session_id.dump() + ", purge: true });");
  EXPECT_TRUE(stopped.is_null());
  EXPECT_TRUE(window.wait_in_page("window.__browserExits.some((e) => e.sessionId === " + session_id.dump() +
                                  " && e.pid === " + reopened[0]["pid"].dump() + ")"))
      << window.page("return JSON.stringify(window.__browserExits)");
  EXPECT_EQ(window.page("return await window.__QUENDA_HOST__.invoke('browser_status', { sessionId: " +
                        session_id.dump() + " });"),
            nullptr);
}

}  // namespace
