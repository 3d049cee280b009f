// Two rendezvous connections, one in each role, over a loopback TCP connection: what the phone's
// role receives and may not send, messages refused before they are queued, the hello's time
// limit and the end of a channel seen from both sides.
#include "rendezvous/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "async/pool.h"
#include "pairing/fixtures.h"
#include "support.h"

namespace quenda::tunnel::rendezvous {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
using asio::ip::tcp;

// A TCP socket as a transport stream without a session: the connection's peer key comes from its
// configuration.
class TcpStream final : public transport::Stream {
 public:
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}
  executor_type get_executor() noexcept override { return socket_.get_executor(); }
  void close() override {
    // Errors are dropped because the socket may already be closed or the peer gone, and closing
    // must work then as well.
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  // Ends only the sending direction: the peer reads an end of stream while this side can still
  // receive.
  void shutdown_send() override {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  std::shared_ptr<transport::Session> session() const override { return nullptr; }
  transport::Address local_addr() const override { return {}; }
  transport::Address remote_addr() const override { return {}; }

 protected:
  // Only the first `count` entries of the list are in use, so exactly these are copied into the
  // sequence given to Asio. The memory they point to is not copied and has to stay valid until the
  // handler runs. The read completes with whatever has arrived, which may be less than the buffers
  // hold.
  void start_read(const MutableBuffers& buffers, Handler handler) override {
    socket_.async_read_some(
        std::vector<asio::mutable_buffer>(buffers.list.begin(), buffers.list.begin() + buffers.count),
        std::move(handler));
  }
  // Like the read, one call may move only part of the data; the handler is told how much.
  void start_write(const ConstBuffers& buffers, Handler handler) override {
    socket_.async_write_some(
        std::vector<asio::const_buffer>(buffers.list.begin(), buffers.list.begin() + buffers.count),
        std::move(handler));
  }

 private:
  tcp::socket socket_;
};

struct Keys {
  std::shared_ptr<const identity::Identity> desktop =
      identity::Identity::generate(identity::Role::desktop, std::chrono::system_clock::now());
  std::shared_ptr<const identity::Identity> phone =
      identity::Identity::generate(identity::Role::phone, std::chrono::system_clock::now());
};

Config config(Role role, std::string local_key, std::string peer_key) {
  Config made;
  made.role = role;
  made.local_key = std::move(local_key);
  made.peer_key = std::move(peer_key);
  return made;
}

// What one side's handler was given.
struct Seen {
  // The handlers can run on the pool's threads while the test thread reads the lists, so both
  // sides take this lock.
  std::mutex mutex;
  std::vector<candidates::Card> cards;
  std::vector<CandidateSet> lists;
  // The callbacks capture `this`, so a Seen must stay in place for as long as a connection can
  // call them. Pair declares its two before the connections, which are therefore destroyed first.
  Handler handler() {
    Handler handler;
    handler.candidates = [this](const CandidateSet& set) {
      std::lock_guard lock(mutex);
      lists.push_back(set);
    };
    handler.reach_update = [this](const candidates::Card& card) {
      std::lock_guard lock(mutex);
      cards.push_back(card);
    };
    return handler;
  }
};

// A desktop and a phone connection over one loopback TCP connection.
struct Pair {
  // Declared first and so destroyed last, after the connections that run on it.
  async::Pool pool{2};
  Keys keys;
  Seen desktop_seen;
  Seen phone_seen;
  std::shared_ptr<Conn> desktop;
  std::shared_ptr<Conn> phone;

  Pair() {
    auto [left, right] = sockets(pool);
    Config desktop_config =
        config(Role::desktop, keys.desktop->public_key_text(), keys.phone->public_key_text());
    desktop_config.handler = desktop_seen.handler();
    Config phone_config =
        config(Role::phone, keys.phone->public_key_text(), keys.desktop->public_key_text());
    phone_config.handler = phone_seen.handler();
    // run() blocks until the task is done, which keeps the lambda and the captured references
    // alive for the whole coroutine.
    std::tie(desktop, phone) = run([&]() -> asio::awaitable<std::tuple<std::shared_ptr<Conn>,
                                                                       std::shared_ptr<Conn>>> {
      // Both sides must be established at the same time, because each waits for the other's hello;
      // one after the other, the first would wait until its time limit.
      co_return co_await (Conn::establish(left, desktop_config) &&
                          Conn::establish(right, phone_config));
    }());
  }
  ~Pair() {
    // Closing is itself a task on the pool, so both closes have to finish before the pool stops.
    run(desktop->close());
    run(phone->close());
    pool.stop();
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    // Blocks the test thread and passes on an exception thrown in the task, which is how
    // error_of() sees a refused send.
    return async::run_and_wait(pool.executor(), std::move(task));
  }

  // Two connected loopback sockets as streams.
  static std::pair<std::shared_ptr<TcpStream>, std::shared_ptr<TcpStream>> sockets(
      async::Pool& pool) {
    // Port 0 lets the system pick a free port, which the client then reads from the acceptor, so
    // tests running in parallel do not collide.
    tcp::acceptor acceptor(pool.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(pool.executor());
    // Connecting before accepting works on a single thread, since the system completes the
    // connection while it waits in the listening queue.
    client.connect(acceptor.local_endpoint());
    tcp::socket served = acceptor.accept();
    // The accepted socket comes first and becomes the desktop's side in Pair; the connecting one
    // becomes the phone's.
    return {std::make_shared<TcpStream>(std::move(served)),
            std::make_shared<TcpStream>(std::move(client))};
  }

  candidates::Card card(const identity::Identity& owner) {
    return candidates::new_card({owner.id(), "pc", owner.public_key_text()},
                                testing::test_onion(), 0ns, {{"lan", "192.168.1.20:4740"}},
                                std::chrono::system_clock::now());
  }
};

using testing::error_of;

std::string text_of(std::exception_ptr error) {
  return error_of([&] { std::rethrow_exception(error); });
}

TEST(RendezvousConn, the_phone_role_receives_card_and_candidates_and_sends_its_own_list) {
  Pair pair;
  auto card = pair.card(*pair.keys.desktop);
  pair.run(pair.desktop->send_reach_update(card));
  // Three entries shrink to one: the second repeats the first address, and the third offers a
  // private address as a stun result.
  auto sent = pair.run(pair.desktop->send_candidates(
      {{"lan", "192.168.1.20:4740"}, {"lan", "192.168.1.20:4740"}, {"stun", "10.0.0.1:1"}}, 600s));
  EXPECT_EQ(sent.candidates, (std::vector<pairing::Candidate>{{"lan", "192.168.1.20:4740"}}))
      << "only usable candidates of distinct addresses go out";
  EXPECT_EQ(sent.expires_at - sent.at, 600s);
  // Zero stands for the default here, unlike 999ms, which is refused as too short in the next
  // test.
  auto mine = pair.run(pair.phone->send_candidates({{"lan", "10.1.2.3:5000"}}, 0ms));
  EXPECT_EQ(mine.expires_at - mine.at, 120s) << "no TTL means 120 s";

  // A send can return before the other side's handler has run, so the test polls until all three
  // deliveries are in. The assertion also guards the [0] accesses below. scoped_lock takes the two
  // mutexes together without risk of a deadlock from their order.
  ASSERT_TRUE(testing::eventually([&] {
    std::scoped_lock lock(pair.phone_seen.mutex, pair.desktop_seen.mutex);
    return pair.phone_seen.cards.size() == 1 && pair.phone_seen.lists.size() == 1 &&
           pair.desktop_seen.lists.size() == 1;
  }));
  std::scoped_lock lock(pair.phone_seen.mutex, pair.desktop_seen.mutex);
  EXPECT_EQ(pair.phone_seen.cards[0], card);
  // The number returned to the sender is the one the receiver sees, so a later message can refer
  // to this list by it.
  EXPECT_EQ(pair.phone_seen.lists[0].seq, sent.seq);
  EXPECT_EQ(pair.phone_seen.lists[0].candidates, sent.candidates);
  EXPECT_EQ(pair.desktop_seen.lists[0].candidates, mine.candidates);
}

TEST(RendezvousConn, messages_refused_before_they_are_queued_leave_the_channel_running) {
  Pair pair;
  // A second set of identities, whose desktop is not the one the phone authenticated.
  Keys strangers;
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string refused;
  };
  // Each case breaks one rule in the sending call. The two TTLs lie 1 ms outside the limits on
  // either side: 999ms below 1 s and 600001ms above 600 s.
  const Case cases[] = {
      {"phone sends a card",
       [&] {
         // A card naming the phone's own key, so that only the sender rule stands in the way.
         const auto& phone = *pair.keys.phone;
         // The id is derived from the phone's key under the desktop role, so the card's id and key
         // agree with each other.
         auto own = candidates::new_card(
             {identity::derive_id(identity::Role::desktop, phone.public_key()), "pc",
              phone.public_key_text()},
             testing::test_onion(), 0ns, {}, std::chrono::system_clock::now());
         pair.run(pair.phone->send_reach_update(own));
       },
       "rendezvous protocol violation: the phone does not send reach_update"},
      {"card of another desktop",
       [&] { pair.run(pair.desktop->send_reach_update(pair.card(*strangers.desktop))); },
       "rendezvous peer does not match the authenticated transport: reach card belongs to another "
       "desktop"},
      {"TTL below 1 s", [&] { pair.run(pair.desktop->send_candidates({}, 999ms)); },
       "candidate TTL 999ms is outside [1s, 10m0s]"},
      {"TTL above 600 s", [&] { pair.run(pair.desktop->send_candidates({}, 600001ms)); },
       "candidate TTL 10m0.001s is outside [1s, 10m0s]"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(error_of(test.call), test.refused) << test.name;
  }
  // A refusal belongs to the call alone: neither side may have ended because of it.
  EXPECT_FALSE(pair.desktop->done());
  EXPECT_FALSE(pair.phone->done());
  // One more send has to succeed after the refusals. It uses the shortest TTL allowed and an empty
  // list, which is valid, and error_of() gives "" when nothing was thrown.
  EXPECT_EQ(error_of([&] { pair.run(pair.desktop->send_candidates({}, 1s)); }), "");
}

TEST(RendezvousConn, closing_one_side_ends_the_other_with_the_end_of_the_channel) {
  Pair pair;
  pair.run(pair.desktop->close());
  // The side that closes also records an error, so err() is set on both ends, not just on the one
  // that was left.
  EXPECT_TRUE(transport::is(pair.desktop->err(), transport::Errc::closed));
  // The phone learns of the end only when its reading side meets it, some time after the desktop's
  // close() has returned.
  ASSERT_TRUE(testing::eventually([&] { return pair.phone->done(); }));
  EXPECT_TRUE(transport::is(pair.phone->err(), transport::Errc::closed));
  EXPECT_NE(text_of(pair.phone->err()).find("the peer ended the channel"),
            std::string::npos);
  EXPECT_EQ(error_of([&] { pair.run(pair.phone->send_candidates({}, 1s)); }),
            text_of(pair.phone->err()))
      << "an ended connection refuses with its own error";
}

TEST(RendezvousConn, a_peer_that_never_says_hello_fails_the_establishment_in_time) {
  async::Pool pool{2};
  Keys keys;
  // `right` stays open and silent until after the check. If it were closed earlier, the desktop
  // would meet the end of the stream instead of the time limit.
  auto [left, right] = Pair::sockets(pool);
  // The qualified name is needed because the variable being declared already hides the function
  // config() in its own initializer.
  Config config =
      rendezvous::config(Role::desktop, keys.desktop->public_key_text(), keys.phone->public_key_text());
  // Keeps the test short; the same value appears in the error text expected below.
  config.hello_timeout = 200ms;
  EXPECT_EQ(error_of([&] { async::run_and_wait(pool.executor(), Conn::establish(left, config)); }),
            "rendezvous hello: no answer in 200ms: deadline exceeded");
  right->close();
  pool.stop();
}

}  // namespace
}  // namespace quenda::tunnel::rendezvous
