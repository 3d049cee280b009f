// The onion transport reached by the phone simulator's TLS path. First the listener over a
// loopback TCP listener of the test's own (admission, control sessions, handshake bounds); then
// the whole network with Debian's real tor, the real edge and the onion listener Tor forwards to.
// Before any test runs the program moves into a network namespace with only lo up, so Tor starts
// offline; Tor is started once for the program.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "edge/desktop.h"
#include "phone/tls_phone.h"
#include "sidecar/network.h"
#include "transport/direct/desktop.h"
#include "transport/onion/listener.h"

namespace quenda::tunnel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace onion = transport::onion;
using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::eventually;
using testing::phone::PhoneKey;
using testing::phone::TlsPhone;

// Empty means the namespace is ready. Other text is the reason the real tor test gives for
// skipping, and this first value holds until SetUp has run.
std::string offline_failure = "not set up";

class OfflineNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    // unshare moves only the calling thread, and threads started later inherit its namespace. It
    // therefore has to come before a test creates its pool or starts tor.
    if (::unshare(CLONE_NEWNET) != 0) {
      // Recorded and not reported as a test failure: without the right to make a namespace, the
      // listener tests still run on the loopback interface already there.
      offline_failure = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    // Opened after unshare, so it belongs to the new namespace and the calls below change that
    // one's lo. It carries no traffic and only serves the ioctl calls.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are read first, so that setting them again adds IFF_UP and keeps the
    // others.
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0) ::close(fd);
    offline_failure = up ? "" : "cannot bring up lo in the new network namespace";
  }
};
// The variable only makes the registration run before main. GoogleTest takes ownership of the
// environment and deletes it.
const auto* offline = ::testing::AddGlobalTestEnvironment(new OfflineNamespace);

const std::string control_protocol(identity::control_protocol);

// The onion listener over a loopback TCP listener, with the real device registry and pairing
// sessions of a temporary state folder.
struct OnionDesktop {
  // Declared first and so removed last, after the registry and the listener that work with its
  // files.
  testing::TempDir dir;
  async::Pool pool{2};
  std::shared_ptr<const identity::Identity> identity =
      identity::Identity::generate(identity::Role::desktop, std::chrono::system_clock::now());
  std::shared_ptr<pairing::Registry> registry;
  std::shared_ptr<pairing::Sessions> sessions = std::make_shared<pairing::Sessions>();
  std::shared_ptr<tcp::acceptor> raw;
  std::shared_ptr<onion::OnionListener> listener;
  std::uint16_t port = 0;

  // In control mode, as the network listens.
  explicit OnionDesktop(onion::ListenOptions options = {}) {
    // Set here whatever the caller passed, so the options of a test change only the limits.
    options.control = true;
    registry = pairing::Registry::open({identity->id(), "pc", std::chrono::system_clock::now()},
                                       state_paths(dir.path().native()));
    // Port 0 lets the system choose a free one, which is read back below for the phones to connect
    // to.
    raw = std::make_shared<tcp::acceptor>(pool.executor(),
                                          tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = raw->local_endpoint().port();
    listener = onion::OnionListener::listen(raw, identity, registry,
                                            std::make_shared<testing::SessionsGate>(sessions),
                                            options);
  }
  ~OnionDesktop() {
    // Closing needs the pool's threads, so the pool may stop only afterwards.
    async::run_and_wait(pool.executor(), listener->close());
    pool.stop();
  }

  // `step` within `limit`, or null. On a strand: the awaitable `||` under the time limit races
  // when its two sides complete on different threads of the pool.
  template <typename T>
  std::shared_ptr<T> within(std::chrono::milliseconds limit,
                            asio::awaitable<std::shared_ptr<T>> step) {
    // A time limit and a refusal both come out as null. A test that cares about the reason has to
    // await the step itself.
    try {
      return async::run_and_wait(asio::make_strand(pool.executor()),
                                 async::within(limit, std::move(step)));
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  std::shared_ptr<transport::Session> accept(std::chrono::milliseconds limit = 10s) {
    return within(limit, listener->accept());
  }
  std::shared_ptr<transport::ControlSession> accept_control(std::chrono::milliseconds limit = 10s) {
    return within(limit, listener->accept_control());
  }
  // Registers the key directly, without a pairing code or a connection, and returns the new
  // device's id.
  std::string pair(const PhoneKey& key) {
    return registry->pair({"Phone", "Pixel 8", "android", "quenda 2.1", key.key_text, "tor", ""})
        .device.id;
  }
  // Opens a pairing that lasts 600 s, longer than the waits in these tests, and returns the id
  // that cancels it.
  std::string open_pairing() {
    pairing::Payload payload;
    payload.d = {identity->id(), "pc", identity->public_key_text()};
    payload.o = testing::test_onion();
    return sessions->begin(600s, payload).pair_id;
  }
  std::unique_ptr<TlsPhone> phone(std::shared_ptr<PhoneKey> key,
                                  std::vector<std::string> protocols = {"quenda/1"}) {
    return TlsPhone::connect(port, std::move(key), std::move(protocols));
  }
  // Echoes the session's stream back to the phone until the phone ends its side.
  void echo(std::shared_ptr<transport::Session> session) {
    // Detached, so nobody waits for the echo. The lambda holds its own pointer to the session,
    // which keeps it alive while the loop runs.
    asio::co_spawn(
        pool.executor(),
        [session]() -> asio::awaitable<void> {
          auto stream = co_await session->accept_stream();
          std::vector<char> buffer(64 * 1024);
          try {
            for (;;) {
              // The phone's end makes the read throw, which is the normal way out of the loop. The
              // desktop then ends its own sending side.
              auto got =
                  co_await stream->async_read_some(asio::buffer(buffer), asio::use_awaitable);
              co_await asio::async_write(*stream, asio::buffer(buffer.data(), got),
                                         asio::use_awaitable);
            }
          } catch (const std::exception&) {
            stream->shutdown_send();
          }
        },
        asio::detached);
  }
};

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // The i / 251 term breaks the repeat that i * 7 alone would have every 256 bytes: byte 0 is 0,
  // but byte 256 is 1792 + 1 = 1793, which is 1 as a byte. A block that is lost or moved therefore
  // shows.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

// Sends `bytes` in pieces while reading the echo, so neither side's buffers fill up.
std::string echoed(TlsPhone& phone, const std::string& bytes) {
  std::string back;
  // At most 64 KiB are under way at a time, and the last piece is whatever is left. If the echo
  // falls short, the result is shorter and the caller's comparison fails.
  for (std::size_t at = 0; at < bytes.size(); at += 64 * 1024) {
    auto piece = std::string_view(bytes).substr(at, 64 * 1024);
    phone.send(piece);
    back += phone.read(piece.size(), 10s);
  }
  return back;
}

// A session without an error counts as no match, so callers need no check of their own before
// asking.
bool is(const std::optional<transport::Error>& error, transport::Errc code) {
  return error && error->is(make_error_code(code));
}

TEST(OnionListener, admits_each_key_and_protocol_as_the_direct_transport_does) {
  OnionDesktop desktop;
  auto paired = PhoneKey::ed25519();
  // The key is registered before the phone connects, so the session comes in as registered and
  // needs no promotion.
  desktop.pair(*paired);

  // A paired phone's data session carries its stream byte for byte, both ways.
  auto phone = desktop.phone(paired);
  ASSERT_TRUE(phone->handshake_completed());
  EXPECT_EQ(phone->protocol(), "quenda/1");
  auto session = desktop.accept();
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->registered());
  EXPECT_EQ(session->transport(), "tor");
  EXPECT_EQ(session->peer_key(), paired->key_text);
  // The peer address is that of the local connection; it says nothing about where a phone is, and
  // only the key identifies it.
  EXPECT_EQ(session->remote_addr().ip.to_string(), "127.0.0.1");
  desktop.echo(session);
  std::string bytes = pattern(1 << 20);
  // Compared inside EXPECT_TRUE, so a mismatch does not print a megabyte of bytes.
  EXPECT_TRUE(echoed(*phone, bytes) == bytes);
  phone->close();

  struct Case {
    const char* name;
    std::shared_ptr<PhoneKey> key;
    std::vector<std::string> protocols;
    bool pairing_open;
  };
  // The last two rows keep a pairing open, so there the refusal must come from the protocol or the
  // key type and not from a missing pairing.
  const Case refused[] = {
      {"an unknown key while no pairing is open", PhoneKey::ed25519(), {"quenda/1"}, false},
      {"a control connection of an unknown key", PhoneKey::ed25519(), {control_protocol}, false},
      {"a control connection of an unknown key during a pairing", PhoneKey::ed25519(),
       {control_protocol}, true},
      {"a key that is not Ed25519", PhoneKey::ecdsa(), {"quenda/1"}, true},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Each row opens its own pairing and cancels it at the end, so no row inherits one from the
    // row before.
    std::string pair_id = c.pairing_open ? desktop.open_pairing() : "";
    auto stranger = desktop.phone(c.key, c.protocols);
    EXPECT_TRUE(stranger->wait_closed(5s)) << "the connection ends without a word";
    // These 300 ms give a wrongly admitted session time to show up. The control queue has had the
    // same time by then, so 1 ms is enough for it.
    EXPECT_FALSE(desktop.accept(300ms));
    EXPECT_FALSE(desktop.accept_control(1ms));
    if (!pair_id.empty()) desktop.sessions->cancel(pair_id);
  }
}

TEST(OnionListener, an_unknown_key_comes_in_restricted_and_is_promoted_once_paired) {
  OnionDesktop desktop;
  desktop.open_pairing();
  auto key = PhoneKey::ed25519();
  auto phone = desktop.phone(key);
  ASSERT_TRUE(phone->handshake_completed());
  auto session = desktop.accept();
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->registered());
  // An open pairing is not enough: promote changes a session only once the registry knows its key.
  EXPECT_EQ(desktop.listener->promote(key->key_text), 0) << "not registered yet";
  desktop.pair(*key);
  // The count is of sessions changed by this call, so 1 now and 0 when asked again below.
  EXPECT_EQ(desktop.listener->promote(key->key_text), 1);
  EXPECT_TRUE(session->registered());
  EXPECT_EQ(desktop.listener->promote(key->key_text), 0) << "each session promoted once";
  // The session that came in restricted goes on to carry data after the promotion, without a new
  // connection.
  desktop.echo(session);
  EXPECT_EQ(echoed(*phone, "paired"), "paired");
}

TEST(OnionListener, restricted_sessions_are_limited_per_listener_and_end_with_the_pairing) {
  onion::ListenOptions options;
  // Kept far below the 5 s that each phone gets to see its end once the pairing is cancelled.
  options.admission.gate_interval = 50ms;
  OnionDesktop desktop(options);
  std::string pair_id = desktop.open_pairing();
  std::vector<std::unique_ptr<TlsPhone>> phones;
  std::vector<std::shared_ptr<transport::Session>> sessions;
  // Each phone has a key of its own, and its session is accepted before the next one connects. The
  // count is thus settled at four when the fifth arrives.
  for (int i = 0; i < 4; ++i) {
    phones.push_back(desktop.phone(PhoneKey::ed25519()));
    sessions.push_back(desktop.accept());
    ASSERT_TRUE(sessions.back()) << i;
  }
  auto fifth = desktop.phone(PhoneKey::ed25519());
  EXPECT_TRUE(fifth->wait_closed(5s)) << "a fifth restricted session is refused";
  EXPECT_FALSE(desktop.accept(300ms));

  // Cancelling must end all four, seen from both sides: the phone's connection closes and the
  // desktop's session names the inactive pairing as its reason.
  desktop.sessions->cancel(pair_id);
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    EXPECT_TRUE(phones[i]->wait_closed(5s)) << i;
    EXPECT_TRUE(is(sessions[i]->err(), transport::Errc::pairing_inactive)) << i;
  }
  // The closed sessions no longer count: a new pairing admits four again.
  desktop.open_pairing();
  auto again = desktop.phone(PhoneKey::ed25519());
  EXPECT_TRUE(desktop.accept());
}

TEST(OnionListener, a_key_keeps_its_two_newest_control_sessions) {
  OnionDesktop desktop;
  auto key = PhoneKey::ed25519();
  desktop.pair(*key);
  std::vector<std::unique_ptr<TlsPhone>> phones;
  std::vector<std::shared_ptr<transport::ControlSession>> controls;
  // Accepting each session before the next phone connects fixes their age: index 0 is the oldest
  // and the one the third connection pushes out.
  for (int i = 0; i < 3; ++i) {
    phones.push_back(desktop.phone(key, {control_protocol}));
    ASSERT_EQ(phones.back()->protocol(), control_protocol) << i;
    controls.push_back(desktop.accept_control());
    ASSERT_TRUE(controls.back()) << i;
  }
  // Waiting for the phone's side to close first means the replaced session has its error by the
  // time it is read.
  EXPECT_TRUE(phones[0]->wait_closed(5s));
  ASSERT_TRUE(controls[0]->err());
  EXPECT_EQ(std::string(controls[0]->err()->what()), onion::replaced_text);
  EXPECT_FALSE(controls[1]->done());
  EXPECT_FALSE(controls[2]->done());
  EXPECT_FALSE(desktop.accept(100ms)) << "control sessions never reach the data queue";

  // Two and not three, because the replaced session has already ended and is no longer counted.
  EXPECT_EQ(desktop.listener->close_key(key->key_text), 2);
  EXPECT_EQ(desktop.listener->close_key(key->key_text), 0) << "each session counted once";
  EXPECT_TRUE(is(controls[2]->err(), transport::Errc::key_revoked));
  EXPECT_TRUE(phones[2]->wait_closed(5s));
}

TEST(OnionListener, a_session_hands_out_its_one_stream_once) {
  OnionDesktop desktop;
  auto key = PhoneKey::ed25519();
  desktop.pair(*key);
  auto phone = desktop.phone(key);
  // The accepted object also implements the control interface, although it is a data session. The
  // cast is needed to ask it for the stream it must refuse.
  auto session = std::dynamic_pointer_cast<transport::ControlSession>(desktop.accept());
  ASSERT_TRUE(session);
  auto control_phone = desktop.phone(key, {control_protocol});
  auto control = desktop.accept_control();
  ASSERT_TRUE(control);

  // True only for the refusal itself. A stream that was handed out gives false; so does another
  // transport error.
  auto refused = [&](asio::awaitable<std::shared_ptr<transport::Stream>> step) {
    try {
      async::run_and_wait(desktop.pool.executor(), std::move(step));
    } catch (const transport::Error& error) {
      return error.is(make_error_code(transport::Errc::stream_refused));
    }
    return false;
  };
  EXPECT_TRUE(refused(session->accept_control())) << "a data session has no control stream";
  EXPECT_TRUE(refused(control->accept_stream())) << "a control session has no data stream";
  // The refused requests above must not use up the one stream each session has to give.
  EXPECT_TRUE(desktop.within(5s, session->accept_stream()));
  EXPECT_TRUE(desktop.within(5s, control->accept_control()));

  // The second ask waits for the session's end and answers its error.
  auto second = std::async(std::launch::async, [&] {
    try {
      async::run_and_wait(desktop.pool.executor(), session->accept_stream());
    } catch (const transport::Error& error) {
      return error.is(make_error_code(transport::Errc::closed));
    }
    return false;
  });
  // Still waiting after 200 ms: the second request is neither refused at once nor given the stream
  // again.
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  session->close();
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(phone->wait_closed(5s));
}

// A paired phone, its data session's stream on the desktop's side.
struct OpenStream {
  // The three are kept together so that the phone's connection and the desktop's session stay
  // alive while a test uses the stream.
  std::unique_ptr<TlsPhone> phone;
  std::shared_ptr<transport::Session> session;
  std::shared_ptr<transport::Stream> stream;
};

OpenStream open_stream(OnionDesktop& desktop) {
  auto key = PhoneKey::ed25519();
  desktop.pair(*key);
  OpenStream open;
  open.phone = desktop.phone(key);
  open.session = desktop.accept();
  // Throws because the ASSERT macros work only in functions that return void. GoogleTest reports
  // the exception as a failure of the test.
  if (!open.session) throw std::runtime_error("no session came in");
  open.stream = async::run_and_wait(desktop.pool.executor(), open.session->accept_stream());
  return open;
}

// What the phone sends up to `count` bytes, read in pieces: one read_some per record.
std::string phone_reads(TlsPhone& phone, std::size_t count) {
  std::string bytes;
  while (bytes.size() < count) {
    std::string piece = phone.read_some(std::min<std::size_t>(count - bytes.size(), 1 << 16), 10s);
    // An empty piece stops the loop, so the result may be shorter than asked and the caller's
    // comparison then fails.
    if (piece.empty()) break;
    bytes += piece;
  }
  return bytes;
}

// Reads the stream through a buffer of `room` bytes until `count` bytes came or it failed; the
// bytes and the failure.
asio::awaitable<std::pair<std::string, transport::error_code>> desktop_reads(
    std::shared_ptr<transport::Stream> stream, std::size_t count, std::size_t room) {
  std::string bytes;
  std::vector<char> buffer(room);
  while (bytes.size() < count) {
    auto [failure, got] = co_await stream->async_read_some(
        asio::buffer(buffer.data(), std::min(room, count - bytes.size())),
        asio::as_tuple(asio::use_awaitable));
    // Appended before the failure is looked at, so bytes that come together with an error are not
    // lost.
    bytes.append(buffer.data(), got);
    if (failure) co_return std::pair{bytes, failure};
  }
  co_return std::pair{bytes, transport::error_code{}};
}

TEST(OnionListener, a_stream_carries_bulk_both_ways_in_any_pieces_and_ends_after_the_last_byte) {
  OnionDesktop desktop;
  auto open = open_stream(desktop);
  auto stream = open.stream;
  auto& phone = *open.phone;

  // From the phone, read through buffers smaller and larger than a record.
  struct Case {
    const char* name;
    std::size_t room;
    std::size_t count;
  };
  // TLS 1.3 puts at most 16384 bytes of data in a record, so 16 * 1024 + 5 is five more than one
  // can hold. The rooms below and above that size make a read end inside a record or span several.
  const Case reads[] = {
      {"one byte at a time", 1, 40000},
      {"less than a record", 1000, 1 << 20},
      {"a record and a bit", 16 * 1024 + 5, 4 << 20},
      {"many records at once", 256 * 1024, 8 << 20},
  };
  // All rows use the same stream one after the other, so a byte left over or lost in one row
  // spoils the next.
  for (const auto& c : reads) {
    SCOPED_TRACE(c.name);
    std::string up = pattern(c.count);
    // The reader starts before the phone sends. The other way round, a large send could fill the
    // buffers and block with nobody reading.
    auto reading = asio::co_spawn(desktop.pool.executor(), desktop_reads(stream, c.count, c.room),
                                  asio::use_future);
    phone.send(up);
    // Waiting with a limit turns a stuck reader into a failed test, where get alone would block
    // for good.
    ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
    auto [bytes, failure] = reading.get();
    EXPECT_FALSE(failure) << failure.message();
    EXPECT_TRUE(bytes == up);
  }

  // To the phone: more than the sockets hold while the phone does not read, so the write waits
  // for room again and again; the close notification follows the last byte.
  std::string down = pattern(16 << 20);
  auto writing = asio::co_spawn(
      desktop.pool.executor(),
      [stream, &down]() -> asio::awaitable<void> {
        co_await asio::async_write(*stream, asio::buffer(down), asio::use_awaitable);
        stream->shutdown_send();
      },
      asio::use_future);
  // Still unfinished after 300 ms: had 16 MiB fitted into the buffers, the waiting for room would
  // go untested.
  EXPECT_EQ(writing.wait_for(300ms), std::future_status::timeout)
      << "the write should outgrow the sockets while nobody reads";
  EXPECT_TRUE(phone_reads(phone, down.size()) == down);
  ASSERT_EQ(writing.wait_for(10s), std::future_status::ready);
  // get rethrows what the coroutine threw, so this also covers a failed write or a failed
  // shutdown.
  EXPECT_NO_THROW(writing.get());
  EXPECT_EQ(phone.read_some(1, 5s), "");
  EXPECT_TRUE(phone.ended()) << "the end reads after the last byte";

  // What a phone sends before its close notification all arrives, then the end.
  auto last = open_stream(desktop);
  last.phone->send("last words");
  last.phone->close();
  auto reading = asio::co_spawn(desktop.pool.executor(),
                                desktop_reads(last.stream, std::size_t(1) << 20, 4096),
                                asio::use_future);
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  auto [bytes, failure] = reading.get();
  EXPECT_EQ(bytes, "last words");
  // The end arrives as eof, after the bytes and not in place of them.
  EXPECT_EQ(failure, asio::error::eof);
}

TEST(OnionListener, the_phone_may_renew_the_keys_of_both_directions_mid_stream) {
  OnionDesktop desktop;
  auto key = PhoneKey::ed25519();
  desktop.pair(*key);
  auto phone = desktop.phone(key);
  auto session = desktop.accept();
  ASSERT_TRUE(session);
  desktop.echo(session);
  // The desktop answers each key update with its own, in order with the echo that follows.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(phone->update_keys());
    // The size grows by one each round: 262144 bytes make exactly four pieces of 64 KiB, while
    // 262145 add a fifth of a single byte. Small and full pieces both pass under new keys.
    std::string bytes = pattern(256 * 1024 + static_cast<std::size_t>(round));
    EXPECT_TRUE(echoed(*phone, bytes) == bytes);
  }
}

TEST(OnionListener, handshakes_are_bounded_in_number_and_in_time) {
  onion::ListenOptions options;
  // Long enough to open 32 connections and test the 33rd before the first ones time out.
  options.handshake_timeout = 1500ms;
  OnionDesktop desktop(options);
  std::vector<int> silent;
  for (int i = 0; i < 32; ++i) silent.push_back(testing::phone::connect_silent(desktop.port));
  // The listener counts connections as it takes them, so the test waits for all 32 before it tries
  // the one too many.
  ASSERT_TRUE(eventually([&] { return desktop.listener->handshakes() == 32; }));
  int surplus = testing::phone::connect_silent(desktop.port);
  // The 1000 ms limit is below the handshake limit of 1500 ms, so this close cannot be the surplus
  // connection's own timeout.
  EXPECT_TRUE(testing::phone::wait_tcp_closed(surplus, 1000ms)) << "the 33rd is closed at once";
  EXPECT_EQ(desktop.listener->handshakes(), 32);
  // The test has not closed its ends yet, so the listener's time limit alone must end these
  // connections and free their slots.
  for (int fd : silent) EXPECT_TRUE(testing::phone::wait_tcp_closed(fd, 10s));
  EXPECT_TRUE(eventually([&] { return desktop.listener->handshakes() == 0; }));
  for (int fd : silent) ::close(fd);
  ::close(surplus);

  // The slots are free again.
  auto key = PhoneKey::ed25519();
  desktop.pair(*key);
  EXPECT_TRUE(desktop.phone(key)->handshake_completed());
  EXPECT_TRUE(desktop.accept());
}

TEST(OnionListener, closes_cleanly_after_its_owner_closed_the_loopback_listener) {
  OnionDesktop desktop;
  auto key = PhoneKey::ed25519();
  desktop.pair(*key);
  auto phone = desktop.phone(key);
  auto session = desktop.accept();
  ASSERT_TRUE(session);
  // The acceptor is closed on the pool and not from the test's thread. The coroutine uses the
  // lambda's captures, which live until the end of this statement; run_and_wait returns before
  // that.
  async::run_and_wait(desktop.pool.executor(), [&]() -> asio::awaitable<void> {
    desktop.raw->close();
    co_return;
  }());
  // The first close finds its acceptor already shut, and the second finds the listener closed;
  // neither may throw. The destructor of OnionDesktop then closes once more.
  EXPECT_NO_THROW(async::run_and_wait(desktop.pool.executor(), desktop.listener->close()));
  EXPECT_NO_THROW(async::run_and_wait(desktop.pool.executor(), desktop.listener->close()));
  EXPECT_TRUE(is(session->err(), transport::Errc::closed));
  EXPECT_TRUE(phone->wait_closed(5s));
  // A closed listener gives null here because its accept fails, just as a wait that ran out would.
  EXPECT_FALSE(desktop.accept(100ms));
}

// The network with Debian's real tor, offline, the real edge and a stand-in collector.
class StandInCollector : public CandidateCollector {
 public:
  explicit StandInCollector(CollectorConfig config) : config_(std::move(config)) {}
  // Reports the configured port and leaves the other two fields empty, so the network runs without
  // looking at the machine's real addresses.
  CandidateSnapshot snapshot() override { return {config_.port, {}, {}}; }
  asio::awaitable<void> collect() override { co_return; }
  asio::awaitable<void> close() override { co_return; }

 private:
  CollectorConfig config_;
};

std::string find_tor() {
  // Looks in fixed folders and takes the first match, without PATH, which often lacks the sbin
  // folders for ordinary users. An empty result makes the test skip.
  for (const char* folder : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    fs::path candidate = fs::path(folder) / "tor";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The processes whose command line names `needle`.
std::vector<int> processes_naming(const std::string& needle) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Only the entries of /proc with all-digit names are processes; the rest are files and folders
    // of the kernel.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string command_line = testing::read_file(entry.path() / "cmdline");
    // The kernel separates the arguments with null bytes, so the needle has to lie within a single
    // argument to be found.
    if (command_line.find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

const char* const phone_page = "<!doctype html><title>quenda</title>phone page over tor";

TEST(OnionNetwork, real_tor_forwards_to_the_onion_listener_which_serves_the_edge) {
  // The environment has run by now, so the text is either empty or the real reason.
  if (!offline_failure.empty()) GTEST_SKIP() << "real tor test skipped: " << offline_failure;
  std::string tor = find_tor();
  if (tor.empty()) GTEST_SKIP() << "real tor test skipped: tor is not installed";

  testing::TempDir dir;
  testing::TempDir site;
  testing::write_file(site.path() / "mobile.html", phone_page);
  async::Pool pool{3};
  // Drops every message. The configuration keeps only a pointer to it, so it has to outlive the
  // network.
  Logger logger{[](std::string_view) {}};
  auto keys =
      identity::Identity::generate(identity::Role::desktop, std::chrono::system_clock::now());
  auto paths = prepare(dir.path().native());
  auto registry = pairing::Registry::open({keys->id(), "pc", std::chrono::system_clock::now()}, paths);
  auto sessions = std::make_shared<pairing::Sessions>();
  std::mutex mutex;
  std::vector<std::string> states;
  StartConfig config;
  config.executor = pool.executor();
  config.paths = paths;
  config.logger = &logger;
  config.identity = {keys->id(), "pc", {keys->public_key().begin(), keys->public_key().end()},
                     keys->public_key_text(), keys->fingerprint(), "", keys};
  config.desktop = {keys->id(), "pc", keys->public_key_text()};
  config.devices = registry;
  config.sessions = sessions;
  config.static_dir = site.path().native();
  config.bridge_url = "http://127.0.0.1:9";
  config.proxy_secret = "proxy-secret-of-the-onion-test-0123456789abc";
  config.tor_enabled = true;
  config.tor_executable = tor;
  // May be called from the pool's threads, hence the lock. Repeats of a state are dropped, so the
  // list holds changes only and can be compared as a whole.
  config.on_tor_state = [&](const TorStatus& status) {
    std::lock_guard lock(mutex);
    if (states.empty() || states.back() != status.state) states.push_back(status.state);
  };
  config.seams.listen_host = "127.0.0.1";
  config.seams.new_collector = [](CollectorConfig collector) {
    return std::make_unique<StandInCollector>(collector);
  };
  // A null mapper and an announcer that throws: the network must start without either of them, and
  // the onion listener has to come up all the same.
  config.seams.new_port_mapper = [](asio::any_io_executor, std::uint16_t,
                                    LogFunction) -> std::unique_ptr<PortMapper> { return nullptr; };
  config.seams.new_announcer = [](AnnouncerConfig) -> std::unique_ptr<Announcer> {
    throw std::runtime_error("no announcement in this test");
  };
  auto network = Network::start(std::move(config));
  ASSERT_TRUE(network->onion_listener()) << network->tor_status().error;
  // The phones connect straight to this loopback port, where tor would forward to. Offline, no
  // phone could come in through the onion address.
  auto port = network->onion_listener()->addr()->port;

  // Tor reaches "bootstrapping" once it took our onion service; offline it goes no further. The
  // limit only stops a broken build from hanging.
  auto reached = [&](const std::string& state) {
    std::lock_guard lock(mutex);
    return std::find(states.begin(), states.end(), state) != states.end();
  };
  ASSERT_TRUE(eventually([&] { return reached("bootstrapping"); }, 120s))
      << "tor state " << network->tor_status().state << " " << network->tor_status().error;
  {
    std::lock_guard lock(mutex);
    // The whole history is compared, so an extra state in between or a restart of tor would show
    // here.
    EXPECT_EQ(states, (std::vector<std::string>{"starting", "bootstrapping"}));
  }
  EXPECT_EQ(network->tor_status().onion, network->onion_address());
  EXPECT_EQ(network->status().tor.state, "bootstrapping");

  // A phone pairs over a restricted session and then loads its page through the edge.
  pairing::Payload payload;
  payload.d = {keys->id(), "pc", keys->public_key_text()};
  payload.o = network->qr_onion();
  auto code = testing::decode_code(sessions->begin(600s, payload).code);
  // Not registered yet: the connection gets in only because the pairing above is open, and starts
  // out restricted.
  auto key = PhoneKey::ed25519();
  auto phone = TlsPhone::connect(port, key);
  ASSERT_TRUE(phone->handshake_completed());
  auto paired = testing::phone::exchange(*phone, testing::post_pair(testing::pair_body(code, key->key_text)));
  ASSERT_TRUE(paired);
  ASSERT_EQ(paired->status, 200) << paired->body;
  // Sent over the same connection as the pairing, so the page also shows that the session was
  // promoted in place.
  auto page = testing::phone::exchange(*phone, testing::phone::request_text("GET", "/"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, phone_page);
  // Polled, because the count is kept by the network's own threads and may lag behind the phone's
  // answer.
  EXPECT_TRUE(eventually([&] { return network->status().sessions.tor == 1; }));
  EXPECT_EQ(network->transports_of(key->key_text), std::vector<std::string>{"tor"});

  // A phone on another TLS stack pairs and loads the same page.
  {
    // A new pairing for a new key; the id and the secret from its code go to the script as
    // arguments.
    auto second = testing::decode_code(sessions->begin(600s, payload).code);
    std::string command = std::string("python3 ") + QUENDA_PYTHON_PHONE + " " +
                          std::to_string(port) + " " + second["pid"].get<std::string>() + " " +
                          second["s"].get<std::string>();
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      // Reads until the script closes its output. Reading must come before pclose, which waits for
      // the script to exit and returns its status.
      for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, got);
      }
      EXPECT_EQ(::pclose(pipe), 0) << output;
    }
    // With exceptions off, bad JSON gives a discarded value that is not an object. A script that
    // never started leaves the output empty and ends the same way.
    auto seen = nlohmann::json::parse(output, nullptr, false);
    ASSERT_TRUE(seen.is_object()) << output;
    EXPECT_EQ(seen["protocol"], "quenda/1");
    EXPECT_EQ(seen["desktopKey"], keys->public_key_text());
    EXPECT_EQ(seen["pair"]["status"], 200) << seen["pair"]["body"];
    EXPECT_EQ(seen["page"]["status"], 200);
    EXPECT_EQ(seen["page"]["body"], phone_page);
    // Looks past the script's own report: the registry itself must now know the key.
    EXPECT_FALSE(registry->registered_key(seen["phoneKey"].get<std::string>()).empty());
  }

  // The paired phone's control connection is taken and held open by the network.
  auto control = TlsPhone::connect(port, key, {control_protocol});
  ASSERT_TRUE(control->handshake_completed());
  // Polled on the network's side, since the phone's handshake can be done before the network has
  // taken the session.
  EXPECT_TRUE(eventually([&] { return network->held_controls() == 1; }));
  EXPECT_FALSE(control->wait_closed(200ms));

  // Closed explicitly so that its effects can be checked: both kinds of session end, tor's state
  // changes and its process is gone.
  network->close();
  EXPECT_TRUE(phone->wait_closed(5s));
  EXPECT_TRUE(control->wait_closed(5s));
  EXPECT_EQ(network->tor_status().state, "disabled");
  // The search is for tor's folder of this test, which lies in a temporary directory, so another
  // tor on the machine is not counted.
  EXPECT_TRUE(processes_naming(paths.tor.native()).empty()) << "no tor process is left";
  pool.stop();
}

}  // namespace
}  // namespace quenda::tunnel
