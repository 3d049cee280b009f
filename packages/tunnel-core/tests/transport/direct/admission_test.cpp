// Which phone the direct listener lets in and with what rights, seen from the phone simulator
// over real QUIC on loopback: close codes and reasons, stream kinds and refusals, the
// restricted sessions of a pairing, promotion, revocation and the listener's close.
#include <gtest/gtest.h>

#include "transport/direct/desktop.h"

namespace quenda::tunnel::testing {
namespace {

using phone::Phone;
using phone::PhoneKey;

// Short enough that a test can sit through a header timeout.
direct::EndpointOptions quick_endpoint() {
  direct::EndpointOptions options;
  options.header_timeout = 300ms;
  options.handshake_timeout = 2s;
  return options;
}

// Tests below assert 200ms and 1500ms as lower bounds on when a close arrives, so a change here
// must be carried over to them.
direct::ListenOptions quick_listener() {
  direct::ListenOptions options;
  options.gate_interval = 200ms;
  options.restricted_lifetime = 1500ms;
  return options;
}

// A failed ASSERT leaves only this helper, not the calling test, which goes on with its next step.
void expect_closed(Phone& phone, std::uint64_t code, const std::string& reason) {
  auto closed = phone.wait_closed();
  ASSERT_TRUE(closed) << "still open, expected " << code;
  EXPECT_TRUE(closed->application);
  EXPECT_TRUE(closed->by_peer);
  EXPECT_EQ(closed->code, code);
  EXPECT_EQ(closed->reason, reason);
}

// A refusal may reach the phone as a reset of the desktop's sending side or as a request to stop
// the phone's own, so either one carrying 272 counts.
bool refused_with_272(Phone& phone, std::int64_t stream) {
  auto end = phone.wait_stream_end(stream);
  return end.reset == 272u || end.stop == 272u;
}

// Null stands for a timeout or any failure while accepting. The cast sits outside the try, so a
// session that is no ControlSession throws bad_cast into the test instead of looking like a
// missing stream.
std::shared_ptr<transport::Stream> accept_control(DirectDesktop& desktop,
                                                  transport::Session& session) {
  auto& control = dynamic_cast<transport::ControlSession&>(session);
  try {
    return desktop.run(async::within(10s, control.accept_control()));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Streams of the kinds the desktop admits for a registered phone, and of the ones it refuses.
void registered_session_streams(DirectDesktop& desktop) {
  // The key is paired before the phone connects, so the session is registered from its start and
  // not promoted later.
  auto key = PhoneKey::ed25519();
  desktop.pair(*key);
  auto phone = desktop.connect(key);
  ASSERT_TRUE(phone->handshake_completed());
  auto session = desktop.accept();
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->registered());
  EXPECT_EQ(session->peer_key(), key->key_text);
  EXPECT_EQ(session->transport(), "direct");
  auto phone_address = phone->local_address();
  // The port in the socket address is in network byte order, hence ntohs. Over loopback the
  // desktop must see exactly the port the phone is bound to.
  EXPECT_EQ(session->remote_addr().text(),
            "127.0.0.1:" + std::to_string(ntohs(
                               reinterpret_cast<const sockaddr_in*>(&phone_address)->sin_port)));

  auto first_control = phone->open_stream('C');
  phone->send(first_control, "hello");
  auto control = accept_control(desktop, *session);
  ASSERT_TRUE(control);
  EXPECT_EQ(read_exactly(desktop, *control, 5), "hello");
  write_all(desktop, *control, "world");
  EXPECT_EQ(phone->read(first_control, 5), "world");
  // The first control stream is still held in control here, so this one is refused as a second,
  // not for its kind.
  auto second_control = phone->open_stream('C');
  EXPECT_TRUE(refused_with_272(*phone, second_control));

  // All three streams are opened before any is accepted, which shows that they can be open
  // together.
  std::vector<std::int64_t> data;
  for (int i = 0; i < 3; ++i) {
    data.push_back(phone->open_stream('D'));
    phone->send(data.back(), "data " + std::to_string(i));
  }
  // Accepting must follow the order of opening: the i-th accepted stream has to carry "data i",
  // and its answer has to arrive on data[i]. Both texts are 6 bytes long as long as i is a single
  // digit.
  for (int i = 0; i < 3; ++i) {
    auto stream = desktop.accept_stream(*session);
    ASSERT_TRUE(stream) << i;
    EXPECT_EQ(read_exactly(desktop, *stream, 6), "data " + std::to_string(i));
    write_all(desktop, *stream, "back " + std::to_string(i));
    EXPECT_EQ(phone->read(data[i], 6), "back " + std::to_string(i));
  }
  // 'X' is neither of the two kinds admitted above, so the header byte alone gets the stream
  // refused.
  auto stranger = phone->open_stream('X');
  EXPECT_TRUE(refused_with_272(*phone, stranger));
  EXPECT_FALSE(phone->wait_closed(100ms)) << "a refused stream leaves the session open";
}

TEST(DirectAdmission, registered_phone_gets_one_control_stream_and_data_streams) {
  DirectDesktop desktop(quick_endpoint(), quick_listener());
  registered_session_streams(desktop);
}

TEST(DirectAdmission, silent_stream_is_refused_after_the_header_timeout_and_holds_up_the_next) {
  DirectDesktop desktop(quick_endpoint(), quick_listener());
  auto key = PhoneKey::ed25519();
  desktop.pair(*key);
  auto phone = desktop.connect(key);
  auto session = desktop.accept();
  ASSERT_TRUE(session);
  // Opened first and sent no kind byte, so the stream behind it has to get past its timeout of
  // 300ms.
  auto silent = phone->open_silent_stream();
  auto next = phone->open_stream('D');
  phone->send(next, "after");
  // Waiting for the refusal first puts the accept below after the timeout: the later stream and
  // its bytes must have survived the wait.
  EXPECT_TRUE(refused_with_272(*phone, silent));
  auto stream = desktop.accept_stream(*session);
  ASSERT_TRUE(stream);
  EXPECT_EQ(read_exactly(desktop, *stream, 5), "after");
}

TEST(DirectAdmission, keys_refused_without_a_pairing_get_258_or_261_when_revoked) {
  DirectDesktop desktop(quick_endpoint(), quick_listener());
  // No pairing is open in this test, so a key the registry does not know has no way in.
  auto unknown = desktop.connect(PhoneKey::ed25519());
  expect_closed(*unknown, 258, "pairing is not active");

  auto revoked_key = PhoneKey::ed25519();
  // Pairing and then revoking leaves a key that is known but revoked, which must be told apart
  // from the unknown one by 261 instead of 258.
  desktop.registry->revoke(desktop.pair(*revoked_key));
  auto revoked = desktop.connect(revoked_key);
  expect_closed(*revoked, 261, "device key revoked");
  // Neither refused phone may surface as a session on the desktop side.
  EXPECT_FALSE(desktop.accept(200ms));
}

TEST(DirectAdmission, restricted_sessions_are_four_at_most_with_one_data_stream_each) {
  // No check comes due during the test: the promotion below is Promote's, not a check's.
  direct::ListenOptions unchecked;
  unchecked.gate_interval = 60s;
  DirectDesktop desktop(quick_endpoint(), unchecked);
  desktop.open_pairing();
  std::vector<std::shared_ptr<PhoneKey>> keys;
  std::vector<std::unique_ptr<Phone>> phones;
  std::vector<std::shared_ptr<transport::Session>> sessions;
  // Each phone is accepted before the next one connects, so keys, phones and sessions with the
  // same index belong together. The steps below rely on that for index 0.
  for (int i = 0; i < 4; ++i) {
    keys.push_back(PhoneKey::ed25519());
    phones.push_back(desktop.connect(keys.back()));
    sessions.push_back(desktop.accept());
    ASSERT_TRUE(sessions.back()) << i;
    EXPECT_FALSE(sessions.back()->registered());
  }
  // The four sessions above are still held open and fill the limit, so even a fresh key is turned
  // away while the pairing is active.
  auto fifth = desktop.connect(PhoneKey::ed25519());
  expect_closed(*fifth, 259, "too many pairing sessions");

  auto& first = *phones[0];
  // This stream takes the session's single data slot and stays open, so the next 'D' exceeds the
  // limit, while 'C' is refused because the session is restricted.
  auto pair_stream = first.open_stream('D');
  first.send(pair_stream, "POST");
  auto stream = desktop.accept_stream(*sessions[0]);
  ASSERT_TRUE(stream);
  EXPECT_EQ(read_exactly(desktop, *stream, 4), "POST");
  EXPECT_TRUE(refused_with_272(first, first.open_stream('D')));
  EXPECT_TRUE(refused_with_272(first, first.open_stream('C')));

  // Promoted once its key is registered: registered, uncounted, and room for a new phone.
  desktop.pair(*keys[0]);
  // The result is the number of sessions promoted by this call: one here, and zero below for a key
  // with nothing left to promote or without registration.
  EXPECT_EQ(desktop.listener->promote(keys[0]->key_text), 1);
  EXPECT_TRUE(sessions[0]->registered());
  EXPECT_FALSE(std::dynamic_pointer_cast<direct::DirectSession>(sessions[0])
                   ->restricted_check_pending());
  {
    // The counter is read under the admission mutex, and the block releases it before the listener
    // is used again. Four restricted sessions less the promoted one leave 3.
    std::lock_guard lock(desktop.endpoint->admission().mutex);
    EXPECT_EQ(desktop.endpoint->admission().restricted, 3);
  }
  EXPECT_EQ(desktop.listener->promote(keys[0]->key_text), 0) << "already registered";
  EXPECT_EQ(desktop.listener->promote(keys[1]->key_text), 0) << "not registered";
  // This phone takes the place that the promotion freed; with the count still at 4 it would be
  // closed with 259 like the fifth.
  auto newcomer = desktop.connect(PhoneKey::ed25519());
  EXPECT_TRUE(desktop.accept());
  // The promoted session may now open the control stream.
  auto control = first.open_stream('C');
  first.send(control, "c");
  EXPECT_TRUE(accept_control(desktop, *sessions[0]));
}

TEST(DirectAdmission, restricted_session_ends_with_the_pairing_or_its_lifetime_unless_promoted) {
  DirectDesktop desktop(quick_endpoint(), quick_listener());
  auto pair_id = desktop.open_pairing();
  auto waiting = desktop.connect(PhoneKey::ed25519());
  ASSERT_TRUE(desktop.accept());
  // Taken before the cancel, so the measured time cannot come out shorter than the real wait.
  auto cancelled = std::chrono::steady_clock::now();
  desktop.sessions->cancel(pair_id);
  expect_closed(*waiting, 258, "pairing is not active");
  // Two checks in a row must find no pairing: never sooner than one interval.
  EXPECT_GE(std::chrono::steady_clock::now() - cancelled, 200ms);

  // The first pairing is cancelled, so a new one is needed. It stays open, which leaves the
  // lifetime as the only reason for the close with 260.
  desktop.open_pairing();
  auto started = std::chrono::steady_clock::now();
  auto lingering = desktop.connect(PhoneKey::ed25519());
  ASSERT_TRUE(desktop.accept());
  expect_closed(*lingering, 260, "pairing session expired");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);

  auto key = PhoneKey::ed25519();
  auto pairing = desktop.connect(key);
  auto session = desktop.accept();
  ASSERT_TRUE(session);
  // The key is registered while its session is already running and promote is not called, so only
  // a periodic check can raise the session.
  desktop.pair(*key);
  EXPECT_TRUE(eventually([&] { return session->registered(); })) << "promoted at a check";
  // The 2s wait starts after the promotion and is longer than the 1500ms lifetime, so a lifetime
  // still running would end the session within it.
  EXPECT_FALSE(pairing->wait_closed(2s)) << "a promoted session outlives the lifetime";
}

TEST(DirectAdmission, close_key_closes_every_session_of_the_key_and_they_report_revocation) {
  DirectDesktop desktop(quick_endpoint(), quick_listener());
  auto key = PhoneKey::ed25519();
  auto device = desktop.pair(*key);
  // Two connections with one key give two separate sessions, and close_key has to find both. The
  // stream opened on first is expected on one, so the sessions must be accepted in the order of
  // connecting.
  auto first = desktop.connect(key);
  auto second = desktop.connect(key);
  auto one = desktop.accept();
  auto two = desktop.accept();
  ASSERT_TRUE(one && two);
  auto data = first->open_stream('D');
  first->send(data, "x");
  auto stream = desktop.accept_stream(*one);
  ASSERT_TRUE(stream);
  EXPECT_EQ(read_exactly(desktop, *stream, 1), "x");

  desktop.registry->revoke(device);
  // Revoking comes first, and the call then returns how many sessions it closed.
  EXPECT_EQ(desktop.listener->close_key(key->key_text), 2);
  expect_closed(*first, 261, "device key revoked");
  expect_closed(*second, 261, "device key revoked");
  auto revoked = make_error_code(transport::Errc::key_revoked);
  // The phones seeing the close does not prove that the desktop's sessions have finished, so this
  // waits before reading their error.
  ASSERT_TRUE(eventually([&] { return one->done() && two->done(); }));
  auto error = one->err();
  ASSERT_TRUE(error);
  // One error answers to two codes: the transport's own key_revoked and the QUIC application error
  // beneath it.
  EXPECT_TRUE(error->is(revoked));
  EXPECT_TRUE(error->is(direct::application_error(261))) << "the QUIC close stays visible";
  EXPECT_EQ(std::string(error->what()),
            "session closed: device key revoked: QUIC application error 261 (local): "
            "device key revoked");
  try {
    // Accepting on an ended session must fail with the reason for its end, not wait for a stream
    // that cannot come.
    desktop.run(one->accept_stream());
    ADD_FAILURE() << "a stream after revocation";
  } catch (const transport::Error& failure) {
    EXPECT_TRUE(failure.is(revoked));
  }
  // A stream handed out before the revocation reports the same reason as its session.
  EXPECT_EQ(read_failure(desktop, *stream), revoked);
  EXPECT_EQ(desktop.listener->close_key(key->key_text), 0) << "untracked once closed";
}

TEST(DirectAdmission, certificates_other_than_one_ed25519_key_are_refused_in_the_handshake) {
  DirectDesktop desktop(quick_endpoint(), quick_listener());
  // With a pairing open an unknown key would be admitted, so each refusal below must come from the
  // handshake and not from admission.
  desktop.open_pairing();
  struct Case {
    const char* name;
    std::shared_ptr<PhoneKey> key;
    std::vector<std::string> protocols;
  } cases[] = {
      {"no certificate", nullptr, {"quenda/1"}},
      {"ecdsa", PhoneKey::ecdsa(), {"quenda/1"}},
      {"other protocol", PhoneKey::ed25519(), {"h3"}},
  };
  // Each case departs from a good phone in one point only: no key, the wrong key type, or a good
  // key with another protocol.
  for (const auto& c : cases) {
    auto options = desktop.phone_options(c.key);
    options.protocols = c.protocols;
    auto phone = Phone::connect(phone::loopback(desktop.port), options);
    auto closed = phone->wait_closed();
    ASSERT_TRUE(closed) << c.name;
    // The close comes from the transport and not from the application, so none of the listener's
    // own codes applies. QUIC reports a TLS alert as 0x100 plus the alert number: alert 120
    // becomes 0x178.
    EXPECT_FALSE(closed->application) << c.name;
    EXPECT_GE(closed->code, 0x100u) << c.name << ": a TLS alert";
    EXPECT_LT(closed->code, 0x200u) << c.name << ": a TLS alert";
  }
  EXPECT_FALSE(desktop.accept(200ms));
}

TEST(DirectAdmission, listener_close_closes_its_sessions_with_262_and_a_new_listener_serves) {
  DirectDesktop desktop(quick_endpoint(), quick_listener());
  auto key = PhoneKey::ed25519();
  desktop.pair(*key);
  auto phone = desktop.connect(key);
  ASSERT_TRUE(desktop.accept());
  // Listening twice is a misuse by the caller and throws logic_error, while listening on a closed
  // endpoint, further down, throws a transport error. The failed attempt must leave the first
  // listener working.
  try {
    desktop.endpoint->listen(desktop.registry, nullptr);
    ADD_FAILURE() << "a second listener";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "endpoint already has a listener");
  }
  desktop.run(desktop.listener->close());
  expect_closed(*phone, 262, "listener closed");
  try {
    desktop.run(desktop.listener->accept());
    ADD_FAILURE() << "accepted after close";
  } catch (const transport::Error& error) {
    EXPECT_TRUE(error.is(make_error_code(transport::Errc::closed)));
  }
  desktop.run(desktop.listener->close());  // a second close does nothing

  // Closing a listener leaves its endpoint usable. The registry is handed over again, so the key
  // paired earlier is admitted without a new pairing.
  desktop.listener = desktop.endpoint->listen(desktop.registry, nullptr);
  auto again = desktop.connect(key);
  EXPECT_TRUE(desktop.accept());

  // Closing the endpoint with a listener still active must give the phone the same code and reason
  // as closing the listener itself.
  desktop.run(desktop.endpoint->close());
  expect_closed(*again, 262, "listener closed");
  try {
    desktop.endpoint->listen(desktop.registry, nullptr);
    ADD_FAILURE() << "listened on a closed endpoint";
  } catch (const transport::Error& error) {
    EXPECT_TRUE(error.is(make_error_code(transport::Errc::closed)));
  }
}

// A session whose phone is gone before its stream loop first runs, and which nobody holds any
// more, is freed before that loop starts: the loop must hold the session, not a bare pointer to
// it (under the address sanitizer a use after free ends the program here).
TEST(DirectAdmission, a_session_dropped_as_soon_as_its_phone_left_is_never_used_after_its_end) {
  DirectDesktop desktop(quick_endpoint(), quick_listener());
  auto key = PhoneKey::ed25519();
  desktop.pair(*key);
  // Whether the phone's close overtakes the session's start depends on timing, so the race is run
  // ten times.
  for (int round = 0; round < 10; ++round) {
    auto phone = desktop.connect(key);
    ASSERT_TRUE(phone->handshake_completed()) << round;
    phone->close();
    // A phone gone before its connection reached the listener leaves no session at all.
    auto session = desktop.accept(1s);
    // Both outcomes are valid. When there is a session, the test's hold on it ends with the round,
    // right after it is done.
    if (!session) continue;
    desktop.run(session->wait_done());
    EXPECT_TRUE(session->err()) << round;
  }
  auto last = desktop.connect(key);
  EXPECT_TRUE(desktop.accept()) << "the listener still serves";
}

TEST(DirectAdmission, default_timings_admit_and_refuse_alike) {
  DirectDesktop desktop;
  registered_session_streams(desktop);
  // The key paired inside the helper does not help another one: no pairing is open, so this phone
  // is refused.
  auto unknown = desktop.connect(PhoneKey::ed25519());
  expect_closed(*unknown, 258, "pairing is not active");

  // The default header timeout, 5 s, is cheap enough to wait for once.
  auto key = PhoneKey::ed25519();
  desktop.pair(*key);
  auto phone = desktop.connect(key);
  ASSERT_TRUE(desktop.accept());
  // Started before the stream is opened, so the time measured includes the whole header timeout.
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(refused_with_272(*phone, phone->open_silent_stream()));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace quenda::tunnel::testing
