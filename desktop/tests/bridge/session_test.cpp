// A session's outgoing queue, its call jobs and the forwarding of application events, without a
// socket: what enters the queue is what the session loop would send.
#include "bridge/session.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quenda::bridge {
namespace {

using Json = nlohmann::json;

// A session without a device and without a socket. Its wake callback counts into this object
// through `this`; the atomic member keeps the fixture from being copied or moved, which would
// leave that pointer behind.
struct Fixture {
  std::atomic<int> wakes{0};
  std::shared_ptr<BridgeSession> session =
      std::make_shared<BridgeSession>(1, std::nullopt, [this] { ++wakes; });

  // Empties the queue and returns how many frames it held, so a second call gives 0.
  std::size_t drain() {
    std::size_t n = 0;
    while (session->take_frame()) ++n;
    return n;
  }
};

OutgoingFrame text(std::size_t bytes) { return {false, std::string(bytes, 'x')}; }

TEST(BridgeQueue, a_frame_of_exactly_one_mebibyte_is_queued_and_one_byte_more_closes) {
  Fixture f;
  EXPECT_EQ(queue_frame(*f.session, text(kMaxMessageBytes)), std::nullopt);
  // Queuing a frame wakes the session loop, which is how it learns that there is something to
  // send.
  EXPECT_EQ(f.wakes.load(), 1);
  EXPECT_EQ(queue_frame(*f.session, text(kMaxMessageBytes + 1)), "Conexão encerrada por atraso.");
  EXPECT_TRUE(f.session->closed());
  // Closing drops what was queued; everything later is refused as disconnected.
  EXPECT_EQ(f.drain(), 0u);
  EXPECT_EQ(queue_frame(*f.session, text(1)), "Ponte com o computador desconectada.");
}

TEST(BridgeQueue, the_queue_holds_4096_frames_then_closes) {
  Fixture f;
  // One byte each, so the 4096 frames come to 4 KiB and the byte limit plays no part.
  for (std::size_t i = 0; i < kQueueFrames; ++i) ASSERT_EQ(queue_frame(*f.session, text(1)), std::nullopt) << i;
  EXPECT_FALSE(f.session->closed());
  EXPECT_EQ(queue_frame(*f.session, text(1)), "Conexão encerrada por atraso.");
  EXPECT_TRUE(f.session->closed());
  EXPECT_EQ(queue_frame(*f.session, text(1)), "Ponte com o computador desconectada.");
}

TEST(BridgeQueue, the_queue_holds_at_most_32_mebibytes_of_payload) {
  Fixture f;
  // 32 frames of 1 MiB fill the byte limit exactly and are still accepted; a single byte more is
  // refused, at just 33 frames.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(queue_frame(*f.session, text(kMaxMessageBytes)), std::nullopt) << i;
  EXPECT_EQ(queue_frame(*f.session, text(1)), "Conexão encerrada por atraso.");
}

TEST(BridgeQueue, taken_frames_make_room_again) {
  Fixture f;
  for (int i = 0; i < 32; ++i) ASSERT_EQ(queue_frame(*f.session, text(kMaxMessageBytes)), std::nullopt);
  ASSERT_TRUE(f.session->take_frame());
  EXPECT_EQ(queue_frame(*f.session, text(kMaxMessageBytes)), std::nullopt);
  // 32 queued, one taken, one added: 32 again.
  EXPECT_EQ(f.drain(), 32u);
  EXPECT_FALSE(f.session->has_frames());
}

TEST(BridgeQueue, offers_leave_closing_to_their_caller) {
  Fixture f;
  // offer only reports why a frame was not taken, and the session stays open; queue_frame, given
  // the same frame, closes it.
  EXPECT_EQ(f.session->offer(text(kMaxMessageBytes + 1)), BridgeSession::Offer::too_large);
  EXPECT_FALSE(f.session->closed());
  EXPECT_TRUE(f.session->close());
  // Only the first close reports true, so a caller can tell whether it was the one that ended the
  // session.
  EXPECT_FALSE(f.session->close());
  EXPECT_EQ(f.session->offer(text(1)), BridgeSession::Offer::closed);
}

CallJob job(const std::shared_ptr<BridgeSession>& session, Limiter& shared, Limiter& own, std::uint64_t id,
            RemoteCallDispatcher dispatcher) {
  // Takes one permit from each limiter, which must have one free because the result is
  // dereferenced unchecked. The permits travel inside the job, and the id is not registered here:
  // a test that needs it in flight calls add_in_flight first.
  return {"pty_list", Json::object(), *shared.try_acquire(), *own.try_acquire(), session,
          std::make_shared<const RemoteCallDispatcher>(std::move(dispatcher)), id};
}

TEST(BridgeCalls, a_call_answers_then_frees_its_id_and_permits) {
  Fixture f;
  Limiter shared(kSharedCalls), own(kSessionCalls);
  ASSERT_TRUE(f.session->add_in_flight(9));
  // Starts as true so that the test also fails if the dispatcher never runs.
  bool id_free_while_running = true;
  run_session_call(job(f.session, shared, own, 9, [&](const auto& session, const std::string& method, const Json&) {
    // Adding an id that is already in flight returns false, which makes this a probe of whether
    // the id is still held during the call.
    id_free_while_running = session->add_in_flight(9);
    return RemoteOutcome{Json{{"method", method}}};
  }));
  EXPECT_FALSE(id_free_while_running);
  const auto frame = f.session->take_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, R"({"id":9,"ok":true,"type":"result","value":{"method":"pty_list"}})");
  // The id can be added again and both limiters are back at their full count, so a finished call
  // leaves nothing behind.
  EXPECT_TRUE(f.session->add_in_flight(9));
  EXPECT_EQ(shared.available(), kSharedCalls);
  EXPECT_EQ(own.available(), kSessionCalls);
}

TEST(BridgeCalls, a_call_of_a_closed_session_is_skipped_yet_frees_its_id_and_permits) {
  Fixture f;
  Limiter shared(kSharedCalls), own(kSessionCalls);
  ASSERT_TRUE(f.session->add_in_flight(4));
  // Closed after the id was registered and before the job runs, as when a phone leaves while its
  // call is waiting.
  f.session->close();
  bool ran = false;
  run_session_call(job(f.session, shared, own, 4, [&](const auto&, const std::string&, const Json&) {
    ran = true;
    return RemoteOutcome{Json()};
  }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(f.session->add_in_flight(4));
  EXPECT_EQ(shared.available(), kSharedCalls);
  EXPECT_EQ(own.available(), kSessionCalls);
}

TEST(BridgeCalls, a_throwing_dispatcher_still_answers) {
  Fixture f;
  Limiter shared(kSharedCalls), own(kSessionCalls);
  // The exception must not escape the job: the phone would wait for an answer that never comes.
  // Its message becomes part of the error text.
  run_session_call(job(f.session, shared, own, 2, [](const auto&, const std::string&, const Json&) -> RemoteOutcome {
    throw std::runtime_error("quebrou");
  }));
  EXPECT_EQ(f.session->take_frame()->payload,
            R"({"error":"command `pty_list` failed: quebrou","id":2,"ok":false,"type":"result"})");
}

TEST(BridgeCalls, the_build_without_remote_methods_answers_each_as_not_available) {
  const auto dispatcher = unavailable_remote_calls();
  // The null session is fine because this dispatcher answers from the method name alone.
  const auto outcome = dispatcher(nullptr, "pty_spawn", Json::object());
  ASSERT_TRUE(std::holds_alternative<RemoteFailure>(outcome));
  EXPECT_EQ(std::get<RemoteFailure>(outcome).text, "command `pty_spawn` is not available in this build");
}

TEST(BridgeEvents, an_event_reaches_every_open_session_with_its_payload_unchanged) {
  BridgeSessions sessions;
  forward_app_event(sessions, "pty://exit", "{}");  // nobody to tell
  std::vector<std::shared_ptr<BridgeSession>> made;
  for (std::uint64_t id = 1; id <= 3; ++id) {
    made.push_back(std::make_shared<BridgeSession>(id, std::nullopt, [] {}));
    sessions.insert(made.back());
  }
  // The closed session stays in the list, so forwarding meets it and must pass over it without
  // keeping the event from the third one.
  made[1]->close();
  // The keys are deliberately not in alphabetical order: parsing and dumping the payload on the
  // way would sort them, and the comparison below would fail.
  const std::string payload = R"({"id":1,"cols":80,"rows":24,"owner":"local","leaseId":2,"revision":5})";
  forward_app_event(sessions, "pty://view", payload);
  for (std::size_t i : {0u, 2u}) {
    const auto frame = made[i]->take_frame();
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->binary);
    EXPECT_EQ(frame->payload, R"({"type":"event","name":"pty://view","payload":)" + payload + "}");
  }
  EXPECT_FALSE(made[1]->take_frame());
}

}  // namespace
}  // namespace quenda::bridge
