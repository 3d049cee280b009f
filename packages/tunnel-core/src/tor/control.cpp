/*
 * Turns one control-port socket into awaitable commands and events. read_loop cuts the stream into
 * lines, ReplyReader joins them into replies, and deliver puts each in the event queue or in the
 * single slot that exchange is waiting on. authenticate, get_info, bootstrap and add_onion build
 * their lines and go through command, which moves onto the strand and lets exchange take one turn
 * at a time. The slot, the queue and the closed state are shared under mutex_, and a wakeup is
 * raised after each change so that waiters look again. Tor expects authenticate to succeed before
 * the other requests.
 */
#include "tor/control.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "identity/encoding.h"

namespace quenda::tunnel::tor {
namespace {

namespace asio = boost::asio;
using boost::system::system_error;

constexpr std::string_view bootstrap_phase_key = "status/bootstrap-phase";
constexpr std::string_view line_break_text = "tor control command contains a line break";

// Zeroes a text that held a secret once it is no longer needed.
void wipe(std::string& text) noexcept {
  // The size has to be read before clear, which would set it to zero and leave the old bytes in
  // the buffer.
  identity::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  text.clear();
}

// Keeps a reference, so it must be declared after the text it covers: it is then destroyed first,
// and wipes a text that still exists, also when an exception leaves the scope.
struct Wiped {
  std::string& text;
  ~Wiped() { wipe(text); }
};

// The same guard for a fixed-size array, with the same order of declaration.
template <std::size_t N>
struct WipedBytes {
  std::array<std::uint8_t, N>& bytes;
  ~WipedBytes() { identity::wipe(bytes); }
};

// The 32-byte cookie; anything else is refused. The cookie is read into `cookie`, which the caller
// zeroes.
void read_cookie(const std::filesystem::path& path, std::array<std::uint8_t, 32>& cookie) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("read tor control cookie: " + std::string(std::strerror(errno)));
  // One byte longer than a cookie, so that a longer file is noticed instead of being cut to fit: a
  // 40-byte file stops at size 33 and is refused, while a 32-byte file ends with a read of 0 at
  // size 32.
  std::array<std::uint8_t, 33> buffer{};
  WipedBytes<33> wiped{buffer};
  std::size_t size = 0;
  while (size < buffer.size()) {
    ssize_t got = ::read(fd, buffer.data() + size, buffer.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Kept before close, which may overwrite errno.
      int error = errno;
      ::close(fd);
      throw std::runtime_error("read tor control cookie: " + std::string(std::strerror(error)));
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (size != cookie.size()) throw std::runtime_error("tor control cookie has the wrong length");
  std::copy_n(buffer.begin(), cookie.size(), cookie.begin());
}

// A 32-byte value of an AUTHCHALLENGE reply, nullopt when it is not one.
std::optional<std::array<std::uint8_t, 32>> challenge_value(const Arguments& arguments,
                                                            const std::string& keyword) {
  // 32 bytes are 64 hexadecimal digits. Text that does not decode and text of another length both
  // give nullopt, so safe_cookie needs a single check.
  auto decoded = identity::decode_hex(arguments.keyword(keyword));
  if (!decoded || decoded->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> value{};
  std::copy(decoded->begin(), decoded->end(), value.begin());
  return value;
}

// Whether the failure is the one a cancelled operation of this coroutine reports.
asio::awaitable<bool> cancelled() {
  // The state belongs to the whole chain of awaiting coroutines, so this helper sees a
  // cancellation aimed at its caller.
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

ControlClosed::ControlClosed(const std::string& cause)
    : std::runtime_error(cause.empty() ? "tor control connection closed"
                                       : "tor control connection closed: " + cause) {}

asio::awaitable<std::shared_ptr<ControlConnection>> ControlConnection::dial(
    asio::any_io_executor executor, std::string endpoint) {
  Endpoint where = split_endpoint(endpoint);
  Socket socket(executor);
  try {
    if (where.family == Endpoint::Family::unix_socket) {
      co_await socket.async_connect(asio::local::stream_protocol::endpoint(where.address),
                                    asio::use_awaitable);
    } else {
      // The last colon separates the port, because an IPv6 address has colons of its own:
      // "[::1]:9051" gives the host "[::1]" and the port 9051, and without its brackets the host
      // is "::1".
      auto colon = where.address.rfind(':');
      std::string host = where.address.substr(0, colon);
      if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
      asio::ip::tcp::endpoint address(asio::ip::make_address(host),
                                      static_cast<unsigned short>(
                                          std::stoi(where.address.substr(colon + 1))));
      co_await socket.async_connect(address, asio::use_awaitable);
    }
  } catch (const system_error& error) {
    // A cancelled dial passes through unwrapped, so the caller can tell it from a port that cannot
    // be reached.
    if (error.code() == asio::error::operation_aborted) throw;
    std::throw_with_nested(std::runtime_error("dial tor control port: " + error.code().message()));
  }
  co_return open(std::move(socket));
}

std::shared_ptr<ControlConnection> ControlConnection::open(Socket socket) {
  std::shared_ptr<ControlConnection> connection(new ControlConnection(std::move(socket)));
  // The captured pointer keeps the connection alive for as long as the reader runs; read_loop
  // itself holds only `this`.
  asio::co_spawn(connection->strand_,
                 [connection]() -> asio::awaitable<void> { co_await connection->read_loop(); },
                 asio::detached);
  return connection;
}

// strand_ is declared before socket_ and so is initialised first, while the parameter still owns
// the socket whose executor it asks for.
ControlConnection::ControlConnection(Socket socket)
    : strand_(asio::make_strand(socket.get_executor())),
      socket_(std::move(socket)),
      command_done_(strand_.get_inner_executor()),
      reply_arrived_(strand_.get_inner_executor()),
      event_arrived_(strand_.get_inner_executor()) {}

ControlConnection::~ControlConnection() = default;

// Every way out by an exception ends in fail, so a command or event waiter is woken rather than
// left hanging.
asio::awaitable<void> ControlConnection::read_loop() {
  ReplyReader reader;
  std::string buffer;
  try {
    for (;;) {
      // The two extra bytes leave room for CR and LF after a line of full length. A read may bring
      // in more than one line; `size` covers the first with its LF, and the rest stays in the
      // buffer for the next round.
      std::size_t size = co_await asio::async_read_until(
          socket_, asio::dynamic_buffer(buffer, line_byte_limit + 2), '\n', asio::use_awaitable);
      std::string_view line(buffer.data(), size - 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // `line` points into the buffer, so it has to be fed before the erase below.
      std::optional<Reply> reply = reader.feed(line);
      buffer.erase(0, size);
      if (reply) deliver(std::move(*reply));
      // deliver closes the connection on an unasked reply, and the loop must not read on after
      // that.
      if (closed()) co_return;
    }
  } catch (const system_error& error) {
    const auto& code = error.code();
    // These codes mean an end of stream or a socket closed on this side, for which no cause is
    // recorded.
    if (code == asio::error::eof || code == asio::error::operation_aborted ||
        code == asio::error::bad_descriptor) {
      fail({});
    } else if (code == asio::error::not_found) {
      fail("tor control line is too long");
    } else {
      fail(code.message());
    }
  } catch (const std::exception& error) {
    fail(error.what());
  }
}

void ControlConnection::deliver(Reply reply) {
  if (reply.status == 650) {
    std::string event;
    for (std::size_t i = 0; i < reply.lines.size(); ++i) {
      if (i > 0) event += '\n';
      event += reply.lines[i];
    }
    {
      std::lock_guard lock(mutex_);
      // Dropping before adding keeps the queue at event_limit or below even when nobody takes
      // events.
      if (events_.size() >= event_limit) events_.pop_front();
      events_.push_back(std::move(event));
    }
    event_arrived_.raise();
    return;
  }
  bool unasked = false;
  {
    std::lock_guard lock(mutex_);
    // Delivery clears awaiting_, so a second reply to the same command counts as unasked, even if
    // exchange has not yet picked up the first.
    unasked = !awaiting_ || reply_.has_value();
    if (!unasked) {
      reply_ = std::move(reply);
      awaiting_ = false;
    }
  }
  // Called with the lock released, because fail takes mutex_ itself and the mutex is not
  // recursive.
  if (unasked) return fail("tor control sent a reply nobody asked for");
  reply_arrived_.raise();
}

void ControlConnection::fail(std::string cause) {
  {
    std::lock_guard lock(mutex_);
    // The first cause stays. It is stored before close wakes the waiters, which read it for their
    // error.
    if (!closed_) cause_ = std::move(cause);
  }
  close();
}

void ControlConnection::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Set at once under the lock, so other threads see the closed state before the strand gets to
    // the socket. The captured pointer below keeps the object alive until then.
    closed_ = true;
  }
  asio::dispatch(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->socket_.shutdown(Socket::shutdown_both, ignored);
    self->socket_.close(ignored);
  });
  // Both kinds of waiter are woken, since each checks closed_ only after waking.
  reply_arrived_.raise();
  event_arrived_.raise();
}

bool ControlConnection::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

ControlClosed ControlConnection::connection_error() {
  std::lock_guard lock(mutex_);
  return ControlClosed(cause_);
}

asio::awaitable<Reply> ControlConnection::command(std::string line) {
  // A line break would make Tor see two commands and send two replies where exchange expects one.
  if (line.find_first_of("\r\n") != std::string::npos) {
    wipe(line);
    throw std::runtime_error(std::string(line_break_text));
  }
  // busy_ and the socket belong to the strand, so the exchange runs there whatever executor the
  // caller uses.
  co_return co_await asio::co_spawn(strand_, exchange(std::move(line)), asio::use_awaitable);
}

asio::awaitable<Reply> ControlConnection::exchange(std::string line) {
  auto self = shared_from_this();
  Wiped wiped{line};
  while (busy_) co_await command_done_.async_wait(asio::use_awaitable);
  // Nothing suspends between the last check of busy_ and this line, so two commands cannot both
  // pass.
  busy_ = true;
  // Gives the turn back on every exit, exceptions included; otherwise later commands would wait
  // forever.
  struct Release {
    ControlConnection& connection;
    ~Release() {
      connection.busy_ = false;
      connection.command_done_.raise();
    }
  } release{*this};

  {
    std::lock_guard lock(mutex_);
    if (closed_) throw ControlClosed(cause_);
    // Set before the line goes out: the reply may arrive before the write completes.
    awaiting_ = true;
  }
  line += "\r\n";
  // A catch block cannot contain co_await, so the error is kept and sorted out after it.
  std::exception_ptr write_failure;
  try {
    co_await asio::async_write(socket_, asio::buffer(line), asio::use_awaitable);
  } catch (const system_error&) {
    write_failure = std::current_exception();
  }
  // Wiped now because the wait for the reply may be long; the guard above serves the earlier
  // exits.
  wipe(line);
  if (write_failure) {
    // A cancelled write may have sent part of the line, so the connection cannot be used again.
    // The caller gets the cancellation itself, and ControlClosed for other write errors.
    if (co_await cancelled()) {
      close();
      std::rethrow_exception(write_failure);
    }
    // If the reader has already recorded a cause, fail leaves it in place and connection_error
    // reports that one.
    fail({});
    throw connection_error();
  }

  Reply reply;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // The reply is looked for before closed_, so one that arrived just before the connection
      // ended is still returned.
      if (reply_) {
        reply = std::move(*reply_);
        reply_.reset();
        break;
      }
      if (closed_) throw ControlClosed(cause_);
    }
    try {
      co_await reply_arrived_.async_wait(asio::use_awaitable);
    } catch (const system_error&) {
      // awaiting_ may still be set here, and the next command would take this one's late reply for
      // its own.
      close();
      throw;
    }
  }
  // 250 and 251 give 2 and pass; 515 gives 5 and throws. A refusal leaves the connection open,
  // since command and reply are still in step.
  if (reply.status / 100 != 2) {
    std::string message;
    for (std::size_t i = 0; i < reply.lines.size(); ++i) {
      if (i > 0) message += ' ';
      message += reply.lines[i];
    }
    throw ControlError(reply.status, std::move(message));
  }
  co_return reply;
}

asio::awaitable<std::string> ControlConnection::next_event() {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!events_.empty()) {
        std::string event = std::move(events_.front());
        events_.pop_front();
        co_return event;
      }
      if (closed_) throw ControlClosed(cause_);
    }
    // The lock is released before this wait, because deliver needs it to add the event.
    co_await event_arrived_.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> ControlConnection::authenticate(std::filesystem::path cookie_path) {
  Reply info = co_await command(std::string("PROTOCOLINFO 1"));
  std::vector<std::string> methods;
  std::string announced;
  for (const auto& line : info.lines) {
    if (!line.starts_with("AUTH ")) continue;
    Arguments arguments = parse_arguments(std::string_view(line).substr(5));
    // If several AUTH lines come, the last one counts.
    methods.clear();
    std::string offered = arguments.keyword("METHODS");
    // "NULL,SAFECOOKIE" gives "NULL" from 0 to 4 and "SAFECOOKIE" from 5 to 15; start then becomes
    // 16, past the length of 15, and the loop ends.
    for (std::size_t start = 0; start <= offered.size();) {
      auto comma = offered.find(',', start);
      if (comma == std::string::npos) comma = offered.size();
      methods.push_back(offered.substr(start, comma - start));
      start = comma + 1;
    }
    announced = arguments.keyword("COOKIEFILE");
  }
  auto offers = [&](std::string_view method) {
    return std::find(methods.begin(), methods.end(), method) != methods.end();
  };
  // Tried first, so the cookie is used even when NULL is offered as well.
  if (offers("SAFECOOKIE")) {
    if (cookie_path.empty()) {
      if (announced.empty()) {
        throw std::runtime_error("tor control port did not announce a cookie file");
      }
      cookie_path = announced;
    }
    co_await safe_cookie(cookie_path);
  } else if (offers("NULL") && cookie_path.empty()) {
    co_await command(std::string("AUTHENTICATE"));
  } else {
    throw std::runtime_error("tor control port offers no supported authentication");
  }
}

// Both sides prove that they know the cookie without sending it: Tor's hash over the two nonces is
// checked first, and only then does ours go out.
asio::awaitable<void> ControlConnection::safe_cookie(const std::filesystem::path& cookie_path) {
  std::array<std::uint8_t, 32> cookie{};
  WipedBytes<32> wiped_cookie{cookie};
  read_cookie(cookie_path, cookie);
  std::array<std::uint8_t, 32> client_nonce{};
  identity::os_random(client_nonce);

  Reply challenge = co_await command("AUTHCHALLENGE SAFECOOKIE " + identity::lower_hex(client_nonce));
  // The values are taken from the last line; a reply without lines gives an empty text, which the
  // check below refuses.
  std::string_view last = challenge.lines.empty() ? std::string_view() : challenge.lines.back();
  if (last.starts_with("AUTHCHALLENGE ")) last.remove_prefix(14);
  Arguments arguments = parse_arguments(last);
  auto server_hash = challenge_value(arguments, "SERVERHASH");
  auto server_nonce = challenge_value(arguments, "SERVERNONCE");
  if (!server_hash || !server_nonce) {
    throw std::runtime_error("tor control sent an invalid AUTHCHALLENGE reply");
  }
  Hash expected = server_to_controller_hash(cookie, client_nonce, *server_nonce);
  WipedBytes<32> wiped_expected{expected};
  // A comparison in constant time does not show through its duration how many bytes matched.
  if (!identity::equal_in_constant_time(expected, *server_hash)) {
    throw std::runtime_error("tor control port does not know the authentication cookie");
  }
  Hash response = controller_to_server_hash(cookie, client_nonce, *server_nonce);
  WipedBytes<32> wiped_response{response};
  std::string line = "AUTHENTICATE " + identity::lower_hex(response);
  co_await command(std::move(line));
}

asio::awaitable<std::map<std::string, std::string>> ControlConnection::get_info(
    std::vector<std::string> keys) {
  std::string line = "GETINFO";
  for (const auto& key : keys) line += " " + key;
  Reply reply = co_await command(std::move(line));
  std::map<std::string, std::string> values;
  for (const auto& text : reply.lines) {
    // Only the first "=" separates, so a value may hold more of them, as in
    // "status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=100".
    auto equals = text.find('=');
    // Skips lines such as the closing "OK".
    if (equals == std::string::npos) continue;
    std::string key = text.substr(0, equals);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    values[key] = text.substr(equals + 1);
  }
  co_return values;
}

asio::awaitable<Bootstrap> ControlConnection::bootstrap() {
  // No braced list across the co_await: GCC cannot keep its backing array in the coroutine frame.
  std::string key(bootstrap_phase_key);
  std::vector<std::string> keys;
  keys.push_back(key);
  auto values = co_await get_info(std::move(keys));
  // An unanswered key becomes an empty text here, and parse_bootstrap decides on it.
  auto report = parse_bootstrap(values[key]);
  if (!report) throw std::runtime_error("tor sent an unreadable bootstrap phase");
  co_return *report;
}

asio::awaitable<std::string> ControlConnection::add_onion(OnionRequest request) {
  std::string line = onion_command(request);
  Reply reply;
  try {
    reply = co_await command(std::move(line));
  } catch (const ControlError& error) {
    // Tor's reply alone: the command carries the onion key, and should Tor ever quote it back,
    // the key is cut out of the text.
    std::string text = error.what();
    std::string blob = request.key->tor_blob();
    // The search goes on from the replacement, so repeated copies are cut as well.
    for (auto at = text.find(blob); at != std::string::npos; at = text.find(blob, at)) {
      text.replace(at, blob.size(), "[onion key]");
    }
    wipe(blob);
    std::throw_with_nested(std::runtime_error("ADD_ONION: " + text));
  } catch (const ControlClosed& error) {
    std::throw_with_nested(std::runtime_error("ADD_ONION: " + std::string(error.what())));
  }
  for (const auto& text : reply.lines) {
    // "ServiceID=" is 10 characters long; what follows is the id.
    if (text.starts_with("ServiceID=")) co_return text.substr(10);
  }
  throw std::runtime_error("ADD_ONION reply has no ServiceID");
}

}  // namespace quenda::tunnel::tor
