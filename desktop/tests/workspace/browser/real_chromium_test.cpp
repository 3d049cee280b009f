// Development browsers on Debian's real headless Chromium: started once for the whole program, its
// DevTools endpoint answered over HTTP and WebSocket, stopped, and one left by a crashed desktop
// swept away.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "temp_folder.h"
#include "support/headless_app.h"
#include "workspace/browser/chromium.h"
#include "workspace/browser/launch.h"
#include "workspace/browser/manager.h"
#include "workspace/browser/owner.h"

namespace quenda::browser {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// The one place offered to the manager, and the path the started session must report. Where the
// start fails, for instance because nothing is installed here, each test of the fixture fails in
// `SetUp` with the reason.
const fs::path kHeadlessShell = "/usr/lib/chromium/chromium-headless-shell";

// The project folder has to exist beforehand, since a start on a missing one is refused. `data` is
// not made here.
struct Folders : testing::TempFolder {
  Folders() {
    fs::create_directories(root / "home");
    fs::create_directories(root / "project");
  }
};

// One request over one connection. The calls used are the throwing ones, so a refused or broken
// connection ends the test with an exception. The status code is not looked at; callers parse the
// body.
std::string http_get(std::uint16_t port, const std::string& target) {
  boost::asio::io_context io;
  tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  stream.expires_after(30s);
  stream.connect(resolver.resolve("127.0.0.1", std::to_string(port)));
  // Beast writes the HTTP version as a number, 11 for 1.1. That version requires a Host header,
  // which Beast does not add to a plain request, hence the next line.
  beast::http::request<beast::http::empty_body> request{beast::http::verb::get, target, 11};
  request.set(beast::http::field::host, "127.0.0.1:" + std::to_string(port));
  beast::http::write(stream, request);
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  beast::http::read(stream, buffer, response);
  return response.body();
}

// One DevTools call over the browser target's WebSocket, sent with `origin` as the page would.
nlohmann::json devtools_call(const std::string& ws_url, const std::string& origin, const std::string& method) {
  const std::string rest = ws_url.substr(std::string("ws://").size());
  const std::string authority = rest.substr(0, rest.find('/'));
  const std::string path = rest.substr(authority.size());
  const std::string host = authority.substr(0, authority.rfind(':'));
  const std::string port = authority.substr(authority.rfind(':') + 1);
  boost::asio::io_context io;
  tcp::resolver resolver(io);
  beast::websocket::stream<beast::tcp_stream> socket(io);
  beast::get_lowest_layer(socket).expires_after(30s);
  beast::get_lowest_layer(socket).connect(resolver.resolve(host, port));
  // The decorator edits the upgrade request, so it has to be set before `handshake` sends it.
  // Chromium checks this Origin header against the origins it was started with and refuses others,
  // which would make the handshake throw.
  socket.set_option(beast::websocket::stream_base::decorator(
      [origin](beast::websocket::request_type& request) { request.set(beast::http::field::origin, origin); }));
  socket.handshake(authority, path);
  socket.write(boost::asio::buffer(nlohmann::json{{"id", 1}, {"method", method}}.dump()));
  // DevTools may send events between the call and its answer. They carry no `id`, so `value` gives
  // 0 for them and the loop reads on until the message with the id 1 of the request arrives.
  while (true) {
    beast::flat_buffer buffer;
    socket.read(buffer);
    const auto message = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
    if (message.value("id", 0) == 1) return message;
  }
}

// The one Chromium of the program, for the session "s1" on the project, and the manager that runs it.
class RealChromium : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so what has to outlive one test is kept
  // in static members. They are pointers, so that `TearDownTestSuite` decides the order in which
  // they end.
  static void SetUpTestSuite() {
    folders_ = new Folders;
    host::AppDirs dirs;
    dirs.home = folders_->root / "home";
    dirs.data = folders_->root / "data";
    dirs.temp = folders_->root;
    app_ = new std::shared_ptr<quenda::testing::HeadlessApp>(std::make_shared<quenda::testing::HeadlessApp>(dirs));
    BrowserOptions options;
    // Debian's headless shell and nothing else on this machine.
    options.places = {{kHeadlessShell}, {}, "", {}};
    // Room for Chromium's own orderly end on a loaded machine; the SIGKILL after the grace is the
    // stand-in tests' matter.
    options.stop_grace = 30s;
    // The sweep test below works on this same base folder, so its sweep also comes across the
    // session started here.
    browsers_ = new BrowserManager(*app_, folders_->root / "data" / "dev-browser", folders_->root / "home",
                                   std::nullopt, options);
    // The start answers with either a session or an error text. The text is kept instead of
    // asserted here, so that `SetUp` can fail each test with it.
    auto outcome = browsers_->start_session(request("s1"));
    if (auto* session = std::get_if<BrowserSession>(&outcome)) {
      session_ = new BrowserSession(*session);
    } else {
      failure_ = new std::string(std::get<std::string>(outcome));
    }
  }
  static void TearDownTestSuite() {
    // The browser has to end before its manager is deleted, and the folders go last because the
    // others hold paths inside them. One of `session_` and `failure_` is null at this point, which
    // `delete` accepts.
    browsers_->stop_all_sessions();
    delete browsers_;
    delete session_;
    delete failure_;
    delete app_;
    delete folders_;
  }
  void SetUp() override {
    // The text after `<<` is evaluated only when the assertion fails, so a null `failure_` is not
    // dereferenced on the good path.
    ASSERT_EQ(failure_, nullptr) << *failure_;
    ASSERT_NE(session_, nullptr);
  }

  static BrowserStart request(const std::string& id) {
    // Width, height and start URL are left open, so the manager's defaults apply. The origin is
    // the one `devtools_call` later presents.
    return {id, (folders_->root / "project").string(), std::nullopt, std::nullopt, "quenda://localhost", std::nullopt};
  }
  // Looks through the events recorded by the app every 20 ms and answers with the first exit of
  // that session, or with null after 60 seconds. That is longer than the 30 seconds of
  // `stop_grace`, so even a stop that uses up its grace can still be seen.
  static host::Json wait_for_exit(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& [name, payload] : (*app_)->events()) {
        if (name == "browser://exit" && payload["sessionId"] == id) return payload;
      }
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }

  static inline Folders* folders_ = nullptr;
  static inline std::shared_ptr<quenda::testing::HeadlessApp>* app_ = nullptr;
  static inline BrowserManager* browsers_ = nullptr;
  static inline BrowserSession* session_ = nullptr;
  static inline std::string* failure_ = nullptr;
};

TEST_F(RealChromium, start_answers_an_endpoint_that_speaks_devtools) {
  EXPECT_EQ(session_->binary, kHeadlessShell);
  EXPECT_NE(session_->port, 0);
  // `rfind` with position 0 looks at the very start and nowhere else, so this is a "starts with"
  // test; the browser's own id at the end of the URL differs from run to run.
  EXPECT_EQ(session_->ws_url.rfind("ws://127.0.0.1:" + std::to_string(session_->port) + "/devtools/browser/", 0), 0u);
  EXPECT_TRUE(session_->owns_project_panel);
  EXPECT_TRUE(session_->global_port);
  EXPECT_TRUE(process_alive(session_->pid));

  const auto version = nlohmann::json::parse(http_get(session_->port, "/json/version"));
  // The browser itself must name the same URL, id included, which shows that the session's
  // endpoint was not mixed up with another one.
  EXPECT_EQ(version["webSocketDebuggerUrl"], session_->ws_url);
  EXPECT_NE(version["Browser"].get<std::string>().find("Chrome"), std::string::npos) << version.dump();

  const auto answer = devtools_call(session_->ws_url, "quenda://localhost", "Browser.getVersion");
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  // HTTP and WebSocket must describe the same product, so both ways lead to the same browser.
  EXPECT_EQ(answer["result"]["product"], version["Browser"]);
}

TEST_F(RealChromium, second_start_of_the_id_is_the_same_browser) {
  const auto again = browsers_->start_session(request("s1"));
  ASSERT_TRUE(std::holds_alternative<BrowserSession>(again));
  // An equal process id shows that the live browser was handed back and no second one was started.
  EXPECT_EQ(std::get<BrowserSession>(again).pid, session_->pid);
  EXPECT_EQ(std::get<BrowserSession>(again).port, session_->port);
}

TEST_F(RealChromium, browser_of_a_crashed_desktop_is_killed_by_the_sweep) {
  // A Chromium on a session folder of the same base, as a desktop that crashed left it: its
  // record names a desktop process that is gone.
  const fs::path base = folders_->root / "data" / "dev-browser";
  const fs::path profile = base / "orphan" / "profile";
  fs::create_directories(profile);
  // Spawned directly and not through the manager, so no session in `browsers_` knows of it, as
  // with a browser left by another desktop.
  auto spawned = BrowserProcess::spawn(
      kHeadlessShell, launch_chromium(kHeadlessShell, profile, "quenda://localhost", 400, 300, ""),
      folders_->root / "home");
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<BrowserProcess>>(spawned));
  auto orphan = std::get<std::shared_ptr<BrowserProcess>>(spawned);
  auto tail = std::make_shared<StderrTail>();
  auto channel = std::make_shared<EndpointChannel>();
  // The reader has to run before the wait below, which learns from the shared channel what the
  // browser printed and takes its error text from the tail. The lambda is `mutable` because it
  // moves the captured stream out.
  std::thread reader([errors = orphan->take_errors(), tail, channel]() mutable {
    read_browser_stderr(std::move(errors), tail, channel);
  });
  const auto endpoint = wait_for_devtools_endpoint(*orphan, *channel, profile, *tail, 60s);
  ASSERT_TRUE(std::holds_alternative<DevToolsEndpoint>(endpoint)) << std::get<std::string>(endpoint);

  // Gives an id without a process: the child ends at once and is then reaped.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const auto pid = static_cast<std::uint32_t>(orphan->pid());
  // The real start time goes into the record, because a differing one would make the sweep spare
  // the process. The port 1 is not the one Chromium listens on, and the result here does not
  // depend on it.
  ASSERT_EQ(write_owner_file(profile / "owner.json", Owner{static_cast<std::uint32_t>(gone), pid, 1, "orphan", "",
                                                           static_cast<std::uint32_t>(gone), process_start_time(pid)}),
            std::nullopt);
  sweep_stale_browser_sessions(base, folders_->root / "home");
  // The browser is a child of this program, so its end has to be collected here, and that is also
  // how the signal becomes known.
  const auto exit = orphan->reap();
  ASSERT_TRUE(exit && exit->signal);
  EXPECT_EQ(*exit->signal, "SIGKILL");
  // Joined only now that the browser has ended; while it ran, its stderr stayed open and the
  // reader had more to wait for.
  reader.join();
  EXPECT_FALSE(fs::exists(profile / "owner.json"));
  // The sweep left this program's own browser alone.
  EXPECT_TRUE(process_alive(session_->pid));
}

// Last in the file, so last to run: it stops the program's browser.
TEST_F(RealChromium, zz_stop_ends_the_browser_and_releases_its_panels) {
  const fs::path project_panel = folders_->root / "project" / ".dev-browser-panel";
  const fs::path home_panel = folders_->root / "home" / ".dev-browser-panel";
  // Both files are seen before the stop, so their absence afterwards shows a release and not a
  // claim that never happened.
  ASSERT_TRUE(fs::exists(project_panel / "port"));
  ASSERT_TRUE(fs::exists(home_panel / "owner.json"));
  // `false` stops without purging; the session folder is removed by the second stop below.
  browsers_->stop_session("s1", false);
  const host::Json exit = wait_for_exit("s1");
  ASSERT_FALSE(exit.is_null());
  EXPECT_EQ(exit["pid"], session_->pid);
  // Chromium ends by itself on SIGTERM, with 128 + 15.
  EXPECT_EQ(exit["code"], 143) << exit.dump();
  for (const fs::path& panel : {project_panel, home_panel}) {
    EXPECT_FALSE(fs::exists(panel / "port")) << panel;
    EXPECT_FALSE(fs::exists(panel / "owner.json")) << panel;
  }
  EXPECT_EQ(browsers_->find_live_session("s1"), std::nullopt);
  // By now no browser runs for the id, and the purge must still remove the whole session folder.
  browsers_->stop_session("s1", true);
  EXPECT_FALSE(fs::exists(folders_->root / "data" / "dev-browser" / "s1"));
}

}  // namespace
}  // namespace quenda::browser
