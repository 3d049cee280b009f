/*
 * Serves HTTP to phones over the sessions of a transport listener: it pairs new devices, hands out
 * the static page and proxies WebSockets to a bridge on loopback. make_edge checks the
 * configuration and builds an EdgeServer, whose shared Core runs one coroutine per session and one
 * per stream. A request goes through handle, where a session that does not count as registered
 * gets no further than POST /pair. Settings, pairing rate windows, open sockets and the serving
 * state have a mutex each, and none is held across a co_await. close ends the sessions, then waits
 * for the running tasks up to its deadline.
 */
#include "edge/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "async/signal.h"
#include "async/within.h"
#include "edge/paths.h"
#include "identity/encoding.h"
#include "identity/identity.h"
#include "logx/fd.h"
#include "rpc/json_parse.h"
#include "rpc/json_scan.h"

namespace quenda::tunnel::edge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
using Json = nlohmann::ordered_json;

// serve_static swaps the 'unsafe-inline' in here for a nonce when it sends an HTML page. That text
// has to stay in the string: without it the find there returns npos and the replace throws.
const char* const default_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: blob:; font-src 'self' data:; connect-src 'self' ws://127.0.0.1:*; worker-src 'self' "
    "blob:; frame-src 'self' blob:";

namespace {

constexpr std::size_t pair_body_limit = 16 * 1024;
constexpr std::size_t other_body_limit = 64 * 1024;
constexpr std::size_t header_limit = 16 * 1024;
// An HTML page is loaded whole so that its nonce can be written in; one above this size is
// answered with 404 instead.
constexpr std::size_t html_limit = 16 * 1024 * 1024;
constexpr std::size_t bridge_body_limit = 1024 * 1024;
// pump allocates one such buffer per direction, so an open WebSocket holds two, 512 KiB together.
constexpr std::size_t splice_buffer = 256 * 1024;
// Counted per rate key and window in allow_pair: attempts one to five pass, the sixth is refused
// until the window has run out.
constexpr int pair_attempts = 5;
// The first limit is for the whole edge, the second for one device, so four devices with two
// sockets each fill the table.
constexpr int socket_limit = 8;
constexpr int device_socket_limit = 2;
constexpr std::string_view token_prefix = "qdt1.";

using Request = http::request<http::empty_body>;
using Parser = http::request_parser<http::string_body>;
using Response = http::response<http::string_body>;
using Stream = transport::Stream;
using Session = transport::Session;

// A fixed refusal. problem() turns it into {"error": {"code", "message"}} with this status, and
// fail_pair also puts the code into its pair.failed event.
struct Problem {
  http::status status;
  std::string code;
  std::string message;
};

const Problem pair_required{http::status::unauthorized, "pair_required",
                            "Pareie este celular com o computador antes de continuar."};
const Problem rate_limited{
    http::status::too_many_requests, "pair_rate_limited",
    "Muitas tentativas de pareamento. Gere um novo código e tente novamente."};
const Problem payload_invalid{http::status::bad_request, "payload_invalid",
                              "A solicitação de pareamento é inválida."};
// Shares status and code with payload_invalid; the message alone tells the two apart.
const Problem payload_trailing{http::status::bad_request, "payload_invalid",
                               "A solicitação de pareamento contém dados adicionais."};
const Problem key_mismatch{http::status::forbidden, "pair_key_mismatch",
                           "A chave do aparelho não confere com a conexão segura."};
const Problem no_approver{http::status::service_unavailable, "pair_timeout",
                          "O computador não respondeu ao pedido de pareamento."};
const Problem session_closed{http::status::gone, "pair_session_closed",
                             "A conexão de pareamento foi encerrada."};
const Problem pair_internal{http::status::internal_server_error, "pair_internal",
                            "Não foi possível salvar o dispositivo pareado."};
const Problem upgrade_required{http::status::bad_request, "upgrade_required",
                               "Esta rota exige uma conexão WebSocket."};
const Problem device_unauthorized{http::status::unauthorized, "device_unauthorized",
                                  "O token deste dispositivo não foi aceito."};
const Problem identity_mismatch{http::status::forbidden, "device_identity_mismatch",
                                "A identidade desta conexão não corresponde ao dispositivo."};
const Problem device_state{http::status::internal_server_error, "device_state",
                           "Não foi possível atualizar o estado deste dispositivo."};
const Problem sockets_full{http::status::too_many_requests, "socket_limit",
                           "Este computador atingiu o limite de conexões móveis."};
const Problem bridge_unreachable{http::status::bad_gateway, "bridge_unreachable",
                                 "A ponte local não está disponível."};

// Shown for a denial and for an approval that ran out of time; the codes pair_denied and
// pair_timeout keep them distinct.
const char* const denied_message = "O computador não aprovou este pareamento.";

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether the header's first value, split at commas, holds `word` ignoring case.
bool lists_word(std::string_view value, std::string_view word) {
  // "keep-alive, Upgrade" is compared piece by piece: "keep-alive" fails, then "Upgrade" without
  // its leading space matches "upgrade". A value without a comma is one piece, because substr up
  // to npos takes the rest.
  while (true) {
    auto comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), word)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

template <typename Fields>
bool is_websocket_upgrade(const Fields& fields) {
  // Upgrade must be exactly "websocket", whereas Connection may be a list, since browsers can send
  // "keep-alive, Upgrade" there. A request that lacks either field is an ordinary one.
  auto upgrade = fields.find(http::field::upgrade);
  auto connection = fields.find(http::field::connection);
  return upgrade != fields.end() && iequals(upgrade->value(), "websocket") &&
         connection != fields.end() && lists_word(connection->value(), "upgrade");
}

// Every entry of every Sec-WebSocket-Protocol value, trimmed, empty ones dropped.
template <typename Fields>
std::vector<std::string> protocol_entries(const Fields& fields) {
  std::vector<std::string> entries;
  // The field may be repeated, so its whole range is walked: "a, b" in one field and "c" in the
  // next give a, b, c in that order.
  for (auto [at, end] = fields.equal_range(http::field::sec_websocket_protocol); at != end; ++at) {
    std::string_view value = at->value();
    while (true) {
      auto comma = value.find(',');
      auto entry = trim(value.substr(0, comma));
      if (!entry.empty()) entries.emplace_back(entry);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return entries;
}

template <typename Fields>
std::string bearer_token(const Fields& fields) {
  // The Authorization header wins. The subprotocol entries come second because a browser's
  // WebSocket constructor can name subprotocols but cannot set Authorization. An empty result
  // means that no token was offered, and serve_upgrade then refuses without asking the registry.
  auto authorization = fields.find(http::field::authorization);
  if (authorization != fields.end()) {
    std::string_view value = authorization->value();
    if (value.size() > 7 && istarts_with(value, "Bearer ")) {
      auto token = trim(value.substr(7));
      if (!token.empty()) return std::string(token);
    }
  }
  for (auto& entry : protocol_entries(fields)) {
    if (entry.size() >= 5 && entry.starts_with(token_prefix)) return entry;
  }
  return {};
}

std::string whole_second_utc(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// %a and %b follow the process's LC_TIME, while HTTP wants English names, so the dates written
// here, and those read by parse_http_date, rely on the "C" locale being in force.
std::string http_date(std::time_t seconds) {
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  // strptime needs a terminating NUL, which a string_view does not promise, hence the copy.
  std::string copy(text);
  std::tm parts{};
  const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  // Text after "GMT" or another date form yields nullopt, and serve_static then acts as if the
  // header were absent.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the parts as UTC; mktime would shift them by the machine's time zone.
  return ::timegm(&parts);
}

// The one byte range of a Range header for a file of `size` bytes: {first, last}; nullopt for
// a header the edge does not narrow by (several ranges, another unit, nonsense), and {size, 0}
// for a range that lies wholly past the end.
std::optional<std::pair<std::uint64_t, std::uint64_t>> byte_range(std::string_view header,
                                                                  std::uint64_t size) {
  // A nullopt from here on makes serve_static ignore the header and send the whole file, so an odd
  // Range never becomes an error.
  if (!header.starts_with("bytes=")) return std::nullopt;
  header.remove_prefix(6);
  header = trim(header);
  if (header.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    // Eighteen digits reach at most 999999999999999999, which fits 64 bits, so the sum below
    // cannot overflow. Longer numbers count as nonsense.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  };
  auto first_text = trim(header.substr(0, dash));
  auto last_text = trim(header.substr(dash + 1));
  // "-500" asks for the last 500 bytes: with a size of 2000 it gives {1500, 1999}. "-5000" is cut
  // to the size and gives {0, 1999}.
  if (first_text.empty()) {
    auto suffix = number(last_text);
    if (!suffix) return std::nullopt;
    // An empty tail or an empty file has no byte to send, and this exit also keeps size - 1 below
    // from wrapping around at zero.
    if (*suffix == 0 || size == 0) return std::pair<std::uint64_t, std::uint64_t>{size, 0};
    std::uint64_t length = std::min(*suffix, size);
    return std::pair<std::uint64_t, std::uint64_t>{size - length, size - 1};
  }
  auto first = number(first_text);
  if (!first) return std::nullopt;
  // With a size of 2000, "100-" runs to 1999 and "100-9999" is cut to 1999 as well. An empty file
  // gets 0 here instead of a wrapped value and is caught by the last check, as no first byte lies
  // inside it.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto given = number(last_text);
    // A range that runs backwards, such as "200-100", is nonsense rather than unsatisfiable, so
    // the header is ignored.
    if (!given || *given < *first) return std::nullopt;
    last = std::min(*given, last);
  }
  if (*first >= size) return std::pair<std::uint64_t, std::uint64_t>{size, 0};
  return std::pair<std::uint64_t, std::uint64_t>{*first, last};
}

struct BridgeAddress {
  asio::ip::tcp::endpoint endpoint;
  std::string host;  // host and port, as the Host header names it
  std::string path;  // the URL's path without a trailing "/"; "" for none
};

// Accepts plain HTTP to a numeric loopback address. make_address resolves no names, so "localhost"
// is refused like a remote host, and so are credentials, a query or a fragment. The same
// ConfigError covers these cases.
BridgeAddress parse_bridge_url(std::string_view url) {
  const ConfigError refused("bridge URL must be HTTP on loopback");
  if (!url.starts_with("http://")) throw refused;
  std::string_view rest = url.substr(7);
  if (rest.find_first_of("?#") != std::string_view::npos) throw refused;
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (authority.empty() || authority.find('@') != std::string_view::npos) throw refused;
  std::string_view host = authority;
  std::string_view port_text;
  // An IPv6 address has colons of its own, so its port is looked for after the "]". Without
  // brackets the last colon splits: "::1" would become host ":" and port "1", and make_address
  // refuses that host.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) throw refused;
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw refused;
      port_text = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  boost::system::error_code failure;
  auto address = asio::ip::make_address(std::string(host), failure);
  if (failure || !address.is_loopback()) throw refused;
  unsigned port = 80;
  // A missing port, or a colon with nothing after it, leaves 80 in place.
  if (!port_text.empty()) {
    // Five digits are at most 99999, which cannot overflow; the check after the loop then refuses
    // 0 and values such as 70000.
    if (port_text.size() > 5) throw refused;
    port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') throw refused;
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) throw refused;
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // serve_upgrade puts this path straight in front of the request target, which brings its own
  // slash: "/app/" is kept as "/app", so "/pty" becomes "/app/pty". The authority is kept as
  // written for the Host header.
  return {{address, static_cast<std::uint16_t>(port)}, std::string(authority), std::string(path)};
}

// The text form of a session's remote address for the registry, "" for "tor" or none.
std::string remote_text(const Session& session) {
  if (session.transport() == "tor") return {};
  return session.remote_addr().text();
}

// The host part of an "address:port" text; the whole text when it does not split.
std::string host_part(const std::string& address) {
  // A bracketed address loses its brackets and port. Several colons without brackets are taken as
  // a bare IPv6 address and returned whole, since cutting at the last one would lose part of the
  // address.
  if (address.empty()) return address;
  if (address.front() == '[') {
    auto close = address.find(']');
    return close == std::string::npos ? address : address.substr(1, close - 1);
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos || address.find(':') != colon) return address;
  return address.substr(0, colon);
}

}  // namespace

// A thin handle over Core: the methods forward to it or change one of its settings under
// settings_mutex. Core gets its own shared pointer through serve, which passes it on to the tasks
// it spawns.
class EdgeServer : public Edge {
 public:
  EdgeServer(EdgeConfig config, Timing timing, std::filesystem::path root, BridgeAddress bridge)
      : core_(std::make_shared<Core>(std::move(config), timing, std::move(root),
                                     std::move(bridge))) {}
  ~EdgeServer() override = default;

  asio::awaitable<void> serve(transport::Listener& listener) override {
    co_await core_->serve(core_, listener);
  }
  asio::awaitable<void> close(Deadline deadline) override { co_await core_->close(deadline); }
  void set_desktop_name(const std::string& name) override {
    // Blank means nothing but spaces and tabs. An accepted name is stored as given, with its outer
    // blanks.
    if (trim(name).empty()) throw std::invalid_argument("desktop name is required");
    std::unique_lock lock(core_->settings_mutex);
    core_->config.desktop.n = name;
  }
  void set_require_approval(bool required) override {
    std::unique_lock lock(core_->settings_mutex);
    core_->config.require_approval = required;
  }
  asio::awaitable<RevokedConnections> revoke(const std::string& device_id) override {
    co_return co_await core_->revoke(device_id);
  }

 private:
  // Everything the edge's tasks share; they hold it, so a task that outlives the edge object
  // (a WebSocket still being spliced) finds it alive.
  struct Core {
    // executor is taken from the member config, not from the parameter that was just moved from.
    // This works because members are initialised in the order of their declaration, so config must
    // stay declared before executor.
    Core(EdgeConfig config_, Timing timing_, std::filesystem::path root_, BridgeAddress bridge_)
        : config(std::move(config_)),
          timing(timing_),
          root(std::move(root_)),
          bridge(std::move(bridge_)),
          executor(config.executor) {}

    EdgeConfig config;
    Timing timing;
    std::filesystem::path root;
    BridgeAddress bridge;
    asio::any_io_executor executor;

    // After construction no other field of config is written, so the rest is read without this
    // lock.
    std::shared_mutex settings_mutex;  // config.desktop.n and config.require_approval

    // A count of 0 marks a window that the map has just created; allow_pair then stamps its start.
    struct RateWindow {
      std::chrono::steady_clock::time_point started;
      int count = 0;
    };
    std::mutex rate_mutex;
    std::map<std::string, RateWindow> rates;

    // Guards active, total and idle together. total is the number of streams over all the sets in
    // active, and a device has an entry there just while it holds a stream. revoke puts a signal
    // into idle for a device with open sockets, and the release of the last one takes it out.
    std::mutex active_mutex;
    std::map<std::string, std::set<std::shared_ptr<Stream>>> active;
    int total = 0;
    std::map<std::string, std::shared_ptr<async::Signal>> idle;

    // Guards the fields down to sessions. serving and closed never go back to false, so an edge
    // serves once and stays closed; listener is null before serve and again after close or a
    // failed accept.
    std::mutex serve_mutex;
    transport::Listener* listener = nullptr;
    bool serving = false;
    bool closed = false;
    int tasks = 0;  // stream and session tasks still running
    std::set<std::shared_ptr<Session>> sessions;

    // Counts one running task for close().
    struct TaskMark {
      Core& core;
      // The count rises and falls with the scope, so a task that leaves by an exception is still
      // subtracted and close does not wait for it until the deadline.
      explicit TaskMark(Core& owner) : core(owner) {
        std::lock_guard lock(core.serve_mutex);
        ++core.tasks;
      }
      ~TaskMark() {
        std::lock_guard lock(core.serve_mutex);
        --core.tasks;
      }
    };

    void emit(std::string_view name, Json data) {
      // The callback runs inside the calling coroutine. No caller here holds a Core mutex at that
      // point, so a callback that changes a setting does not deadlock.
      if (config.on_event) config.on_event(name, std::move(data));
    }

    Desktop desktop() {
      std::shared_lock lock(settings_mutex);
      // Returns a copy, so a set_desktop_name from another thread cannot change the text while a
      // reply is being built from it.
      return config.desktop;
    }
    bool require_approval() {
      std::shared_lock lock(settings_mutex);
      return config.require_approval;
    }
    transport::Listener* current_listener() {
      std::lock_guard lock(serve_mutex);
      // The pointer is used after the lock is dropped, so the listener given to serve has to live
      // on while requests may still promote keys or a revocation may close them.
      return listener;
    }

    // --- serving --------------------------------------------------------------------------

    asio::awaitable<void> serve(std::shared_ptr<Core> self, transport::Listener& source) {
      {
        std::lock_guard lock(serve_mutex);
        // Both refusals come before any field changes, so a rejected second call leaves the
        // running one untouched.
        if (closed) throw std::runtime_error("edge server is closed");
        if (serving) throw std::runtime_error("edge server is already running");
        serving = true;
        listener = &source;
      }
      for (;;) {
        std::shared_ptr<Session> session;
        try {
          session = co_await source.accept();
        } catch (const std::exception& error) {
          // accept throws for an orderly close as well as for a real failure, and closed tells
          // them apart: the first returns normally, the second is rethrown with its cause.
          // Clearing listener keeps later requests from promoting keys on a stopped listener.
          std::lock_guard lock(serve_mutex);
          listener = nullptr;
          if (closed) co_return;
          throw std::runtime_error(std::string("edge transport listener stopped: ") + error.what());
        }
        {
          std::lock_guard lock(serve_mutex);
          // This session was accepted while close was already under way and is not in the list
          // that close took, so it has to be closed here. The loop then returns to accept, whose
          // exception ends it.
          if (closed) {
            session->close();
            continue;
          }
          sessions.insert(session);
        }
        // The task gets its own copy of self and runs detached, so a slow session does not hold up
        // accept.
        asio::co_spawn(executor, serve_session(self, session), asio::detached);
      }
    }

    asio::awaitable<void> serve_session(std::shared_ptr<Core> self,
                                        std::shared_ptr<Session> session) {
      TaskMark mark(*this);
      for (;;) {
        std::shared_ptr<Stream> stream;
        try {
          // The exception is how the end of a session shows. Streams spawned earlier run on by
          // themselves, each with a TaskMark of its own.
          stream = co_await session->accept_stream();
        } catch (const std::exception&) {
          break;
        }
        asio::co_spawn(executor, serve_stream(self, stream, session), asio::detached);
      }
      // lock is declared after mark and therefore released before mark's destructor takes the same
      // mutex. With the declarations the other way round the destructor would deadlock.
      std::lock_guard lock(serve_mutex);
      sessions.erase(session);
    }

    asio::awaitable<void> close(Deadline deadline) {
      transport::Listener* source = nullptr;
      std::vector<std::shared_ptr<Session>> open;
      {
        // closed is set and the sessions are listed under one lock. A session is thus either in
        // the list or meets closed in serve, which closes it; none slips between the two.
        std::lock_guard lock(serve_mutex);
        closed = true;
        source = listener;
        listener = nullptr;
        open.assign(sessions.begin(), sessions.end());
      }
      std::exception_ptr failure;
      if (source != nullptr) {
        try {
          co_await source->close();
        } catch (const transport::Error& error) {
          // A listener that was closed already is no failure. Other errors are held back until the
          // sessions are closed and the tasks have been waited for, and thrown at the very end.
          if (!error.is(transport::Errc::closed)) failure = std::current_exception();
        } catch (...) {
          failure = std::current_exception();
        }
      }
      for (auto& session : open) session->close();
      asio::steady_timer timer(executor);
      // Looks at the count every 10 ms. Reaching the deadline is not an error: tasks still running
      // keep Core alive through their own pointer and end later.
      for (;;) {
        {
          std::lock_guard lock(serve_mutex);
          if (tasks == 0) break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (failure) std::rethrow_exception(failure);
    }

    // One stream (`self` keeps the core alive while it runs): requests one after the other until
    // the phone ends it, a read fails or times out, or a request is upgraded (then the stream
    // belongs to the WebSocket until it ends).
    asio::awaitable<void> serve_stream([[maybe_unused]] std::shared_ptr<Core> self,
                                       std::shared_ptr<Stream> stream,
                                       std::shared_ptr<Session> session) {
      TaskMark mark(*this);
      beast::flat_buffer buffer;
      bool first = true;
      try {
        for (;;) {
          // Bytes left over from the last read may be the start of the next request, so there is
          // nothing to wait for then. Otherwise the first request must begin within timing.header
          // and later ones within timing.idle; once bytes are there, the full header has
          // timing.header to arrive.
          if (buffer.size() == 0) {
            auto wait = first ? timing.header : timing.idle;
            auto room = buffer.prepare(4096);
            std::size_t got =
                co_await async::within(wait, stream->async_read_some(room, asio::use_awaitable));
            buffer.commit(got);
          }
          first = false;
          // A Beast parser reads a single message, so each request gets a new one, while buffer
          // lives on across them because it can already hold bytes of the next.
          Parser parser;
          parser.header_limit(header_limit);
          co_await async::within(
              timing.header, http::async_read_header(*stream, buffer, parser, asio::use_awaitable));
          // The stream is passed twice: the reference is for reading and writing, the shared
          // pointer goes into the table of open sockets, from which revoke can close it.
          bool keep = co_await handle(*stream, stream, session, buffer, parser);
          if (!keep) break;
        }
      } catch (const std::exception&) {
        // The phone went away, sent what is not HTTP or waited too long: the stream ends.
      }
      // Reached after errors, refused keep-alive and finished WebSockets alike, so the stream is
      // closed on each of these ways out.
      stream->close();
    }

    // --- responses ------------------------------------------------------------------------

    template <typename Body>
    void secure(http::response<Body>& response, const std::string& policy = default_policy) {
      // set replaces fields of the same name. A second call with another policy therefore leaves
      // one policy, and on a response copied from the bridge these values override the bridge's
      // own.
      response.set("Content-Security-Policy", policy);
      response.set("X-Content-Type-Options", "nosniff");
      response.set("Referrer-Policy", "no-referrer");
    }

    template <typename Body>
    static asio::awaitable<void> send(Stream& stream, http::response<Body>& response) {
      // The serializer refers to the response without copying it, so the response must outlive the
      // write; callers await send with the response in their own frame.
      http::response_serializer<Body> serializer(response);
      co_await http::async_write(stream, serializer, asio::use_awaitable);
    }

    // Sends `response` with the first `size` bytes of the file `fd` as its body, read and written
    // in large pieces: Beast's file body moves 4 KiB at a time, and every write to a stream of
    // the direct transport is a hand-over to its thread. Throws boost::system::system_error
    // when the file cannot be read (it shrank) or the stream fails; what was sent then is cut
    // short of its Content-Length.
    static asio::awaitable<void> send_file(Stream& stream,
                                           http::response<http::buffer_body>& response, int fd,
                                           std::uint64_t size) {
      // A file of 600 KiB goes out as 256, 256 and 88 KiB. The buffer is no larger than the file,
      // so small files stay cheap.
      constexpr std::uint64_t piece = 256 << 10;
      std::vector<char> bytes(static_cast<std::size_t>(std::min(piece, size)));
      response.content_length(size);
      response.body().data = nullptr;
      // No data and more set to false is how buffer_body marks the end, which is the state an
      // empty file starts in.
      response.body().more = size > 0;
      http::response_serializer<http::buffer_body> serializer(response);
      co_await http::async_write_header(stream, serializer, asio::use_awaitable);
      for (std::uint64_t done = 0; done < size;) {
        auto got = ::pread(fd, bytes.data(), static_cast<std::size_t>(std::min(piece, size - done)),
                           static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          // A read of 0 bytes sets no errno, so EIO stands in for a file that ended early. The
          // length has been announced by now, so another response is impossible, and the exception
          // makes serve_stream close the stream.
          throw boost::system::system_error(got < 0 ? errno : EIO,
                                            boost::system::generic_category(), "read static file");
        }
        done += static_cast<std::uint64_t>(got);
        response.body().data = bytes.data();
        response.body().size = static_cast<std::size_t>(got);
        response.body().more = done < size;
        auto [failure, written] =
            co_await http::async_write(stream, serializer, asio::as_tuple(asio::use_awaitable));
        (void)written;
        // need_buffer is the serializer asking for the next piece after it has used up this one,
        // not a failure.
        if (failure && failure != http::error::need_buffer) {
          throw boost::system::system_error(failure);
        }
      }
      // An empty file skips the loop, so what the serializer still has to finish is written here.
      if (!serializer.is_done()) {
        co_await http::async_write(stream, serializer, asio::use_awaitable);
      }
    }

    Response plain(const Parser& parser, http::status status, std::string body = {}) {
      Response response(status, parser.get().version());
      secure(response);
      // An empty body gets no Content-Type. prepare_payload sets Content-Length from the body and
      // so must come after the body is in place.
      if (!body.empty()) response.set(http::field::content_type, "text/plain; charset=utf-8");
      response.body() = std::move(body);
      response.keep_alive(parser.get().keep_alive());
      response.prepare_payload();
      return response;
    }
    Response not_found(const Parser& parser) {
      return plain(parser, http::status::not_found, "404 page not found\n");
    }
    Response json(const Parser& parser, http::status status, const Json& body) {
      Response response(status, parser.get().version());
      secure(response);
      // These replies can carry a device token, as the one to a pairing does, so they are not to
      // be stored by a cache.
      response.set(http::field::cache_control, "no-store");
      response.set(http::field::content_type, "application/json");
      response.body() = identity::html_safe_json(body, -1) + "\n";
      response.keep_alive(parser.get().keep_alive());
      response.prepare_payload();
      return response;
    }
    Response problem(const Parser& parser, const Problem& problem) {
      return json(parser, problem.status,
                  Json{{"error", {{"code", problem.code}, {"message", problem.message}}}});
    }

    // Reads the rest of a request's body (at most `limit` bytes); false when it is larger or
    // the stream broke, and then the stream cannot carry another request.
    static asio::awaitable<bool> read_body(Stream& stream, beast::flat_buffer& buffer,
                                           Parser& parser, std::size_t limit,
                                           std::chrono::milliseconds wait) {
      parser.body_limit(limit);
      // A request without a body is complete after its header, and a further read would wait for
      // bytes that do not belong to it.
      if (parser.is_done()) co_return true;
      // as_tuple returns a read error as a value instead of throwing it, so the caller can still
      // write a refusal.
      auto [failure, count] = co_await async::within(
          wait, http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable)));
      (void)count;
      co_return !failure;
    }

    // --- routing --------------------------------------------------------------------------

    // Whether the session counts as registered: its key belongs to an unrevoked device and the
    // transport says so too. A phone that has just paired is promoted on the way.
    bool registered(Session& session) {
      std::string key = session.peer_key();
      // The registry is asked first and for each request, so a revoked device is turned away even
      // while its session still says registered.
      if (config.registry->registered_key(key).empty()) return false;
      if (session.registered()) return true;
      // promote runs when the registry knows the key and the session is not yet registered. The
      // answer is then read back from the session, so without a listener, or when promotion has no
      // effect, the request stays restricted.
      if (auto* source = current_listener()) source->promote(key);
      return session.registered();
    }

    // Answers one request whose header has been read; false when the stream is done.
    asio::awaitable<bool> handle(Stream& stream, std::shared_ptr<Stream> owned,
                                 std::shared_ptr<Session> session, beast::flat_buffer& buffer,
                                 Parser& parser) {
      const auto& request = parser.get();

      std::string_view path = target_path(request.target());
      bool upgrade = is_websocket_upgrade(request);

      // The raw path is compared here, so "/p%61ir" is not "/pair" for an unregistered session and
      // gets pair_required. Decoded routes exist only past this gate.
      if (!session || !registered(*session)) {
        if (request.method() == http::verb::post && path == "/pair") {
          co_return co_await serve_pair(stream, session, buffer, parser);
        }
        auto response = problem(parser, pair_required);
        co_return co_await finish(stream, buffer, parser, response);
      }

      auto decoded = percent_decode(path);
      // A path with a bad escape is routed in its raw form; if it matches no route, serve_static
      // decodes it again, fails and answers 404.
      std::string route = decoded.value_or(std::string(path));
      // "/" without an upgrade is the phone page and goes on to serve_static. "/pty" goes to
      // serve_upgrade in either case, which answers upgrade_required when the headers are missing.
      if ((route == "/" && upgrade) || route == "/pty") {
        co_return co_await serve_upgrade(stream, owned, *session, buffer, parser);
      }
      if (route == "/pair") {
        co_return co_await serve_pair(stream, session, buffer, parser);
      }
      if (route == "/api/health") {
        Response response;
        if (request.method() == http::verb::get || request.method() == http::verb::head) {
          auto desktop = this->desktop();
          response = json(parser, http::status::ok,
                          Json{{"desktop", {{"id", desktop.id}, {"name", desktop.n}}},
                               {"service", "quenda"},
                               {"status", "ok"}});
          if (request.method() == http::verb::head) {
            // HEAD must announce the length that GET would have, so the size is taken before the
            // body is cleared.
            auto length = response.body().size();
            response.body().clear();
            response.content_length(length);
          }
        } else {
          response = plain(parser, http::status::method_not_allowed);
        }
        co_return co_await finish(stream, buffer, parser, response);
      }
      // An unknown API route ends here. Further down it would fall back to mobile.html and get a
      // page with status 200.
      if (route.starts_with("/api/")) {
        auto response = not_found(parser);
        co_return co_await finish(stream, buffer, parser, response);
      }
      co_return co_await serve_static(stream, buffer, parser);
    }

    // Reads and drops the request's body, then writes `response`; false when the stream is
    // done after it.
    template <typename Body>
    asio::awaitable<bool> finish(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                 http::response<Body>& response) {
      // The body has to be taken off the stream, or its bytes would be read as the next request.
      // When that fails, the response says that the connection closes and the stream ends after
      // it.
      bool whole = co_await read_body(stream, buffer, parser, other_body_limit, timing.header);
      if (!whole) response.keep_alive(false);
      co_await send(stream, response);
      co_return whole&& response.keep_alive();
    }

    // --- static files ---------------------------------------------------------------------

    // The resolved file below the root, opened without following a last link and without
    // blocking; -1 when it does not resolve, escapes the root or is not a regular file.
    int open_below_root(const std::filesystem::path& candidate, struct stat& info) {
      std::error_code failure;
      // canonical resolves the links on the way, so the comparison uses the real location. With
      // root "/srv/page", a link that leads to "/srv/other/x" gives "../other/x" and is refused by
      // its first part. A missing file fails here already.
      auto resolved = std::filesystem::canonical(candidate, failure);
      if (failure) return -1;
      auto relative = resolved.lexically_relative(root);
      if (relative.empty() || relative.is_absolute()) return -1;
      auto first = *relative.begin();
      if (first == "..") return -1;
      // A FIFO opened for reading would block until a writer came; O_NONBLOCK lets the open return
      // and fstat then refuses it. O_NOFOLLOW refuses a link put at this name since it was
      // resolved. fstat asks the open descriptor, so info describes the very file that is read
      // later.
      int fd = ::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return -1;
      if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
      }
      return fd;
    }

    asio::awaitable<bool> serve_static(Stream& stream, beast::flat_buffer& buffer, Parser& parser) {
      const auto& request = parser.get();
      bool head = request.method() == http::verb::head;
      if (request.method() != http::verb::get && !head) {
        auto response = plain(parser, http::status::method_not_allowed);
        co_return co_await finish(stream, buffer, parser, response);
      }
      // The raw target is used rather than handle's decoded route, because static_relative_path
      // decodes by itself. Decoding twice would turn "%2541" into "%41" and then into "A".
      auto relative = static_relative_path(target_path(request.target()));
      if (!relative) {
        auto response = not_found(parser);
        co_return co_await finish(stream, buffer, parser, response);
      }
      bool asset = relative->starts_with("assets/");
      std::filesystem::path chosen = root / (relative->empty() ? "mobile.html" : *relative);
      struct stat info {};
      int fd = open_below_root(chosen, info);
      // A missing file outside assets/ is answered with the page, so "/settings" gets mobile.html
      // with status 200. A missing asset stays a 404, since HTML in place of a script or style
      // sheet would be of no use.
      if (fd < 0 && !asset) {
        chosen = root / "mobile.html";
        fd = open_below_root(chosen, info);
      }
      if (fd < 0) {
        auto response = not_found(parser);
        co_return co_await finish(stream, buffer, parser, response);
      }
      UniqueFd file(fd);
      // A body that cannot be read whole ends the stream here without a response.
      if (!co_await read_body(stream, buffer, parser, other_body_limit, timing.header)) {
        co_return false;
      }
      // The name comes from the chosen file, not from the request, so a fallback to mobile.html is
      // typed as HTML whatever extension was asked for.
      std::string name = chosen.filename().native();
      std::string type(content_type_for(name));
      // 31536000 seconds are 365 days of 86400, and immutable tells the browser not to ask again.
      // A changed asset therefore needs a new name, or phones keep the old one.
      std::string cache = asset ? "public, max-age=31536000, immutable" : "no-store";
      auto size = static_cast<std::uint64_t>(info.st_size);

      // Called again when a branch below settles on another status. Its calls to set overwrite the
      // earlier values, so repeating it adds no duplicate fields.
      auto header = [&](http::status status, Response& response) {
        response.result(status);
        response.version(request.version());
        secure(response);
        response.set(http::field::cache_control, cache);
        if (!type.empty()) response.set(http::field::content_type, type);
        response.keep_alive(request.keep_alive());
      };
      // Gives exactly count bytes or nothing: a short read goes on where it stopped, and an early
      // end of the file gives nullopt, never a shortened text.
      auto slice = [&](std::uint64_t from, std::uint64_t count) -> std::optional<std::string> {
        std::string bytes(count, '\0');
        std::uint64_t done = 0;
        while (done < count) {
          auto got = ::pread(file.get(), bytes.data() + done, count - done,
                             static_cast<off_t>(from + done));
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) return std::nullopt;
          done += static_cast<std::uint64_t>(got);
        }
        return bytes;
      };

      Response response;
      if (type.starts_with("text/html")) {
        // The page gets a fresh nonce in its style elements and in its policy; it is never
        // cached, so it is always sent whole.
        std::optional<std::string> page;
        // A page above html_limit and a page that could not be read whole both leave this empty
        // and end as the 404 below.
        if (size <= html_limit) page = slice(0, size);
        if (!page) {
          auto refused = not_found(parser);
          co_await send(stream, refused);
          co_return refused.keep_alive();
        }
        std::array<std::uint8_t, 16> random{};
        identity::os_random(random);
        std::string nonce = identity::base64url(random);
        // The search goes on behind the inserted nonce, so inserted text is not scanned again and
        // the loop moves forward through the page.
        for (auto at = page->find(style_nonce_placeholder); at != std::string::npos;
             at = page->find(style_nonce_placeholder, at + nonce.size())) {
          page->replace(at, style_nonce_placeholder.size(), nonce);
        }
        header(http::status::ok, response);
        std::string policy = default_policy;
        // 15 is the length of 'unsafe-inline' with its two quotes. It occurs once in the policy,
        // in style-src, so the rule for scripts is left as it was.
        policy.replace(policy.find("'unsafe-inline'"), 15, "'nonce-" + nonce + "'");
        // header() has already set the default policy; this replaces it with the one that names
        // the nonce.
        secure(response, policy);
        response.body() = std::move(*page);
        response.prepare_payload();
      } else {
        std::string modified = http_date(info.st_mtim.tv_sec);
        header(http::status::ok, response);
        response.set(http::field::last_modified, modified);
        response.set(http::field::accept_ranges, "bytes");
        auto since = request.find(http::field::if_modified_since);
        std::optional<std::time_t> since_time;
        if (since != request.end()) since_time = parse_http_date(since->value());
        auto range_header = request.find(http::field::range);
        // The time is tested before the range, so an unchanged file gives 304 even when a part was
        // asked for. Last-Modified has whole seconds, so a phone that echoes it sends an equal
        // value, and equal counts as unchanged.
        if (since_time && info.st_mtim.tv_sec <= *since_time) {
          header(http::status::not_modified, response);
          response.set(http::field::last_modified, modified);
          // header() put Content-Type back, but a 304 has no body for it to describe.
          response.erase(http::field::content_type);
        } else if (auto range = range_header == request.end()
                                    ? std::nullopt
                                    : byte_range(range_header->value(), size)) {
          // byte_range marks an unsatisfiable range with first equal to size; the reply then names
          // the real size and has no body.
          if (range->first >= size) {
            header(http::status::range_not_satisfiable, response);
            response.set(http::field::content_range, "bytes */" + std::to_string(size));
            response.content_length(0);
          } else {
            // Both ends are inclusive: bytes 100 to 199 are 199 - 100 + 1 = 100 bytes.
            auto count = range->second - range->first + 1;
            auto bytes =
                head ? std::optional<std::string>(std::string()) : slice(range->first, count);
            // Nothing has been written yet, so a failed read ends the stream without a response.
            if (!bytes) co_return false;
            header(http::status::partial_content, response);
            response.set(http::field::last_modified, modified);
            response.set(http::field::content_range, "bytes " + std::to_string(range->first) + "-" +
                                                         std::to_string(range->second) + "/" +
                                                         std::to_string(size));
            response.body() = std::move(*bytes);
            // The length is set from count because a HEAD request leaves the body empty, and a
            // length derived from the body would then be 0.
            response.content_length(count);
          }
        } else if (head) {
          response.content_length(size);
        } else {
          // A whole file goes through send_file in pieces instead of being loaded into memory. Its
          // response has another body type, so the fields gathered so far are copied over.
          http::response<http::buffer_body> whole(http::status::ok, request.version());
          for (const auto& field : response) whole.set(field.name_string(), field.value());
          whole.keep_alive(request.keep_alive());
          co_await send_file(stream, whole, file.get(), size);
          co_return whole.keep_alive();
        }
      }
      if (head) {
        // HEAD shares the branches above and drops the body here. The copied fields include the
        // Content-Length set there, so it still describes what GET would send.
        http::response<http::empty_body> bare(response.result(), request.version());
        for (const auto& field : response) bare.set(field.name_string(), field.value());
        if (response.result() == http::status::ok && type.starts_with("text/html")) {
          bare.content_length(response.body().size());
        }
        bare.keep_alive(request.keep_alive());
        http::response_serializer<http::empty_body> serializer(bare);
        co_await http::async_write(stream, serializer, asio::use_awaitable);
        co_return bare.keep_alive();
      }
      co_await send(stream, response);
      co_return response.keep_alive();
    }

    // --- pairing --------------------------------------------------------------------------

    bool allow_pair(const Session* session) {
      // The key decides who shares a window. Sessions over "tor" share a single one, and others
      // are told apart by transport and host. The port is left out, so reconnecting from another
      // port does not give new attempts.
      std::string key;
      if (session == nullptr) {
        key = "none";
      } else if (session->transport() == "tor") {
        key = "tor";
      } else {
        std::string address = remote_text(*session);
        key = address.empty() ? session->transport()
                              : session->transport() + "|" + host_part(address);
      }
      auto now = timing.rate_clock ? timing.rate_clock() : std::chrono::steady_clock::now();
      std::lock_guard lock(rate_mutex);
      // Windows that have run out say nothing any more: drop them, so the table holds only the
      // hosts of the last minute.
      std::erase_if(rates, [&](const auto& entry) {
        return now - entry.second.started >= timing.rate_window;
      });
      auto& window = rates[key];
      // The window starts with its first attempt and does not slide. Refused attempts are not
      // counted and so do not lengthen it.
      if (window.count == 0) window.started = now;
      if (window.count >= pair_attempts) return false;
      ++window.count;
      return true;
    }

    // Writes the refusal of a pairing and reports it; false when the stream is done.
    asio::awaitable<bool> fail_pair(std::shared_ptr<Session> session, Stream& stream,
                                    const Parser& parser, const std::string& pair_id,
                                    const Problem& refusal, bool body_read) {
      auto response = problem(parser, refusal);
      bool restricted = !session || !session->registered();
      // An unread body would be taken for the next request, so the stream cannot go on after one.
      // A restricted session gets no second request on this stream either.
      if (restricted || !body_read) response.keep_alive(false);
      if (restricted && session) {
        // An unregistered session is closed after the grace time, which leaves room for the
        // refusal to arrive. The handler holds the timer so that it outlives this coroutine, but
        // holds the session weakly, and it spares a session that has been registered in the
        // meantime.
        auto timer = std::make_shared<asio::steady_timer>(executor, timing.pair_failure_grace);
        timer->async_wait(
            [timer, weak = std::weak_ptr<Session>(session)](boost::system::error_code failure) {
              if (failure) return;
              if (auto live = weak.lock(); live && !live->registered()) live->close();
            });
      }
      try {
        co_await send(stream, response);
      } catch (const std::exception&) {
        // The phone is gone; the failure is still reported.
        response.keep_alive(false);
      }
      emit("pair.failed", Json{{"code", refusal.code},
                               {"pairId", pair_id},
                               {"transport", session ? session->transport() : ""}});
      co_return response.keep_alive();
    }

    static Problem session_problem(const std::exception& error) {
      // A PairingError brings its own code and message; a code that is not listed below keeps
      // status 400. Other exceptions get a fixed text, so their wording does not reach the phone.
      if (auto* failure = dynamic_cast<const pairing::PairingError*>(&error)) {
        const auto& code = failure->code();
        http::status status = http::status::bad_request;
        if (code == "pair_expired" || code == "pair_consumed") status = http::status::gone;
        if (code == "pair_unknown") status = http::status::not_found;
        if (code == "pair_secret_mismatch") status = http::status::unauthorized;
        return {status, code, failure->message()};
      }
      return {http::status::bad_request, "pair_internal", "Não foi possível verificar o código."};
    }

    asio::awaitable<bool> serve_pair(Stream& stream, std::shared_ptr<Session> session,
                                     beast::flat_buffer& buffer, Parser& parser) {
      const auto& request = parser.get();
      if (request.method() != http::verb::post) {
        auto response = plain(parser, http::status::method_not_allowed);
        co_return co_await finish(stream, buffer, parser, response);
      }
      // The attempt is counted before the body is looked at, so malformed requests and successful
      // pairings use up the window too. The pair id is not known yet and is reported as "".
      if (!allow_pair(session.get())) {
        co_return co_await fail_pair(session, stream, parser, "", rate_limited, false);
      }
      if (!co_await read_body(stream, buffer, parser, pair_body_limit, timing.header)) {
        co_return co_await fail_pair(session, stream, parser, "", payload_invalid, false);
      }
      const std::string& body = parser.get().body();

      // The body: exactly one object of exactly the known keys, each once.
      std::string pair_id, secret;
      pairing::PairRequest device;
      bool trailing = false;
      bool valid = false;
      try {
        // scan_value finds where the first JSON value ends and just that part is parsed. Text
        // behind it is reported separately, once the value itself has proved valid.
        std::size_t end = rpc::scan_value(body, 0);
        trailing = !rpc::only_space_after(body, end);
        Json value = rpc::parse_json_unique_keys(std::string_view(body).substr(0, end));
        valid = read_pair_body(value, pair_id, secret, device);
      } catch (const std::exception&) {
        valid = false;
      }

      if (!valid) {
        co_return co_await fail_pair(session, stream, parser, pair_id, payload_invalid, true);
      }
      if (trailing) {
        co_return co_await fail_pair(session, stream, parser, pair_id, payload_trailing, true);
      }
      if (!session) {
        co_return co_await fail_pair(session, stream, parser, pair_id, pair_required, true);
      }
      std::string peer_key = session->peer_key();
      // The key in the body must be the one the transport reports for this session. Otherwise a
      // phone could register a key that is not the one it connected with.
      if (!identity::equal_in_constant_time(device.public_key, peer_key)) {
        co_return co_await fail_pair(session, stream, parser, pair_id, key_mismatch, true);
      }
      // Transport and address come from the session; read_pair_body accepts no such fields from
      // the phone.
      device.transport = session->transport();
      device.remote_addr = remote_text(*session);
      // A malformed device record is refused before the code is spent, so the phone can try
      // again with the same code.
      std::optional<Problem> refusal;
      try {
        pairing::check_pair_request(device);
      } catch (const std::exception&) {
        refusal = payload_invalid;
      }
      if (!refusal) {
        try {
          // verify runs before the desktop is asked, so a wrong code raises no approval request.
          // The code is spent by consume further down, which a denied or timed-out approval does
          // not reach.
          config.sessions->verify(pair_id, secret);
        } catch (const std::exception& error) {
          refusal = session_problem(error);
        }
      }
      if (refusal) co_return co_await fail_pair(session, stream, parser, pair_id, *refusal, true);

      if (require_approval()) {
        if (!config.approver) {
          co_return co_await fail_pair(session, stream, parser, pair_id, no_approver, true);
        }
        ApprovalRequest approval;
        approval.pair_id = pair_id;
        approval.device = {device.name, device.model, device.platform, device.app,
                           device.public_key};
        approval.transport = session->transport();
        approval.until = std::chrono::system_clock::now() + timing.approval;
        // Turns the outcome into a value: nullopt for approval, else the refusal. This matters for
        // the || below, which waits for one operand to succeed: an exception from the approver
        // would not end it, and the group would go on waiting for the session to finish.
        auto decided = [](asio::awaitable<void> wait) -> asio::awaitable<std::optional<Problem>> {
          try {
            co_await std::move(wait);
            co_return std::nullopt;
          } catch (const pairing::PairingError& error) {
            // Codes other than pair_timeout, and other exceptions, fall out of their handler and
            // reach the pair_denied at the end. An aborted operation counts as a time-out.
            if (error.code() == "pair_timeout") {
              co_return Problem{http::status::forbidden, "pair_timeout", denied_message};
            }
          } catch (const boost::system::system_error& error) {
            if (error.code() == asio::error::operation_aborted) {
              co_return Problem{http::status::forbidden, "pair_timeout", denied_message};
            }
          } catch (const std::exception&) {
          }
          co_return Problem{http::status::forbidden, "pair_denied", denied_message};
        };
        // Index 0 is the decision and index 1 the end of the session; the one that comes second is
        // cancelled, so no approval stays pending for a phone that has left.
        auto outcome = co_await (
            decided(async::within(timing.approval, config.approver(std::move(approval)))) ||
            session->wait_done());
        if (outcome.index() == 1) {
          co_return co_await fail_pair(session, stream, parser, pair_id, session_closed, true);
        }
        if (auto refusal = std::get<0>(outcome)) {
          co_return co_await fail_pair(session, stream, parser, pair_id, *refusal, true);
        }
      }
      // Looks once more before the code is spent, and is the sole such check when no approval is
      // required.
      if (session->done()) {
        co_return co_await fail_pair(session, stream, parser, pair_id, session_closed, true);
      }
      try {
        // Can fail although verify passed, since time has gone by during the approval and the code
        // may have expired or been used. The refusal is mapped the same way as above.
        config.sessions->consume(pair_id, secret);
      } catch (const std::exception& error) {
        refusal = session_problem(error);
      }
      pairing::Paired paired;
      // The device is saved only after consume succeeded, so a request whose code was refused
      // there leaves nothing in the registry.
      if (!refusal) {
        try {
          paired = config.registry->pair(device);
        } catch (const std::exception&) {
          refusal = pair_internal;
        }
      }
      if (refusal) co_return co_await fail_pair(session, stream, parser, pair_id, *refusal, true);
      int promoted = 0;
      // Promotion comes before the reply, so a phone that uses its token at once finds its session
      // registered already.
      if (auto* source = current_listener()) promoted = source->promote(peer_key);

      auto desktop = this->desktop();
      Json reach = config.reach ? config.reach() : Json::object();
      Json card;
      // A missing entry becomes an empty text or an empty list, so the reply has the same shape
      // whatever reach() knows.
      card["onion"] = reach.contains("onion") ? reach["onion"] : Json("");
      card["publicKey"] = desktop.k;
      card["candidates"] = reach.contains("candidates") && reach["candidates"].is_array()
                               ? reach["candidates"]
                               : Json::array();
      Json reply;
      reply["deviceId"] = paired.device.id;
      reply["desktop"] = {{"id", desktop.id}, {"name", desktop.n}, {"publicKey", desktop.k}};
      reply["issuedAt"] = whole_second_utc(std::chrono::system_clock::now());
      reply["reach"] = std::move(card);
      reply["token"] = paired.token;
      auto response = json(parser, http::status::ok, reply);
      co_await send(stream, response);
      emit("pair.completed", Json{{"device", pairing::device_json(paired.device)},
                                  {"pairId", pair_id},
                                  {"promoted", promoted > 0},
                                  {"transport", session->transport()}});
      co_return response.keep_alive();
    }

    static bool read_pair_body(const Json& value, std::string& pair_id, std::string& secret,
                               pairing::PairRequest& device) {
      // Four entries, known names and no duplicates, which the parser has ruled out, together mean
      // that the four keys are present. The lookups below depend on that, because operator[] on a
      // const JSON object must not be given an absent key.
      if (!value.is_object() || value.size() != 4) return false;
      static const std::set<std::string> keys{"v", "pairId", "secret", "device"};
      static const std::set<std::string> device_keys{"name", "model", "platform", "app",
                                                     "publicKey"};
      for (const auto& [key, _] : value.items()) {
        if (!keys.contains(key)) return false;
      }
      const auto& version = value["v"];
      // An integer is required, so 2.0 and "2" are refused.
      if (!version.is_number_integer() || version.get<std::int64_t>() != 2) return false;
      if (!value["pairId"].is_string() || !value["secret"].is_string()) return false;
      // Filled in before the device is examined, so a refusal over a bad device still reports
      // which pairing it belonged to.
      pair_id = value["pairId"].get<std::string>();
      secret = value["secret"].get<std::string>();
      const auto& fields = value["device"];
      if (!fields.is_object()) return false;
      for (const auto& [key, field] : fields.items()) {
        if (!device_keys.contains(key) || !field.is_string()) return false;
      }
      // An absent field becomes "". Of the device's fields, the public key alone must be non-empty
      // at this stage; the rest is left to check_pair_request.
      auto text = [&](const char* key) {
        return fields.contains(key) ? fields[key].get<std::string>() : std::string();
      };
      device.name = text("name");
      device.model = text("model");
      device.platform = text("platform");
      device.app = text("app");
      device.public_key = text("publicKey");
      return !pair_id.empty() && !secret.empty() && !device.public_key.empty();
    }

    // --- the WebSocket proxy --------------------------------------------------------------

    // Takes a socket slot for the device; the release, or none when the limits are reached.
    std::function<void()> acquire(const std::string& device_id, std::shared_ptr<Stream> stream) {
      {
        std::lock_guard lock(active_mutex);
        // The lookup creates an entry for a new device, so a refusal has to erase it again if it
        // is empty. Left behind, it would make revoke wait for a socket that does not exist.
        auto& held = active[device_id];
        if (total >= socket_limit || held.size() >= device_socket_limit) {
          if (held.empty()) active.erase(device_id);
          return {};
        }
        held.insert(stream);
        ++total;
      }
      // std::function may be copied, so the flag is shared by the copies: a second call does
      // nothing and total is not lowered twice.
      auto released = std::make_shared<std::once_flag>();
      // The closure holds Core by a bare pointer and must be called while a task still owns Core,
      // as serve_stream does around serve_upgrade.
      return [this, device_id, stream, released] {
        std::call_once(*released, [&] {
          std::shared_ptr<async::Signal> quiet;
          {
            std::lock_guard lock(active_mutex);
            auto found = active.find(device_id);
            if (found != active.end()) {
              found->second.erase(stream);
              if (found->second.empty()) {
                active.erase(found);
                if (auto waiting = idle.find(device_id); waiting != idle.end()) {
                  quiet = waiting->second;
                  idle.erase(waiting);
                }
              }
            }
            --total;
          }
          // Set after the lock is gone, because the waiting revoke takes active_mutex itself when
          // it resumes.
          if (quiet) quiet->set();
        });
      };
    }

    asio::awaitable<bool> serve_upgrade(Stream& stream, std::shared_ptr<Stream> owned,
                                        Session& session, beast::flat_buffer& buffer,
                                        Parser& parser) {
      const auto& request = parser.get();
      if (request.method() != http::verb::get || !is_websocket_upgrade(request)) {
        auto response = problem(parser, upgrade_required);
        co_return co_await finish(stream, buffer, parser, response);
      }
      auto refuse = [&](const Problem& refusal) -> asio::awaitable<bool> {
        auto response = problem(parser, refusal);
        // The request's body has not been read at this point, so the stream cannot carry another
        // request after a refusal.
        response.keep_alive(false);
        co_await send(stream, response);
        co_return false;
      };
      std::string token = bearer_token(request);
      auto device = token.empty() ? std::nullopt : config.registry->authenticate(token);
      if (!device) co_return co_await refuse(device_unauthorized);
      // The token alone is not enough: it must belong to the device whose key this session has. A
      // token used over another device's session gets 403.
      if (!identity::equal_in_constant_time(session.peer_key(), device->device_key)) {
        co_return co_await refuse(identity_mismatch);
      }
      std::string transport_name = session.transport();
      std::string remote = remote_text(session);
      // co_await is not allowed inside a catch block, so the failure is noted here and answered
      // after it. proxy does the same with reached and rotated.
      bool seen = true;
      try {
        config.registry->mark_seen(device->id, transport_name, remote);
      } catch (const std::exception&) {
        seen = false;
      }
      if (!seen) co_return co_await refuse(device_state);
      // The slot is taken after the other checks, so refused requests do not use one up. An empty
      // function means that a limit was reached.
      auto release = acquire(device->id, owned);
      if (!release) co_return co_await refuse(sockets_full);

      // The request the bridge gets: the phone's, without any identity it claimed for itself.
      Request outgoing(request.method(), bridge.path + std::string(request.target()),
                       request.version());
      auto entries = protocol_entries(request);
      for (const auto& field : request) {
        // Host and the subprotocols are set again below, and the two length fields go because
        // outgoing has no body. The rest passes through, Sec-WebSocket-Key included, so that the
        // handshake is completed between phone and bridge.
        std::string_view name = field.name_string();
        if (istarts_with(name, "x-quenda-") || iequals(name, "authorization") ||
            iequals(name, "forwarded") || istarts_with(name, "x-forwarded-") ||
            iequals(name, "host") || iequals(name, "sec-websocket-protocol") ||
            iequals(name, "content-length") || iequals(name, "transfer-encoding")) {
          continue;
        }
        outgoing.insert(field.name_string(), field.value());
      }
      std::string kept_protocols;
      for (const auto& entry : entries) {
        // The token is taken out so that it does not reach the bridge: a list of "app" and the
        // token is sent on as "app". If nothing remains, the field is left out.
        if (entry == token) continue;
        if (!kept_protocols.empty()) kept_protocols += ", ";
        kept_protocols += entry;
      }
      if (!kept_protocols.empty()) {
        outgoing.set(http::field::sec_websocket_protocol, kept_protocols);
      }
      outgoing.set(http::field::host, bridge.host);
      // The identity fields are added after the phone's own x-quenda- fields were dropped, and
      // their values come from the registry record and the session.
      outgoing.insert("X-Quenda-Proxy-Secret", config.proxy_secret);
      outgoing.insert("X-Quenda-Device-Id", device->id);
      outgoing.insert("X-Quenda-Device-Key", device->device_key);
      outgoing.insert("X-Quenda-Transport", transport_name);

      emit("session.opened", Json{{"deviceId", device->id},
                                  {"deviceKey", device->device_key},
                                  {"remoteAddr", remote},
                                  {"transport", transport_name}});
      bool keep = false;
      // An error ends here instead of leaving the method, so session.closed and release() still
      // follow when the phone or the bridge breaks off.
      try {
        keep = co_await proxy(stream, buffer, parser, outgoing, device->id);
      } catch (const std::exception&) {
        keep = false;
      }
      // A key the registry no longer knows means that the device was revoked while its socket was
      // open, and the event gives that as the reason.
      bool still = !config.registry->registered_key(device->device_key).empty();
      emit("session.closed", Json{{"deviceId", device->id},
                                  {"reason", still ? "closed" : "revoked"},
                                  {"transport", transport_name}});
      // This may set the signal that revoke waits for, so session.closed is reported before the
      // release lets that wait end.
      release();
      co_return keep;
    }

    // Passes the upgrade to the bridge and, once it switched protocols, splices the two until
    // either ends; true when the stream can carry another request (the bridge refused).
    asio::awaitable<bool> proxy(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                Request& outgoing, const std::string& device_id) {
      auto unreachable = [&]() -> asio::awaitable<bool> {
        auto response = problem(parser, bridge_unreachable);
        response.keep_alive(false);
        co_await send(stream, response);
        co_return false;
      };
      asio::ip::tcp::socket bridge_socket(executor);
      beast::flat_buffer bridge_buffer;
      http::response_parser<http::string_body> answer;
      answer.body_limit(bridge_body_limit);
      bool reached = true;
      try {
        // Connecting and waiting for the answer have limits of their own. no_delay stops the
        // kernel from holding back small frames to join them.
        co_await async::within(timing.bridge_connect,
                               bridge_socket.async_connect(bridge.endpoint, asio::use_awaitable));
        bridge_socket.set_option(asio::ip::tcp::no_delay(true));
        co_await http::async_write(bridge_socket, outgoing, asio::use_awaitable);
        co_await async::within(timing.header, http::async_read(bridge_socket, bridge_buffer, answer,
                                                               asio::use_awaitable));
      } catch (const std::exception&) {
        reached = false;
      }
      if (!reached) co_return co_await unreachable();
      auto& reply = answer.get();
      if (reply.result() != http::status::switching_protocols) {
        // The bridge's own refusal reaches the phone as it was sent.
        Response passed(reply.result(), parser.get().version());
        for (const auto& field : reply) passed.insert(field.name_string(), field.value());
        secure(passed);
        passed.body() = reply.body();
        // The parser has already removed any chunking from the body, so the length is computed
        // anew from what is sent.
        passed.prepare_payload();
        passed.keep_alive(false);
        co_await send(stream, passed);
        co_return false;
      }
      auto upgrade = reply.find(http::field::upgrade);
      auto wanted = parser.get().find(http::field::upgrade);
      // The bridge must switch to the protocol the phone asked for; otherwise the phone would be
      // told of a switch it did not request.
      if (upgrade == reply.end() || wanted == parser.get().end() ||
          !iequals(upgrade->value(), wanted->value())) {
        co_return co_await unreachable();
      }
      http::response<http::empty_body> switched(reply.result(), reply.version());
      for (const auto& field : reply) switched.insert(field.name_string(), field.value());
      secure(switched);
      bool rotated = true;
      try {
        // A due token is replaced only after the bridge has switched, and the new one travels in
        // the same 101 response. A refusal by the bridge thus rotates nothing.
        if (config.registry->token_rotation_due(device_id)) {
          switched.set("X-Quenda-Token-Next", config.registry->rotate_token(device_id));
        }
      } catch (const std::exception&) {
        rotated = false;
      }
      if (!rotated) co_return co_await unreachable();
      http::response_serializer<http::empty_body> serializer(switched);
      co_await http::async_write(stream, serializer, asio::use_awaitable);

      // What either side sent past its header goes first.
      if (buffer.size() > 0) {
        // These bytes were read together with the header and sit in a buffer that pump does not
        // look at, so without this step the first frames would be lost.
        co_await asio::async_write(bridge_socket, buffer.data(), asio::use_awaitable);
        buffer.consume(buffer.size());
      }
      if (bridge_buffer.size() > 0) {
        co_await asio::async_write(stream, bridge_buffer.data(), asio::use_awaitable);
        bridge_buffer.consume(bridge_buffer.size());
      }
      // pump returns on a socket error instead of throwing, so the first direction to end
      // completes the group and cancels the other.
      co_await (pump(stream, bridge_socket) || pump(bridge_socket, stream));
      boost::system::error_code ignored;
      bridge_socket.close(ignored);
      co_return false;
    }

    template <typename From, typename To>
    static asio::awaitable<void> pump(From& from, To& to) {
      std::vector<char> chunk(splice_buffer);
      for (;;) {
        auto [failure, got] =
            co_await from.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        // A read may deliver bytes together with its failure, so they are passed on before the
        // failure ends the loop. The next read waits for this write, so a slow receiver slows the
        // sender and at most one chunk is held.
        if (got > 0) {
          auto [written_failure, written] = co_await asio::async_write(
              to, asio::buffer(chunk.data(), got), asio::as_tuple(asio::use_awaitable));
          (void)written;
          if (written_failure) co_return;
        }
        if (failure) co_return;
      }
    }

    // --- revocation -----------------------------------------------------------------------

    asio::awaitable<RevokedConnections> revoke(const std::string& device_id) {
      // The record is fetched before the revocation because its key is needed afterwards to close
      // the sessions.
      auto device = config.registry->get(device_id);
      if (!device) throw std::runtime_error("device not found");
      // From here on registered() refuses the device's new requests; what follows deals with the
      // sockets that are already open.
      config.registry->revoke(device_id);
      emit("devices.changed", Json{{"deviceId", device_id}, {"revoked", true}});

      std::shared_ptr<async::Signal> quiet;
      {
        std::lock_guard lock(active_mutex);
        if (active.contains(device_id)) {
          // A signal that exists is reused, so two revocations of one device wait on the same one.
          // Made under active_mutex, it cannot miss the last release: either that has already
          // removed the entry, or it will find the signal.
          auto& signal = idle[device_id];
          if (!signal) signal = std::make_shared<async::Signal>(executor);
          quiet = signal;
        }
      }
      if (quiet) {
        asio::steady_timer timer(executor, timing.revoke_grace);
        // Goes on when the last socket has ended or when the grace time is over, whichever comes
        // first.
        co_await (quiet->async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
      }
      // The sockets still open are taken before the sessions close: closing a session ends its
      // streams, which would take them out of the table before they were counted.
      std::vector<std::shared_ptr<Stream>> open;
      {
        std::lock_guard lock(active_mutex);
        if (auto found = active.find(device_id); found != active.end()) {
          open.assign(found->second.begin(), found->second.end());
        }
      }
      RevokedConnections closed;
      if (auto* source = current_listener())
        closed.sessions = source->close_key(device->device_key);
      for (auto& stream : open) stream->close();
      // Counts the sockets cut off here, not those that ended during the grace time: of two
      // sockets with one gone by then, 1 is reported.
      closed.sockets = static_cast<int>(open.size());
      co_return closed;
    }
  };

  std::shared_ptr<Core> core_;
};

std::unique_ptr<Edge> make_edge(EdgeConfig config, Timing timing) {
  std::error_code failure;
  // open_below_root compares resolved paths with this one as text, so the root must be resolved
  // too. A root reached through a link would make the files below it look as if they lay outside.
  auto root = std::filesystem::canonical(config.static_dir, failure);
  if (failure) {
    throw ConfigError("resolve static directory: " + failure.message());
  }
  if (!std::filesystem::is_directory(root, failure)) {
    throw ConfigError("static directory is required");
  }
  auto bridge = parse_bridge_url(config.bridge_url);
  // approver is not demanded here: without one, a pairing that requires approval is refused with
  // no_approver.
  if (trim(config.proxy_secret).empty() || !config.sessions || !config.registry || !config.reach) {
    throw ConfigError("edge dependencies are required");
  }
  if (config.desktop.id.empty() || config.desktop.n.empty()) {
    throw ConfigError("desktop identity is required");
  }
  try {
    // Called for its exception alone; the parsed key is dropped.
    identity::parse_public_key(config.desktop.k);
  } catch (const std::exception& error) {
    throw ConfigError(std::string("desktop public key: ") + error.what());
  }
  return std::make_unique<EdgeServer>(std::move(config), timing, std::move(root),
                                      std::move(bridge));
}

}  // namespace quenda::tunnel::edge
