// The desktop side of the edge tests: the real direct endpoint on loopback, the real device
// registry (on a clock the test moves), pairing sessions and approval queue, the edge serving
// the endpoint's listener, a static folder for the phone page and the stand-in bridge (or a bridge
// the test names, such as the desktop's real one). Phones are the phone simulator.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "edge/bridge.h"
#include "edge/server.h"
#include "pairing/fixtures.h"
#include "phone/http.h"
#include "phone/pairing.h"
#include "sidecar/approval.h"
#include "transport/direct/desktop.h"

namespace quenda::tunnel::testing {

struct Event {
  std::string name;
  nlohmann::ordered_json data;
};

// What the edge reported, in order.
class Events {
 public:
  void add(std::string_view name, nlohmann::ordered_json data) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), std::move(data)});
    }
    changed_.notify_all();
  }
  std::vector<Event> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> named(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<Event> found;
    for (const auto& event : events_) {
      if (event.name == name) found.push_back(event);
    }
    return found;
  }
  // Waits for the `count`-th event of this name; its data, or null.
  std::optional<nlohmann::ordered_json> wait(std::string_view name, std::size_t count = 1,
                                             std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    std::optional<nlohmann::ordered_json> found;
    changed_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& event : events_) {
        if (event.name == name && ++seen == count) {
          found = event.data;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

struct EdgeDesktop {
  ManualClock clock{"2026-03-01T10:00:00Z"};
  TempDir state;
  TempDir site;
  async::Pool pool;
  std::shared_ptr<const identity::Identity> keys =
      identity::Identity::generate(identity::Role::desktop, std::chrono::system_clock::now());
  std::shared_ptr<pairing::Registry> registry;
  std::shared_ptr<pairing::Sessions> sessions = std::make_shared<pairing::Sessions>();
  std::shared_ptr<transport::direct::Endpoint> endpoint;
  std::shared_ptr<transport::Listener> listener;
  std::uint16_t port = 0;
  StandInBridge bridge;
  Events events;
  ApprovalQueue approvals{[this](std::string_view name, nlohmann::ordered_json data) {
    events.add(name, std::move(data));
  }};
  std::unique_ptr<Edge> edge;
  std::shared_ptr<async::Signal> served;
  std::string onion = test_onion();

  struct Setup {
    bool require_approval = false;
    edge::Timing timing;
    // Where the edge passes paired phones' WebSockets, and the secret it shows there; empty: the
    // stand-in bridge and a secret of the tests.
    std::string bridge_url{};
    std::string proxy_secret{};
    unsigned threads = 2;  // of the network's pool
  };

  EdgeDesktop() : EdgeDesktop(Setup{}) {}
  explicit EdgeDesktop(Setup setup) : pool(setup.threads) {
    registry = pairing::Registry::open({keys->id(), "pc", std::chrono::system_clock::now()},
                                       state_paths(state.path().native()), clock.function());
    UniqueFd socket = bound_udp("127.0.0.1");
    port = port_of(socket.get());
    endpoint = transport::direct::Endpoint::create(pool.executor(), std::move(socket), keys);
    listener = endpoint->listen(registry, std::make_shared<SessionsGate>(sessions));

    write_file(site.path() / "mobile.html",
               "<!doctype html><style nonce=\"__QUENDA_STYLE_NONCE__\"></style>"
               "<script nonce=\"__QUENDA_STYLE_NONCE__\"></script>phone page");
    std::filesystem::create_directory(site.path() / "assets");
    write_file(site.path() / "assets" / "app.js", "console.log('phone');\n");

    EdgeConfig config;
    config.executor = pool.executor();
    config.static_dir = site.path().native();
    config.bridge_url = setup.bridge_url.empty() ? bridge.url() : setup.bridge_url;
    config.proxy_secret = setup.proxy_secret.empty() ? "bridge-secret-of-the-test-0123456789abcdefgh"
                                                     : setup.proxy_secret;
    config.desktop = {keys->id(), "pc", keys->public_key_text()};
    config.reach = [onion = onion] {
      return nlohmann::ordered_json{{"onion", onion},
                                    {"publicKey", ""},
                                    {"candidates", {{{"t", "lan"}, {"a", "192.168.1.5:4740"}}}}};
    };
    config.registry = registry;
    config.sessions = sessions;
    config.require_approval = setup.require_approval;
    config.approver = [this](ApprovalRequest request) {
      return approvals.await(std::move(request));
    };
    config.on_event = [this](std::string_view name, nlohmann::ordered_json data) {
      events.add(name, std::move(data));
    };
    edge = edge::make_edge(std::move(config), setup.timing);
    served = std::make_shared<async::Signal>(pool.executor());
    boost::asio::co_spawn(pool.executor(), edge->serve(*listener),
                          [served = served](std::exception_ptr) { served->set(); });
  }

  ~EdgeDesktop() {
    run(edge->close(std::chrono::steady_clock::now() + 3s));
    run(endpoint->close());
    pool.stop();
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return async::run_and_wait(pool.executor(), std::move(task));
  }

  // Registers the phone's key; its token.
  pairing::Paired pair(const phone::PhoneKey& key) {
    return registry->pair(
        {"Phone", "Pixel 8", "android", "quenda 2.1", key.key_text, "direct", ""});
  }

  // Opens a pairing session; its code text.
  std::string open_pairing() {
    pairing::Payload payload;
    payload.d = {keys->id(), "pc", keys->public_key_text()};
    payload.o = test_onion();
    payload.c = {{"lan", "127.0.0.1:" + std::to_string(port)}};
    return sessions->begin(std::chrono::seconds(600), payload).code;
  }

  std::unique_ptr<phone::Phone> connect(std::shared_ptr<phone::PhoneKey> key) {
    phone::Options options;
    options.key = std::move(key);
    return phone::Phone::connect(phone::loopback(port), options);
  }
};

}  // namespace quenda::tunnel::testing
