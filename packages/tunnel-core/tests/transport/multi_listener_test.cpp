// The merged listener over stand-in listeners: hand-off, failing and closing inner listeners,
// the sums of Promote and CloseKey, and a close that runs once.
#include "transport/multi_listener.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/pool.h"
#include "async/within.h"
#include "support.h"

namespace quenda::tunnel::transport {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Its one piece of live state is the end signal: close sets it, done and wait_done read it. A test
// keeps a pointer to the session and so sees whether the merged listener closed it.
class StubSession : public Session {
 public:
  explicit StubSession(asio::any_io_executor executor, std::string key)
      : key_(std::move(key)), ended_(executor) {}
  // Not a coroutine, so the error leaves the call itself and not the await that would follow.
  asio::awaitable<std::shared_ptr<Stream>> accept_stream() override {
    throw Error(make_error_code(Errc::closed));
  }
  void close() override { ended_.set(); }
  asio::awaitable<void> wait_done() override { co_await ended_.async_wait(asio::use_awaitable); }
  bool done() const override { return ended_.is_set(); }
  std::optional<Error> err() const override { return std::nullopt; }
  Address local_addr() const override { return {}; }
  Address remote_addr() const override { return {}; }
  std::string peer_key() const override { return key_; }
  bool registered() const override { return true; }
  std::string transport() const override { return "direct"; }

 private:
  std::string key_;
  async::Signal ended_;
};

// A listener the test feeds, fails or closes, and that counts what was asked of it.
class StubListener : public Listener {
 public:
  StubListener(asio::any_io_executor executor, std::optional<Address> address,
               std::exception_ptr close_failure = nullptr)
      : waiting_(executor, 16), address_(address), close_failure_(close_failure) {}
  asio::awaitable<std::shared_ptr<Session>> accept() override {
    // as_tuple hands the queue's end back as a value, so it can be turned into an error that is
    // deliberately no transport error. After fail and after close the caller sees the same
    // failure.
    auto [failure, session] = co_await waiting_.async_pop(asio::as_tuple(asio::use_awaitable));
    if (failure) throw std::runtime_error("stand-in listener failed");
    // Counted once the session has left the queue, so a test that sees 1 knows the pump has it in
    // hand.
    ++handed;
    co_return session;
  }
  std::optional<Address> addr() const override { return address_; }
  asio::awaitable<void> close() override {
    // The count and the end of the queue come before the throw, so a close that fails is still
    // counted and still ends a waiting accept.
    ++closes;
    waiting_.close();
    if (close_failure_) std::rethrow_exception(close_failure_);
    co_return;
  }
  // Adds 2 where promote adds 1, so the two sums cannot be mistaken for each other: two listeners
  // give 4 here and 2 there.
  int close_key(std::string_view) override { return ++close_keys, 2; }
  int promote(std::string_view) override { return ++promotes, 1; }

  void arrive(std::shared_ptr<Session> session) { waiting_.try_push(session); }
  // Ends accept without touching the count of closes, as when a listener dies by itself.
  void fail() { waiting_.close(); }

  // Atomic because the pool's threads write the counts while the test's thread reads them.
  std::atomic<int> handed = 0;
  std::atomic<int> closes = 0;
  std::atomic<int> close_keys = 0;
  std::atomic<int> promotes = 0;

 private:
  async::Queue<std::shared_ptr<Session>> waiting_;
  std::optional<Address> address_;
  std::exception_ptr close_failure_;
};

// The pool is declared first and so destroyed last, after the listeners that hold its executor.
struct Merged {
  async::Pool pool{2};
  std::vector<std::shared_ptr<StubListener>> inner;
  std::shared_ptr<MultiListener> merged;

  // Makes one inner listener per entry, where null stands for a close that succeeds. Ports count
  // up from 4740, so the address tells the listeners apart: the second has 4741.
  explicit Merged(std::vector<std::exception_ptr> close_failures) {
    std::vector<std::shared_ptr<Listener>> listeners;
    std::uint16_t port = 4740;
    for (auto& failure : close_failures) {
      inner.push_back(std::make_shared<StubListener>(
          pool.executor(), Address{asio::ip::make_address("127.0.0.1"), port++}, failure));
      listeners.push_back(inner.back());
    }
    merged = MultiListener::start(pool.executor(), listeners);
  }
  // The close runs on the pool, so it must finish before the pool stops. It may throw the failure
  // of an inner listener, which must not leave a destructor.
  ~Merged() {
    try {
      async::run_and_wait(pool.executor(), merged->close());
    } catch (const std::exception&) {
      // The test has looked at the failure already.
    }
    pool.stop();
  }
  std::shared_ptr<StubSession> session(const char* key) {
    return std::make_shared<StubSession>(pool.executor(), key);
  }
  // The next session, or the failure of Accept as the code of a transport error.
  std::variant<std::shared_ptr<Session>, std::string> accept(std::chrono::milliseconds limit = 5s) {
    try {
      return async::run_and_wait(pool.executor(), async::within(limit, merged->accept()));
    } catch (const Error& error) {
      return std::string(error.what());
    } catch (const std::exception& error) {
      // The prefix keeps a time limit or a foreign exception apart from a transport error, whose
      // text is returned bare.
      return std::string("other: ") + error.what();
    }
  }
};

std::exception_ptr closed_already() {
  return std::make_exception_ptr(Error(make_error_code(Errc::closed)));
}

TEST(MultiListener, without_listeners_has_no_address_and_answers_closed) {
  Merged merged({});
  EXPECT_FALSE(merged.merged->addr());
  EXPECT_EQ(std::get<std::string>(merged.accept()), "transport closed");
  EXPECT_EQ(merged.merged->promote("k"), 0);
  EXPECT_EQ(merged.merged->close_key("k"), 0);
}

TEST(MultiListener, sessions_of_the_others_arrive_after_one_listener_fails) {
  Merged merged({nullptr, nullptr});
  EXPECT_EQ(merged.merged->addr()->port, 4740) << "the first listener's address";
  // Fails before anything arrives, so the session below has to get through with one listener
  // already gone.
  merged.inner[1]->fail();
  auto direct = merged.session("direct");
  merged.inner[0]->arrive(direct);
  auto got = merged.accept();
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Session>>(got));
  EXPECT_EQ(std::get<std::shared_ptr<Session>>(got), direct);
  // One from each listener, 1 + 1: the failed one is still asked, since its open sessions may need
  // the promotion too.
  EXPECT_EQ(merged.merged->promote("k"), 2);
  EXPECT_EQ(merged.merged->close_key("k"), 4);
  EXPECT_EQ(merged.inner[0]->promotes, 1);
  EXPECT_EQ(merged.inner[1]->close_keys, 1);

  merged.inner[0]->fail();
  EXPECT_EQ(std::get<std::string>(merged.accept()), "transport closed")
      << "every pump ended: closed without Close";
}

// One inner listener answers its close with the closed error, the other with a real failure; only
// the second may show in the result.
TEST(MultiListener, close_runs_once_closes_a_held_session_and_joins_real_failures) {
  auto broken = std::make_exception_ptr(std::runtime_error("socket broke"));
  Merged merged({closed_already(), broken});
  auto held = merged.session("held");
  merged.inner[0]->arrive(held);
  // The pump holds the session until an Accept takes it, or until the close.
  ASSERT_TRUE(testing::eventually([&] { return merged.inner[0]->handed == 1; }));
  std::string first;
  std::string second;
  try {
    async::run_and_wait(merged.pool.executor(), merged.merged->close());
  } catch (const std::exception& error) {
    first = error.what();
  }
  // The second close must repeat the stored result without asking the inner listeners again, which
  // the counts of 1 below confirm.
  try {
    async::run_and_wait(merged.pool.executor(), merged.merged->close());
  } catch (const std::exception& error) {
    second = error.what();
  }
  EXPECT_EQ(first, "socket broke") << "an inner ErrClosed adds nothing";
  EXPECT_EQ(second, first);
  EXPECT_EQ(merged.inner[0]->closes, 1);
  EXPECT_EQ(merged.inner[1]->closes, 1);
  EXPECT_TRUE(testing::eventually([&] { return held->done(); }))
      << "a held session is closed, never delivered";
  // After a close, accept answers at once with the closed error and does not hand out the session
  // that was held.
  EXPECT_EQ(std::get<std::string>(merged.accept()), "transport closed");
}

TEST(MultiListener, accept_with_an_ended_context_reports_the_context) {
  Merged merged({nullptr});
  // Nothing has arrived, so the 50 ms limit cancels the wait. The listener itself stays open and
  // must serve the next accept.
  auto got = merged.accept(50ms);
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_NE(std::get<std::string>(got).find("other: "), std::string::npos)
      << "a cancelled wait is not a closed listener";
  auto later = merged.session("later");
  merged.inner[0]->arrive(later);
  EXPECT_EQ(std::get<std::shared_ptr<Session>>(merged.accept()), later)
      << "the cancelled Accept took nothing";
}

}  // namespace
}  // namespace quenda::tunnel::transport
