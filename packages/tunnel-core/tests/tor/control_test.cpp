// The control connection against a control port of the tests' own, which answers like Tor or,
// on purpose, unlike it: authentication with a real AUTHCHALLENGE computed from a test cookie,
// replies and events interleaved, unasked replies, deadlines and the end of the connection.
#include "tor/control.h"

#include <gtest/gtest.h>
#include <nettle/hmac.h>

#include <boost/asio/use_awaitable.hpp>

#include "async/pool.h"
#include "async/within.h"
#include "identity/encoding.h"
#include "support.h"
#include "tor/scripted_tor.h"

namespace quenda::tunnel::tor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Peer;
using testing::ScriptedTor;
using tunnel::testing::eventually;
using tunnel::testing::TempDir;
using tunnel::testing::write_file;

// Runs the client's coroutines on a pool while the test thread waits for each result. The pool
// belongs to the fixture, so it outlives the connections and scripted peers that are local to a
// test.
class ControlTest : public ::testing::Test {
 protected:
  // Blocks until the task ends and passes on its result or its exception; failure_of depends on
  // the latter.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return async::run_and_wait(pool_.executor(), std::move(task));
  }

  // Success has a text of its own, so tables can expect it like any message, and a call that
  // wrongly succeeds shows up in the comparison. The task's value is dropped.
  template <typename T>
  std::string failure_of(asio::awaitable<T> task) {
    try {
      run(std::move(task));
      return "no failure";
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  std::shared_ptr<ControlConnection> dial(const ScriptedTor& tor) {
    return run(ControlConnection::dial(pool_.executor(), tor.endpoint()));
  }

  async::Pool pool_{3};
};

// Replies to each command line with the reply `answer` gives it, until the client closes.
std::function<void(Peer&)> answering(std::function<std::string(const std::string&)> answer) {
  // The closure owns `answer`, which therefore outlives this call. What a test's lambda captures
  // by reference, such as a call counter, has to be declared before its ScriptedTor.
  return [answer = std::move(answer)](Peer& peer) {
    while (auto line = peer.line()) peer.send(answer(*line));
  };
}

TEST_F(ControlTest, replies_and_events_interleave_without_mixing) {
  ScriptedTor tor(answering([](const std::string& line) -> std::string {
    if (line == "GETINFO config-text") {
      // One event comes before the reply and a two-line one right after it, all in a single send,
      // so the client must sort lines by status code and not by arrival.
      return "650 STATUS_CLIENT NOTICE CIRCUIT_ESTABLISHED\r\n"
             "250+config-text=\r\nSocksPort 0\r\n..hidden\r\n.\r\n250 OK\r\n"
             "650-HS_DESC UPLOADED x\r\n650 OK\r\n";
    }
    return "250-version=0.4.9.1\r\n250 OK\r\n";
  }));
  auto control = dial(tor);
  Reply data = run(control->command("GETINFO config-text"));
  EXPECT_EQ(data.status, 250);
  // The lone dot ends the data block and is not part of it. A data line that starts with a dot is
  // sent with one more, so "..hidden" arrives as ".hidden"; the lines are joined with "\n" after
  // their key.
  EXPECT_EQ(data.lines, (std::vector<std::string>{"config-text=SocksPort 0\n.hidden", "OK"}));
  auto values = run(control->get_info({"version", "other"}));
  // A key that the reply does not contain is left out of the map and is no error.
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"version", "0.4.9.1"}}));
  EXPECT_EQ(run(control->next_event()), "STATUS_CLIENT NOTICE CIRCUIT_ESTABLISHED");
  // The lines of an event are joined as well, including the closing "OK", with the 650 codes taken
  // off.
  EXPECT_EQ(run(control->next_event()), "HS_DESC UPLOADED x\nOK");
  control->close();
  EXPECT_EQ(failure_of(control->command("GETINFO version")), "tor control connection closed");
  EXPECT_EQ(failure_of(control->next_event()), "tor control connection closed");
}

TEST_F(ControlTest, the_newest_events_are_kept_and_outlive_the_connection) {
  ScriptedTor tor([](Peer& peer) {
    peer.line();
    std::string burst;
    // One more than the queue holds: of 1025 events the first is dropped, and the 1024 from N=2 on
    // remain. The reply follows them in the stream, so they have been read by the time the command
    // returns.
    for (int i = 1; i <= 1025; ++i) burst += "650 STATUS_CLIENT NOTICE N=" + std::to_string(i) + "\r\n";
    peer.send(burst + "250 OK\r\n");
    peer.close();
  });
  auto control = dial(tor);
  run(control->command("SETEVENTS STATUS_CLIENT"));
  // Reading starts only after the end of the connection is known, which shows that queued events
  // are still handed out. The closing error comes once the queue is empty.
  ASSERT_TRUE(eventually([&] { return control->closed(); }));
  for (int i = 2; i <= 1025; ++i) {
    ASSERT_EQ(run(control->next_event()), "STATUS_CLIENT NOTICE N=" + std::to_string(i));
  }
  EXPECT_EQ(failure_of(control->next_event()), "tor control connection closed");
}

TEST_F(ControlTest, a_failed_reply_carries_its_status_and_text) {
  ScriptedTor tor(answering([](const std::string&) {
    return std::string("552-Unrecognized key \"x\"\r\n552 second\r\n");
  }));
  auto control = dial(tor);
  try {
    run(control->command("GETINFO x"));
    FAIL() << "no failure";
  } catch (const ControlError& error) {
    EXPECT_EQ(error.status(), 552);
    // The texts of all reply lines are joined with a space, and the code appears once.
    EXPECT_STREQ(error.what(), "tor control replied 552 Unrecognized key \"x\" second");
  }
  // The connection stays usable after a refused command.
  EXPECT_EQ(failure_of(control->command("GETINFO y")),
            "tor control replied 552 Unrecognized key \"x\" second");
  control->close();
}

TEST_F(ControlTest, a_reply_nobody_asked_for_ends_the_connection) {
  ScriptedTor tor([](Peer& peer) {
    peer.send("250 OK\r\n");
    // The script keeps its side open, so only the client can have ended the connection.
    while (peer.line()) {
    }
  });
  auto control = dial(tor);
  ASSERT_TRUE(eventually([&] { return control->closed(); }));
  // With no command waiting, the reply could only be matched to a later one and shift every answer
  // after it. The cause is kept and repeated to later callers.
  EXPECT_EQ(failure_of(control->command("GETINFO version")),
            "tor control connection closed: tor control sent a reply nobody asked for");
}

TEST_F(ControlTest, a_malformed_line_ends_the_connection_with_its_cause) {
  // Two digits cannot hold a status code and its separator, so the stream can no longer be
  // trusted. The waiting command fails with this cause instead of hanging.
  ScriptedTor tor(answering([](const std::string&) { return std::string("25\r\n"); }));
  auto control = dial(tor);
  EXPECT_EQ(failure_of(control->command("GETINFO version")),
            "tor control connection closed: truncated tor control line \"25\"");
}

TEST_F(ControlTest, a_deadline_closes_the_connection) {
  ScriptedTor tor([](Peer& peer) {
    while (peer.line()) {
    }
  });
  auto control = dial(tor);
  try {
    // The peer reads but never answers. The whole connection ends with the deadline, since replies
    // carry no number and a late one would be taken for the answer to the next command.
    run(async::within(50ms, control->command("GETINFO version")));
    FAIL() << "no failure";
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(control->closed());
  EXPECT_EQ(failure_of(control->command("GETINFO version")), "tor control connection closed");
  // The second command failed without reaching the peer.
  EXPECT_EQ(tor.finish(), std::vector<std::string>{"GETINFO version"});
}

TEST_F(ControlTest, a_line_break_in_a_command_is_never_sent) {
  ScriptedTor tor(answering([](const std::string&) { return std::string("250 OK\r\n"); }));
  auto control = dial(tor);
  // Either character alone is refused as well as the pair. Sent as it is, the first text would
  // reach Tor as two commands, the second of them a shutdown.
  for (std::string command : {"GETINFO a\r\nSIGNAL HALT", "GETINFO a\nSIGNAL HALT", "SIGNAL\r"}) {
    EXPECT_EQ(failure_of(control->command(command)), "tor control command contains a line break");
  }
  // The refusal happens before anything is written, so the connection stays usable and the peer
  // sees this command only.
  run(control->command("GETINFO version"));
  control->close();
  EXPECT_EQ(tor.finish(), std::vector<std::string>{"GETINFO version"});
}

TEST_F(ControlTest, dialling_takes_only_loopback_literals) {
  // A host name is refused even if it would resolve to loopback; the address has to be written as
  // a literal.
  EXPECT_EQ(failure_of(ControlConnection::dial(pool_.executor(), "localhost:9051")),
            "endpoint \"localhost:9051\" must be a loopback address");
  // A loopback port nobody listens on.
  std::string closed_port;
  {
    // The listener goes away at the end of this block and leaves a port number that was just free,
    // so the dial is refused.
    ScriptedTor tor([](Peer&) {});
    closed_port = tor.endpoint();
  }
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_TRUE(failure_of(ControlConnection::dial(pool_.executor(), closed_port))
                  .starts_with("dial tor control port: "));
}

// SAFECOOKIE as Tor does it, from a cookie the test holds; `mangle` spoils the challenge reply.
struct Challenge {
  // Held as hex text and not as bytes, so that a test can also produce odd lengths and digits that
  // are not hex.
  std::string hash_hex;
  std::string nonce_hex;
};
// In this scheme the fixed text is the HMAC key and the message carries the secret cookie, which
// is why the key is a string and the message is bytes.
std::array<std::uint8_t, 32> hmac(std::string_view key, const identity::Bytes& message) {
  hmac_sha256_ctx context;
  hmac_sha256_set_key(&context, key.size(), reinterpret_cast<const std::uint8_t*>(key.data()));
  hmac_sha256_update(&context, message.size(), message.data());
  std::array<std::uint8_t, 32> digest{};
  hmac_sha256_digest(&context, digest.size(), digest.data());
  return digest;
}

std::function<void(Peer&)> safe_cookie_tor(identity::Bytes cookie, std::string methods,
                                           std::function<void(Challenge&)> mangle) {
  // Captures by copy, because the script runs after this function has returned.
  return [=](Peer& peer) {
    while (auto line = peer.line()) {
      if (*line == "PROTOCOLINFO 1") {
        peer.send("250-PROTOCOLINFO 1\r\n250-AUTH METHODS=" + methods +
                  " COOKIEFILE=\"/nowhere/cookie\"\r\n250-VERSION Tor=\"0.4.9.1\"\r\n250 OK\r\n");
      } else if (line->starts_with("AUTHCHALLENGE SAFECOOKIE ")) {
        // 25 is the length of "AUTHCHALLENGE SAFECOOKIE ", so the rest is the client's nonce. An
        // unreadable nonce becomes empty and the exchange goes on.
        auto client_nonce = identity::decode_hex(line->substr(25)).value_or(identity::Bytes{});
        identity::Bytes server_nonce(32, 0x5a);
        // Cookie, client nonce, server nonce, in this order. Both directions hash the same
        // message; only the key text differs, so one side's hash cannot serve as the other's.
        identity::Bytes message = cookie;
        message.insert(message.end(), client_nonce.begin(), client_nonce.end());
        message.insert(message.end(), server_nonce.begin(), server_nonce.end());
        Challenge challenge{
            identity::lower_hex(
                hmac("Tor safe cookie authentication server-to-controller hash", message)),
            identity::lower_hex(server_nonce)};
        // Spoils only what is sent: the answer expected below is computed from the true message.
        if (mangle) mangle(challenge);
        peer.send("250 AUTHCHALLENGE SERVERHASH=" + challenge.hash_hex +
                  " SERVERNONCE=" + challenge.nonce_hex + "\r\n");
        auto expected = "AUTHENTICATE " +
                        identity::lower_hex(hmac(
                            "Tor safe cookie authentication controller-to-server hash", message));
        // The answer is read here and not by the outer loop, since its right value depends on this
        // challenge. A client that rejects the challenge hangs up instead, which ends the script.
        auto answer = peer.line();
        if (!answer) return;
        peer.send(*answer == expected ? "250 OK\r\n"
                                      : "515 Authentication failed: Safe cookie response did not "
                                        "match expected value.\r\n");
      } else if (*line == "AUTHENTICATE") {
        // The bare command, without a proof, is what a client sends when the port asks for no
        // authentication.
        peer.send("250 OK\r\n");
      } else {
        peer.send("510 Unrecognized command\r\n");
      }
    }
  };
}

TEST_F(ControlTest, safe_cookie_proves_both_sides_before_a_secret_is_sent) {
  TempDir dir;
  identity::Bytes cookie(32);
  // Bytes run from 200 down to 169, all different and above the ASCII range, so reordering or text
  // handling of the cookie would change the hash.
  for (std::size_t i = 0; i < cookie.size(); ++i) cookie[i] = static_cast<std::uint8_t>(200 - i);
  auto cookie_path = dir.path() / "control_auth_cookie";
  write_file(cookie_path, std::string(cookie.begin(), cookie.end()));

  // The wrong hash stays well-formed and so reaches the comparison, which has its own message. The
  // other spoiled replies fail on their form: 62 digits are 31 bytes, and "00" added to the hash
  // makes 33.
  struct Case {
    std::string name;
    std::function<void(Challenge&)> mangle;
    std::string failure;  // empty: authenticated
    bool authenticate_sent;
  };
  const std::string invalid = "tor control sent an invalid AUTHCHALLENGE reply";
  const Case cases[] = {
      {"genuine", nullptr, "", true},
      {"wrong server hash",
       [](Challenge& c) { c.hash_hex[0] = c.hash_hex[0] == '0' ? '1' : '0'; },
       "tor control port does not know the authentication cookie", false},
      {"31-byte nonce", [](Challenge& c) { c.nonce_hex.resize(62); }, invalid, false},
      {"33-byte hash", [](Challenge& c) { c.hash_hex += "00"; }, invalid, false},
      {"hash not hex", [](Challenge& c) { c.hash_hex[5] = 'g'; }, invalid, false},
  };
  for (const auto& c : cases) {
    ScriptedTor tor(safe_cookie_tor(cookie, "COOKIE,SAFECOOKIE", c.mangle));
    auto control = dial(tor);
    std::string failure = failure_of(control->authenticate(cookie_path));
    EXPECT_EQ(failure, c.failure.empty() ? "no failure" : c.failure) << c.name;
    // The script reads until the client hangs up, so the connection is closed before the received
    // lines are collected.
    control->close();
    auto lines = tor.finish();
    ASSERT_GE(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[0], "PROTOCOLINFO 1");
    EXPECT_TRUE(lines[1].starts_with("AUTHCHALLENGE SAFECOOKIE ")) << c.name;
    // 64 hex digits: the client's nonce is 32 bytes long.
    EXPECT_EQ(lines[1].size(), 25u + 64u);
    // The size is tested first so that lines[2] is read only when it exists. After a bad challenge
    // no AUTHENTICATE may go out, as it would hand a proof to a port that has not shown it knows
    // the cookie.
    EXPECT_EQ(lines.size() == 3 && lines[2].starts_with("AUTHENTICATE "), c.authenticate_sent)
        << c.name;
    EXPECT_EQ(lines.size(), c.authenticate_sent ? 3u : 2u) << c.name;
  }
}

TEST_F(ControlTest, authentication_follows_what_the_port_offers) {
  TempDir dir;
  auto good = dir.path() / "cookie";
  write_file(good, std::string(32, 'c'));
  auto short_cookie = dir.path() / "short";
  write_file(short_cookie, std::string(31, 'c'));
  auto long_cookie = dir.path() / "long";
  write_file(long_cookie, std::string(33, 'c'));
  identity::Bytes cookie(32, 'c');

  // A port that asks for nothing is accepted only when the caller names no cookie; with a cookie
  // path, NULL is refused and not used as a fallback. Method names are case-sensitive, so
  // "safecookie" does not count. The cookie is read and must be exactly 32 bytes before a
  // challenge is sent.
  struct Case {
    std::string methods;
    std::filesystem::path cookie_path;
    std::string failure;
    std::vector<std::string> sent_after_protocolinfo;
  };
  const std::string none = "tor control port offers no supported authentication";
  const Case cases[] = {
      {"NULL", "", "no failure", {"AUTHENTICATE"}},
      {"NULL", good, none, {}},
      {"HASHEDPASSWORD", "", none, {}},
      {"safecookie,NULL", good, none, {}},
      {"SAFECOOKIE", short_cookie, "tor control cookie has the wrong length", {}},
      {"SAFECOOKIE", long_cookie, "tor control cookie has the wrong length", {}},
      {"SAFECOOKIE", dir.path() / "missing", "read tor control cookie: No such file or directory", {}},
      // Without a path of its own the client reads the file Tor announces, which is not there.
      {"SAFECOOKIE", "", "read tor control cookie: No such file or directory", {}},
  };
  for (const auto& c : cases) {
    ScriptedTor tor(safe_cookie_tor(cookie, c.methods, nullptr));
    auto control = dial(tor);
    EXPECT_EQ(failure_of(control->authenticate(c.cookie_path)), c.failure) << c.methods;
    control->close();
    auto lines = tor.finish();
    // Needed before begin() + 1 below, which skips PROTOCOLINFO and would be invalid on an empty
    // list.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.sent_after_protocolinfo)
        << c.methods << " " << c.cookie_path;
  }
}

TEST_F(ControlTest, safe_cookie_without_any_cookie_file_is_refused) {
  // The method is offered but no COOKIEFILE comes with it, and the caller gives no path either, so
  // there is nothing to read.
  ScriptedTor tor(answering([](const std::string&) {
    return std::string("250-PROTOCOLINFO 1\r\n250-AUTH METHODS=SAFECOOKIE\r\n250 OK\r\n");
  }));
  auto control = dial(tor);
  EXPECT_EQ(failure_of(control->authenticate({})), "tor control port did not announce a cookie file");
  control->close();
}

identity::OnionKey test_key() {
  std::array<std::uint8_t, 32> seed{};
  // A fixed seed gives the same key and service ID in each run.
  seed.fill(42);
  return identity::OnionKey::from_seed(seed);
}

TEST_F(ControlTest, add_onion_returns_the_service_id_and_keeps_the_key_out_of_errors) {
  auto key = test_key();
  // The script compares the whole line, so this also pins the order of flags and port as well as
  // the form in which the key is sent.
  std::string expected = "ADD_ONION ED25519-V3:" + key.tor_blob() +
                         " Flags=NonAnonymous Port=443,127.0.0.1:4711";
  int calls = 0;
  ScriptedTor tor(answering([&](const std::string& line) -> std::string {
    if (line != expected) return "510 unexpected\r\n";
    // The four calls below take these replies in turn: success, success without an ID, a plain
    // refusal, and a refusal that quotes the command with its key.
    switch (++calls) {
      case 1: return "250-ServiceID=" + key.service_id() + "\r\n250 OK\r\n";
      case 2: return "250 OK\r\n";
      case 3: return "512 Bad arguments\r\n";
      // A Tor that quoted the command back would not carry the key into the error.
      default: return "512 Bad arguments: " + line + "\r\n";
    }
  }));
  auto control = dial(tor);
  // The request only points to the key, which therefore has to outlive it.
  OnionRequest request{&key, 443, "127.0.0.1:4711", true, {}};
  EXPECT_EQ(run(control->add_onion(request)), key.service_id());
  EXPECT_EQ(failure_of(control->add_onion(request)), "ADD_ONION reply has no ServiceID");
  std::string refused = failure_of(control->add_onion(request));
  EXPECT_EQ(refused, "ADD_ONION: tor control replied 512 Bad arguments");
  // Only the key is replaced in the quoted command; the rest stays readable for whoever looks for
  // the cause.
  EXPECT_EQ(failure_of(control->add_onion(request)),
            "ADD_ONION: tor control replied 512 Bad arguments: ADD_ONION ED25519-V3:[onion key] "
            "Flags=NonAnonymous Port=443,127.0.0.1:4711");
  // The comma would put a second address into the Port argument. The count of four lines at the
  // end shows that this request was never sent.
  request.target = "127.0.0.1:4711,127.0.0.1:22";
  EXPECT_EQ(failure_of(control->add_onion(request)), "onion target must be host:port");
  control->close();
  EXPECT_EQ(tor.finish().size(), 4u);
}

TEST_F(ControlTest, bootstrap_reads_the_current_phase) {
  int calls = 0;
  ScriptedTor tor(answering([&](const std::string& line) -> std::string {
    if (line != "GETINFO status/bootstrap-phase") return "510 unexpected\r\n";
    if (++calls == 1) {
      return "250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=0 TAG=starting "
             "SUMMARY=\"Starting\"\r\n250 OK\r\n";
    }
    return "250-status/bootstrap-phase=NOTICE WHATEVER\r\n250 OK\r\n";
  }));
  auto control = dial(tor);
  // A progress of 0 is a proper value and not a missing one. The quotes around the summary are
  // removed, and the last field stays empty because the line has nothing for it.
  EXPECT_EQ(run(control->bootstrap()), (Bootstrap{0, "starting", "Starting", ""}));
  // A phase line without progress is an error and is not passed off as 0 percent.
  EXPECT_EQ(failure_of(control->bootstrap()), "tor sent an unreadable bootstrap phase");
  control->close();
}

}  // namespace
}  // namespace quenda::tunnel::tor
