/*
 * Accepts the bridge's connections and gives each a session, while passing chosen application
 * events on to the open ones. serve_bridge gathers what sessions share into one context,
 * subscribes to the events and starts the accept_connections coroutine, which then owns the server
 * state. The coroutine alone takes connections and hands out ids, so those need no lock. When the
 * listener fails it drops the event subscriptions and closes the socket.
 */
#include "bridge/server.h"

#include <errno.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/fd.h"
#include "lib/log.h"
#include "workspace/terminal/manager.h"

namespace quenda::bridge {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Awaited operations return their error code as a value instead of throwing, so a cancelled wait
// can be handled in the loop.
constexpr auto use = asio::as_tuple(asio::use_awaitable);

constexpr std::array<std::string_view, 3> kForwardedEvents = {"pty://exit", "pty://view", "browser://exit"};

struct Server {
  // Weak, so a running server does not keep the application alive.
  std::weak_ptr<host::AppHandle> app;
  std::shared_ptr<tcp::acceptor> listener;
  std::shared_ptr<const SessionContext> context;
  Limiter connections{kOpenConnections};
  std::uint64_t next_id = 1;
  std::vector<std::uint64_t> listener_ids;
};

// The listening socket itself is gone or was never one: accepting again cannot succeed.
bool listener_is_dead(int error) {
  return error == EBADF || error == ENOTSOCK || error == EINVAL || error == EFAULT || error == EOPNOTSUPP;
}

// The process or the system is out of descriptors or memory for now.
bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The pointer is taken by value because the coroutine frame must own the server: serve_bridge
// returns while this is still running.
asio::awaitable<void> accept_connections(std::shared_ptr<Server> server) {
  tcp::acceptor& listener = *server->listener;
  asio::steady_timer pause(listener.get_executor());
  bool exhausted = false;
  for (;;) {
    // accept4 rather than Asio's accept: the socket is close-on-exec from its first moment, so a
    // shell started meanwhile on another thread never inherits it.
    const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // The backlog is empty, so only now does the coroutine suspend until the socket is readable.
      // This relies on the listener being non-blocking; otherwise accept4 would hold up the I/O
      // thread.
      if (error == EAGAIN || error == EWOULDBLOCK) {
        auto [wait_error] = co_await listener.async_wait(tcp::acceptor::wait_read, use);
        if (wait_error) break;
        continue;
      }
      if (listener_is_dead(error)) break;
      if (out_of_resources(error)) {
        // Logged once per shortage, until a connection is taken on again: two EMFILE failures, a
        // success and a third failure write two lines.
        if (!exhausted) {
          log_raw(std::string("Ponte: aceitar conexão falhou (") + std::strerror(error) +
                  "); nova tentativa em instantes\n");
        }
        exhausted = true;
        // The connection not taken stays in the backlog and keeps the socket readable, so without
        // this pause the loop would spin.
        pause.expires_after(server->context->timings.accept_pause);
        (void)co_await pause.async_wait(use);
      }
      // Anything else belongs to one connection that failed before it was taken: the next one.
      continue;
    }
    // Owns the descriptor until the socket has taken it, so both early continues below close it.
    Fd accepted(fd);
    auto permit = server->connections.try_acquire();
    if (!permit) continue;  // eight are open: closed without a word
    // Each connection gets its own strand, which keeps its handlers from running at the same time
    // if several threads run the context.
    tcp::socket socket(asio::make_strand(listener.get_executor()));
    boost::system::error_code error;
    socket.assign(tcp::v4(), accepted.get(), error);
    if (error) continue;
    // Released only after assign succeeded: earlier, a failed assign would leak the descriptor;
    // not at all, it would be closed twice.
    accepted.release();
    exhausted = false;
    run_bridge_session(std::move(socket), server->next_id++, std::move(*permit), server->context);
  }
  // The application may be gone by now, and then there is nothing left to unsubscribe from.
  if (auto app = server->app.lock()) {
    for (std::uint64_t id : server->listener_ids) app->unlisten(id);
  }
  boost::system::error_code ignored;
  listener.close(ignored);
}

}  // namespace

void serve_bridge(BridgeServerSetup setup) {
  auto app = setup.app.lock();
  if (!app || !setup.listener || !setup.listener->is_open()) {
    log_raw("Não foi possível preparar a ponte do Quenda: o socket da ponte não está aberto\n");
    return;
  }
  log_raw("Ponte Quenda em ws://127.0.0.1:" + std::to_string(setup.bound_port) + "\n");
  if (setup.config.open_bridge) {
    log_line("ponte aberta (--dev-open-bridge): conexões sem credencial são aceitas, só de origens locais; "
             "apenas para desenvolvimento");
  }

  auto context = std::make_shared<SessionContext>();
  context->config = std::move(setup.config);
  context->timings = setup.timings;
  context->terminals = app->state<terminal::TerminalManager>();
  context->sessions = setup.sessions;
  context->paired = std::move(setup.paired);
  // One dispatcher is shared by all sessions and stays constant, since calls may run it on several
  // threads at once.
  context->dispatcher = std::make_shared<const RemoteCallDispatcher>(std::move(setup.dispatcher));
  context->blocking = &app->runtime().blocking();

  auto server = std::make_shared<Server>();
  server->app = setup.app;
  server->listener = std::move(setup.listener);
  server->context = std::move(context);
  for (std::string_view event : kForwardedEvents) {
    // Subscribed before accepting starts, so the first session misses no event. The callback holds
    // the session registry and not the server, and its event view points at a string literal,
    // which outlives it.
    server->listener_ids.push_back(
        app->listen(std::string(event), [sessions = setup.sessions, event](std::string_view payload) {
          forward_app_event(*sessions, event, payload);
        }));
  }
  asio::co_spawn(server->listener->get_executor(), accept_connections(server), asio::detached);
}

}  // namespace quenda::bridge
