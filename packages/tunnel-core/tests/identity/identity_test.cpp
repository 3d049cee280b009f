// Identities with real key files in a temporary folder and real TLS 1.3 handshakes.
#include "identity/identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "identity/handshake.h"
#include "identity/store.h"
#include "identity/tls.h"
#include "logx/timestamp.h"
#include "support.h"

namespace quenda::tunnel::identity {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// RFC 8032, test 1.
const char* const rfc_seed_hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* const rfc_public_hex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The decoded value is taken without a check, so the text must be valid hex.
Bytes hex(const char* text) { return *decode_hex(text); }

// The stamp must parse, as the result is taken without a check.
std::chrono::system_clock::time_point at(const char* stamp) { return *parse_timestamp(stamp); }

// Lists the leftovers of unfinished writes, known by their name prefix. The tests expect none once
// open has returned.
std::vector<std::string> temporary_files(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().native().starts_with(".quenda-")) {
      found.push_back(entry.path().filename());
    }
  }
  return found;
}

// The ids of both roles share one body derived from the key, and only the prefix differs: 24
// characters are "d_" and 22 more, 26 are a prefix of four and the same 22.
TEST(Identity, seed_gives_the_standard_ed25519_key_and_its_ids) {
  auto identity = Identity::from_seed(Role::desktop, hex(rfc_seed_hex), at("2026-01-01T00:00:00Z"));
  EXPECT_EQ(lower_hex(identity->public_key()), rfc_public_hex);
  EXPECT_EQ(identity->id().size(), 24u);
  EXPECT_TRUE(identity->id().starts_with("d_"));
  EXPECT_EQ(derive_id(Role::phone, identity->public_key()).size(), 26u);
  EXPECT_EQ(derive_id(Role::phone, identity->public_key()).substr(4), identity->id().substr(2));
  EXPECT_EQ(identity->fingerprint().size(), 16u);
  EXPECT_EQ(identity->fingerprint().find_first_not_of("0123456789abcdef"), std::string::npos);
  // An Ed25519 public key has 32 bytes, so 31 is one short.
  EXPECT_THROW(derive_id(Role::phone, Bytes(31, 1)), IdentityError);
  EXPECT_THROW(parse_role("tablet"), IdentityError);
  try {
    Identity::from_seed(Role::phone, Bytes(31, 1), std::chrono::system_clock::now());
    ADD_FAILURE();
  } catch (const IdentityError& error) {
    // A seed of the wrong length is reported as a corrupt key, the kind a caller can tell from
    // other identity errors.
    EXPECT_EQ(error.kind(), IdentityError::Kind::corrupt_key);
  }
}

// One key must have exactly one text, or comparing keys as text would treat two spellings as
// different devices. Padding, line breaks, a missing character and a well-encoded key of 33 bytes
// are each refused.
TEST(Identity, public_key_text_is_accepted_only_in_canonical_form) {
  std::string good = encode_public_key(hex(rfc_public_hex));
  // 32 bytes are 256 bits, and 43 characters of six bits hold 258, which leaves two spare bits in
  // the last character that must be zero.
  ASSERT_EQ(good.size(), 43u);
  std::string stray = good;
  // The key ends in the bytes 51 1a, so its last character is "o", value 40 or binary 101000. The
  // next one, "p", is 101001: it sets a spare bit while the 32 bytes stay the same, and a lenient
  // decoder would accept it.
  stray.back() = stray.back() == 'o' ? 'p' : static_cast<char>(stray.back() + 1);
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {good, true},
      {good + "=", false},
      {good.substr(0, 20) + "\n" + good.substr(20), false},
      {stray, false},
      {good.substr(0, 42), false},
      {encode_public_key(Bytes(33, 1)), false},
      {"", false},
  };
  for (const auto& c : cases) {
    if (c.accepted) {
      // Encoding the parsed key again must give back the very same text.
      EXPECT_EQ(encode_public_key(parse_public_key(c.text)), c.text);
    } else {
      EXPECT_THROW(parse_public_key(c.text), IdentityError) << c.text;
    }
  }
}

// A refused key must stay as it was, since writing a new one over it would silently change the
// identity. The 31 and 33 byte cases are well-formed text of the wrong length, and the padded one
// holds the right 32 bytes but ends in "=".
TEST(Identity, key_file_that_is_loose_linked_or_damaged_is_refused_not_replaced) {
  std::string seed_text = base64url(hex(rfc_seed_hex));
  struct Case {
    std::string what;
    // Puts the key file of this case into a fresh folder.
    std::function<void(const fs::path& key)> plant;
    std::string error;  // empty: loads
  } cases[] = {
      {"mode 0600", [&](const fs::path& key) { write_file(key, seed_text + "\n"); }, ""},
      {"blanks around",
       [&](const fs::path& key) { write_file(key, "  \n" + seed_text + "\n\n\t "); }, ""},
      {"mode 0640",
       [&](const fs::path& key) {
         write_file(key, seed_text + "\n");
         // The mode is set explicitly because the umask of 077 would otherwise strip the group
         // bit.
         fs::permissions(key, fs::perms(0640));
       },
       "identity key file must be private (0600): got 0640"},
      {"symbolic link",
       [&](const fs::path& key) {
         write_file(key.parent_path() / "real", seed_text + "\n");
         // The target is a valid private key file, so the link itself is the one reason left to
         // refuse it.
         fs::permissions(key.parent_path() / "real", fs::perms(0600));
         fs::create_symlink(key.parent_path() / "real", key);
       },
       "identity key file is corrupt: not a regular file"},
      {"257 bytes", [&](const fs::path& key) { write_file(key, std::string(257, 'A')); },
       "identity key file is corrupt"},
      {"31 bytes", [&](const fs::path& key) { write_file(key, base64url(Bytes(31, 1))); },
       "identity key file is corrupt"},
      {"33 bytes", [&](const fs::path& key) { write_file(key, base64url(Bytes(33, 1))); },
       "identity key file is corrupt"},
      {"padded", [&](const fs::path& key) { write_file(key, base64(Bytes(32, 1))); },
       "identity key file is corrupt"},
  };
  for (const auto& c : cases) {
    // A folder for each case keeps a record or key of an earlier case from deciding this one.
    TempDir dir;
    fs::path key = dir.path() / "identity.key";
    ::umask(077);
    c.plant(key);
    // Stays empty for a link, which skips the comparison of contents further down.
    std::string before = fs::is_symlink(key) ? "" : read_file(key);
    if (c.error.empty()) {
      // An accepted file must be loaded, not made anew: created is false and the public key is the
      // one that belongs to the planted seed.
      auto opened = open(Role::desktop, dir.path(), "pc");
      EXPECT_FALSE(opened.created) << c.what;
      EXPECT_EQ(lower_hex(opened.identity->public_key()), rfc_public_hex) << c.what;
      continue;
    }
    try {
      open(Role::desktop, dir.path(), "pc");
      ADD_FAILURE() << c.what;
    } catch (const IdentityError& error) {
      EXPECT_EQ(error.what(), c.error) << c.what;
    }
    if (!before.empty()) {
      EXPECT_EQ(read_file(key), before) << c.what;
    }
    // The refusal has to come before the record is written, so that no record describes a key that
    // was not loaded.
    EXPECT_FALSE(fs::exists(dir.path() / "identity.json")) << c.what;
  }
}

// The key decides who the identity is, and the record only describes it. The creation time
// survives as long as the record belongs to the key; otherwise the record is rebuilt with the
// current time.
TEST(Identity, record_follows_the_key_and_keeps_its_creation_time) {
  TempDir dir;
  auto first_time = at("2026-01-02T03:04:05.5Z");
  auto later = at("2026-02-01T00:00:00Z");
  // The last argument replaces the clock, which makes the creation time predictable.
  auto opened = open(Role::desktop, dir.path(), "Meu PC <casa> & cia", [&] { return first_time; });
  EXPECT_TRUE(opened.created);
  fs::path key = dir.path() / "identity.key";
  fs::path record = dir.path() / "identity.json";
  // The 32 bytes of the seed take 43 characters, and a line break makes 44.
  EXPECT_EQ(fs::file_size(key), 44u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(record), 0600u);
  // The comparison is byte for byte, so field order, indentation, the closing line break and the
  // escapes for the angle brackets and the ampersand are all fixed here.
  EXPECT_EQ(read_file(record), "{\n  \"version\": 2,\n  \"role\": \"desktop\",\n  \"id\": \"" +
                                   opened.identity->id() +
                                   "\",\n  \"name\": \"Meu PC \\u003ccasa\\u003e \\u0026 cia\",\n"
                                   "  \"publicKey\": \"" +
                                   opened.identity->public_key_text() +
                                   "\",\n  \"createdAt\": \"2026-01-02T03:04:05.5Z\"\n}\n");
  EXPECT_TRUE(temporary_files(dir.path()).empty());

  // The steps share one folder and run in order: each finds the record that the step before it
  // left. Moving one changes what the next ones start from.
  struct Step {
    std::string what;
    std::function<void()> before;
    std::string name;
    std::string expected_name;
    std::string expected_created;
    // Whether open had to write the record again, judged by its bytes.
    bool rewritten;
  } steps[] = {
      {"same name", [] {}, "Meu PC <casa> & cia", "Meu PC <casa> & cia", "2026-01-02T03:04:05.5Z",
       false},
      {"empty name keeps the stored one", [] {}, "", "Meu PC <casa> & cia",
       "2026-01-02T03:04:05.5Z", false},
      {"new name", [] {}, "Escritório", "Escritório", "2026-01-02T03:04:05.5Z", true},
      {"record missing", [&] { fs::remove(record); }, "Escritório", "Escritório",
       "2026-02-01T00:00:00Z", true},
      {"record of another key",
       [&] {
         // This record is complete and has the right name, but its key is a different one. Its
         // creation time of 2020 must not be taken over.
         auto other = Identity::generate(Role::desktop, later);
         write_file(record, R"({"version":2,"role":"desktop","id":")" + other->id() +
                                R"(","name":"Escritório","publicKey":")" +
                                other->public_key_text() +
                                R"(","createdAt":"2020-01-01T00:00:00Z"})");
       },
       "Escritório", "Escritório", "2026-02-01T00:00:00Z", true},
      {"damaged record", [&] { write_file(record, "{\"version\":2,"); }, "Escritório", "Escritório",
       "2026-02-01T00:00:00Z", true},
  };
  for (const auto& step : steps) {
    step.before();
    // Read after the step has made its change, so that only a write by open counts as a rewrite.
    std::string before = fs::exists(record) ? read_file(record) : "";
    // The clock now shows February, so a time in January proves that the stored one was kept, and
    // a time in February that the record was made anew.
    auto again = open(Role::desktop, dir.path(), step.name, [&] { return later; });
    // The key file was there in each step, so even a missing or damaged record does not count as a
    // new identity.
    EXPECT_FALSE(again.created) << step.what;
    EXPECT_EQ(again.identity->id(), opened.identity->id()) << step.what;
    EXPECT_EQ(again.record.name, step.expected_name) << step.what;
    EXPECT_EQ(again.record.created_at, step.expected_created) << step.what;
    EXPECT_EQ(read_file(record) != before, step.rewritten) << step.what;
    EXPECT_TRUE(temporary_files(dir.path()).empty()) << step.what;
  }
  // A relative folder would depend on the working directory of the process, so it is refused.
  EXPECT_THROW(open(Role::desktop, "relative/dir", "pc"), IdentityError);
}

// The record of the old key is still there when the second open runs. It must neither bring the
// old id back nor stay in place.
TEST(Identity, deleted_key_gives_a_new_identity_and_record) {
  TempDir dir;
  auto first = open(Role::desktop, dir.path(), "pc");
  fs::remove(dir.path() / "identity.key");
  auto second = open(Role::desktop, dir.path(), "pc");
  EXPECT_TRUE(second.created);
  EXPECT_NE(second.identity->id(), first.identity->id());
  EXPECT_NE(read_file(dir.path() / "identity.json").find(second.identity->id()), std::string::npos);
}

// Eight threads find no key at about the same time. Whichever key ends up in the file, each opener
// must return that one, not the one it may have made itself.
TEST(Identity, racing_openers_of_a_fresh_folder_end_with_one_key) {
  TempDir dir;
  // The vector has its full size before the first thread starts, so each thread writes to its own
  // element and no element moves.
  std::vector<std::string> ids(8);
  std::vector<std::thread> openers;
  for (auto& id : ids) {
    openers.emplace_back([&] { id = open(Role::desktop, dir.path(), "pc").identity->id(); });
  }
  for (auto& opener : openers) opener.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids.front());
  // Openers that lost the race must have removed their temporary files too.
  EXPECT_TRUE(temporary_files(dir.path()).empty());
}

// Reads the certificate back through GnuTLS, so the checks cover the encoded bytes and not the
// values that went into them.
TEST(Identity, certificate_names_the_id_and_is_valid_from_an_hour_before) {
  auto now = at("2026-03-01T12:00:00Z");
  auto identity = Identity::generate(Role::desktop, now);
  gnutls::Certificate certificate;
  ASSERT_EQ(gnutls_x509_crt_init(certificate.out()), 0);
  auto der = gnutls::view(identity->certificate().data(), identity->certificate().size());
  ASSERT_EQ(gnutls_x509_crt_import(certificate.get(), &der, GNUTLS_X509_FMT_DER), 0);
  char name[256];
  // GnuTLS reads the buffer's size from this variable and writes the length of the name back into
  // it.
  std::size_t size = sizeof name;
  ASSERT_EQ(gnutls_x509_crt_get_dn_by_oid(certificate.get(), GNUTLS_OID_X520_COMMON_NAME, 0, 0,
                                          name, &size),
            0);
  EXPECT_EQ(std::string(name, size), "quenda " + identity->id());
  // Noon less 3600 seconds is 11:00, which lets a peer whose clock is up to an hour behind accept
  // a new certificate.
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(certificate.get()),
            std::chrono::system_clock::to_time_t(now) - 3600);
  // Ten calendar years, not 3650 days: three leap days fall in between, which makes 3653.
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(certificate.get()),
            std::chrono::system_clock::to_time_t(at("2036-03-01T12:00:00Z")));
  unsigned usage = 0;
  EXPECT_GE(gnutls_x509_crt_get_key_usage(certificate.get(), &usage, nullptr), 0);
  EXPECT_EQ(usage, static_cast<unsigned>(GNUTLS_KEY_DIGITAL_SIGNATURE));
  std::vector<std::string> extensions;
  // The number of extensions is not known beforehand. Asking for an index past the last one
  // returns an error, and that ends the loop.
  for (unsigned i = 0;; ++i) {
    char oid[128];
    std::size_t oid_size = sizeof oid;
    if (gnutls_x509_crt_get_extension_info(certificate.get(), i, oid, &oid_size, nullptr) < 0) {
      break;
    }
    extensions.emplace_back(oid);
  }
  // Key usage, then extended key usage; nothing else.
  EXPECT_EQ(extensions, (std::vector<std::string>{"2.5.29.15", "2.5.29.37"}));
  char purpose[128];
  std::size_t purpose_size = sizeof purpose;
  ASSERT_EQ(
      gnutls_x509_crt_get_key_purpose_oid(certificate.get(), 0, purpose, &purpose_size, nullptr),
      0);
  EXPECT_STREQ(purpose, GNUTLS_KP_TLS_WWW_CLIENT);
  // The call before has replaced the size with the length of its result, so the full size must be
  // restored.
  purpose_size = sizeof purpose;
  ASSERT_EQ(
      gnutls_x509_crt_get_key_purpose_oid(certificate.get(), 1, purpose, &purpose_size, nullptr),
      0);
  EXPECT_STREQ(purpose, GNUTLS_KP_TLS_WWW_SERVER);
}

// A key registry holding one phone.
class OnePhone : public KeyRegistry {
 public:
  explicit OnePhone(std::string key) : key_(std::move(key)) {}
  // An empty string means that the key is not registered; otherwise the answer is the device id
  // derived from the key.
  std::string registered_key(std::string_view key) override {
    return key == key_ ? derive_id(Role::phone, parse_public_key(key)) : "";
  }
  bool revoked_key(std::string_view) override { return false; }

 private:
  std::string key_;
};

// The control flag must follow the protocol that was negotiated, not the kind of server: the last
// case reaches a control server with the ordinary protocol and gets false.
TEST(Tls, phone_completes_tls13_and_the_server_learns_its_key) {
  TempDir dir;
  auto desktop = open(Role::desktop, dir.path(), "pc").identity;
  auto phone = Identity::generate(Role::phone, std::chrono::system_clock::now());
  OnePhone registry(phone->public_key_text());
  struct Case {
    std::shared_ptr<const TlsConfig> server;
    std::vector<std::string> offered;
    bool control;
  } cases[] = {
      {TlsConfig::server(desktop), {"quenda/1"}, false},
      {TlsConfig::control_server(desktop), {"quenda-control/1"}, true},
      {TlsConfig::control_server(desktop), {"quenda/1"}, false},
  };
  for (const auto& c : cases) {
    auto client = TlsConfig::client(phone, c.offered);
    auto server_session = c.server->new_session();
    auto client_session = client->new_session();
    Peer peer;
    // The peer is filled in on the server thread. Reading it below is fine because the helper
    // joins that thread before it returns.
    auto result = testing::handshake(
        server_session.get(), client_session.get(),
        [&](gnutls_session_t session) { peer = server_peer(&registry, session); });
    ASSERT_EQ(result.server, 0) << gnutls_strerror(result.server);
    ASSERT_EQ(result.client, 0) << gnutls_strerror(result.client);
    EXPECT_EQ(gnutls_protocol_get_version(server_session.get()), GNUTLS_TLS1_3);
    EXPECT_EQ(peer.key, phone->public_key_text());
    EXPECT_EQ(peer.public_key, phone->public_key());
    // The id comes from the registry, which derives it from the key the phone proved to hold in
    // the handshake.
    EXPECT_EQ(peer.device_id, derive_id(Role::phone, phone->public_key()));
    EXPECT_TRUE(peer.registered);
    EXPECT_EQ(peer.control, c.control);
    // The phone's own check of the desktop gives the desktop's key.
    EXPECT_EQ(peer_key(client_session.get(), c.offered), desktop->public_key());
  }
  // A server configuration cannot exist without an identity.
  EXPECT_THROW(TlsConfig::server(nullptr), IdentityError);
}

// What counts is one certificate with an Ed25519 key, signed by that same key. Dates do not
// matter, so the expired one is accepted, while a second certificate or a foreign signature is
// refused.
TEST(Tls, client_that_is_not_one_self_signed_ed25519_certificate_is_refused) {
  auto desktop = Identity::generate(Role::desktop, std::chrono::system_clock::now());
  auto year_ahead = std::chrono::system_clock::now() + 24h * 365;
  auto ed25519 = testing::make_certificate(GNUTLS_PK_EDDSA_ED25519, nullptr, year_ahead);
  auto expired = testing::make_certificate(GNUTLS_PK_EDDSA_ED25519, nullptr,
                                           std::chrono::system_clock::now() - 24h);
  // Has an Ed25519 key of its own but the signature of another, so the key type alone cannot be
  // the reason for its refusal.
  auto foreign = testing::make_certificate(GNUTLS_PK_EDDSA_ED25519, &ed25519, year_ahead);
  auto ecdsa = testing::make_certificate(GNUTLS_PK_ECDSA, nullptr, year_ahead);
  auto rsa = testing::make_certificate(GNUTLS_PK_RSA, nullptr, year_ahead);
  const std::string single = "peer certificate is not a single Ed25519 certificate";
  struct Case {
    std::string what;
    std::vector<const testing::TestCertificate*> chain;
    std::vector<std::string> offered;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"self-signed Ed25519", {&ed25519}, {"quenda/1"}, ""},
      {"expired but self-signed Ed25519", {&expired}, {"quenda/1"}, ""},
      {"no application protocol",
       {&ed25519},
       {},
       R"(peer negotiated ALPN "" instead of ["quenda/1"])"},
      {"two certificates", {&foreign, &ed25519}, {"quenda/1"}, single},
      {"signed by another key", {&foreign}, {"quenda/1"}, single},
      {"ECDSA", {&ecdsa}, {"quenda/1"}, single},
      {"RSA", {&rsa}, {"quenda/1"}, single},
  };
  auto config = TlsConfig::server(desktop);
  for (const auto& c : cases) {
    auto credentials = testing::client_credentials(c.chain);
    // The session borrows the credentials, which are declared first and therefore destroyed after
    // it.
    auto client = testing::raw_client(credentials.get(), c.offered);
    auto server = config->new_session();
    std::string refusal;
    // The check runs again on the finished or failed session to get the text of the refusal. It
    // catches PeerError here because an exception leaving the server thread would end the process.
    auto result = testing::handshake(server.get(), client.get(), [&](gnutls_session_t session) {
      try {
        peer_key(session, config->protocols());
      } catch (const PeerError& error) {
        refusal = error.what();
      }
    });
    if (c.refusal.empty()) {
      EXPECT_EQ(result.server, 0) << c.what << ": " << gnutls_strerror(result.server);
    } else {
      // The server's own handshake must fail, not just the later check. The client's result is
      // left out: in TLS 1.3 a client may finish before the server has judged its certificate.
      EXPECT_LT(result.server, 0) << c.what;
    }
    EXPECT_EQ(refusal, c.refusal) << c.what;
  }
}

}  // namespace
}  // namespace quenda::tunnel::identity
