// A real bridge on a loopback port, over a headless application with a real TerminalManager, for
// the tests that drive it with the phone simulator.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "bridge/server.h"
#include "i18n/catalog.h"
#include "support/headless_app.h"
#include "support/phone.h"
#include "support/temp_home.h"
#include "workspace/terminal/manager.h"

namespace quenda::bridge::testing {

using namespace std::chrono_literals;
using quenda::testing::Phone;
using quenda::testing::PhoneMessage;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Used on both sides: Bridge is configured with it, and the two header helpers below present it as
// proxy secret or bearer token.
inline const std::string kSecret = "QuendaBridgeSecretForTests_0123456789abcdE";  // 43 characters

inline Headers device_headers(const std::string& id, const std::string& key, const std::string& secret = kSecret) {
  return {{"X-Quenda-Proxy-Secret", secret},
          {"X-Quenda-Device-Id", id},
          {"X-Quenda-Device-Key", key},
          {"X-Quenda-Transport", "direct"}};
}

inline Headers token_headers() { return {{"Authorization", "Bearer " + kSecret}}; }

// Waits until `done()` holds; false after 20 s.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds patience = 20s) {
  const auto until = std::chrono::steady_clock::now() + patience;
  // The condition is asked before the clock, so it runs at least once even with no patience left.
  // It runs on the calling thread, and one slow call can overrun the limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Holds the calls that wait on it until it opens.
class Gate {
 public:
  void open() {
    {
      // The flag changes under the mutex so that a waiter cannot miss it between testing it and
      // going to sleep. Nothing sets it back, so later calls to wait() return at once.
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers a gate opened before the wait began as well as wake-ups without a
    // notification.
    opened_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

struct BridgeOptions {
  bool open_bridge = false;
  BridgeTimings timings;
  RemoteCallDispatcher dispatcher = unavailable_remote_calls();
  // When set, the dispatcher is made from the bridge's application instead.
  std::function<RemoteCallDispatcher(const std::shared_ptr<host::AppHandle>&)> dispatcher_of_app;
};

inline BridgeOptions with_calls(RemoteCallDispatcher dispatcher) {
  BridgeOptions options;
  options.dispatcher = std::move(dispatcher);
  return options;
}

// `set` receives the default timings and changes just the ones a test cares about: setting
// `upgrade` to 300 ms leaves the others as they were.
inline BridgeOptions with_timings(const std::function<void(BridgeTimings&)>& set) {
  BridgeOptions options;
  set(options.timings);
  return options;
}

inline BridgeOptions open_mode() {
  BridgeOptions options;
  options.open_bridge = true;
  return options;
}

// The constructor builds the application, then the terminals, then the listener, and hands them
// all to serve_bridge(), since each step uses the one before. The members are public so that tests
// can look at sessions or change stored devices while the bridge runs.
class Bridge {
 public:
  explicit Bridge(BridgeOptions options = {}) {
    host::AppDirs dirs = host::AppDirs::resolve("br.com.halvert.quenda");
    app = std::make_shared<quenda::testing::HeadlessApp>(std::move(dirs));
    terminal::TerminalManager::Options terminal_options;
    terminal_options.home = home_.path();
    terminal_options.prefs = [] { return terminal::TerminalPrefs{"/bin/sh", {}, {}, {}, {}, {}}; };
    terminal_options.translate = [](std::string_view key, const terminal::MessageArgs&) { return i18n::tr(key); };
    // The manager is handed to the application's states below, so a strong pointer back from its
    // callbacks could form a ring that never gets freed. An exit or view report that comes after
    // the application is gone is dropped.
    std::weak_ptr<host::AppHandle> weak = app;
    terminal_options.on_exit = [weak](const terminal::ExitReport& report) {
      if (auto handle = weak.lock()) handle->emit("pty://exit", terminal::exit_report_json(report));
    };
    terminal_options.on_view = [weak](const terminal::TerminalView& view) {
      if (auto handle = weak.lock()) handle->emit("pty://view", terminal::view_json(view));
    };
    terminals = std::make_shared<terminal::TerminalManager>(std::move(terminal_options));
    app->states().manage(terminals);

    auto listener = std::make_shared<boost::asio::ip::tcp::acceptor>(app->runtime().io());
    // Port 0 lets the system choose a free port, so bridges can run side by side.
    const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
    listener->open(loopback.protocol());
    listener->bind(loopback);
    listener->listen();
    listener->non_blocking(true);
    // The real port is known only after the bind, and has to be read before the listener is moved
    // into the setup.
    port = listener->local_endpoint().port();

    BridgeServerSetup setup;
    setup.app = app;
    setup.config = {kSecret, options.open_bridge};
    setup.sessions = sessions;
    setup.paired = paired;
    setup.listener = std::move(listener);
    setup.bound_port = port;
    // A dispatcher that needs the application cannot be made by the caller, as the application
    // first exists in this constructor; the factory therefore takes precedence when set.
    setup.dispatcher = options.dispatcher_of_app ? options.dispatcher_of_app(app) : std::move(options.dispatcher);
    setup.timings = options.timings;
    serve_bridge(std::move(setup));
  }

  // The body runs before any member is destroyed, so the terminals shut down while home_ and the
  // application still exist.
  ~Bridge() { terminals->shut_down(); }

  // A phone admitted with `headers` that has had its welcome.
  std::unique_ptr<Phone> phone(const Headers& headers, std::string target = "/pty") const {
    auto made = std::make_unique<Phone>(port, quenda::testing::PhoneOptions{std::move(target), headers});
    made->hello();
    return made;
  }

  // Members are initialised in the order of declaration, so `paired` and `sessions` must stay
  // above `hooks`, which is made from both. The server gets the same two objects, which is how
  // changes made through the hooks reach it.
  std::shared_ptr<PairedDevices> paired = std::make_shared<PairedDevices>();
  std::shared_ptr<BridgeSessions> sessions = std::make_shared<BridgeSessions>();
  std::shared_ptr<TunnelHooks> hooks = make_tunnel_hooks(paired, sessions);
  std::shared_ptr<quenda::testing::HeadlessApp> app;
  std::shared_ptr<terminal::TerminalManager> terminals;
  std::uint16_t port = 0;

 private:
  // Already constructed when the constructor's body starts, which takes the terminals' home folder
  // from it.
  quenda::testing::TempHome home_;
};

}  // namespace quenda::bridge::testing
