// Removing the legacy API key against a real Secret Service: gnome-keyring-daemon on the test's
// private session bus, with a fresh keyring unlocked for it.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <fstream>
#include <memory>
#include <string>

#include "lib/process.h"
#include "tunnel/legacy_key.h"
#include "tunnel_fixture.h"

namespace quenda::tunnel {
namespace {

using namespace testing;

// DONT_MATCH_NAME makes lookups compare only the service and account attributes, so an entry is
// found whatever schema name it was stored under. The null attribute name ends the list.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// One keyring daemon for the whole program, in a home of its own.
class Keyring : public ::testing::Environment {
 public:
  // The order matters: the home and its variables come first because the daemon inherits them when
  // it starts, then the password goes down the pipe, and only then is the service waited for,
  // first by its name on the bus and then by a write that works.
  void SetUp() override {
    home_ = std::make_unique<TunnelFolder>();
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_->path() / "data").c_str(), 1);
    ProcessSpec spec;
    spec.command.program = "gnome-keyring-daemon";
    spec.command.args = {"--foreground", "--unlock", "--components=secrets"};
    // A pipe, because --unlock makes the daemon read the password from its standard input.
    spec.input = ChildStream::Pipe;
    auto started = Process::start(std::move(spec));
    ASSERT_TRUE(std::holds_alternative<Process>(started)) << std::get<std::string>(started);
    daemon_ = std::make_unique<Process>(std::move(std::get<Process>(started)));
    // The keyring's password, then end of input.
    ASSERT_EQ(::write(daemon_->input().get(), "test", 4), 4);
    // Putting an empty descriptor in place of the write end gives the daemon its end of input;
    // while the pipe stayed open it could go on waiting for more of the password.
    daemon_->input() = Fd();
    // Nothing may ask for the Secret Service before this daemon holds its name: the bus would
    // start one of its own, in the real home, with a locked keyring that waits for a prompt.
    ASSERT_TRUE(eventually(service_has_owner)) << "the keyring daemon did not take the Secret Service's name";
    // Owning the name does not yet mean the keyring takes entries, so a real store is repeated
    // until one works. It leaves an entry under the same service and account that the tests use.
    ASSERT_TRUE(eventually([] { return store("probe"); })) << "the keyring daemon did not come up";
  }
  // The daemon goes before the folder that holds its keyring files.
  void TearDown() override {
    daemon_.reset();
    home_.reset();
  }

  // Whether org.freedesktop.secrets has an owner; asking this starts no service.
  static bool service_has_owner() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr);
    // Released before the reply is looked at, so the early return below does not leak the
    // reference.
    g_object_unref(bus);
    if (reply == nullptr) return false;
    // The "b" format writes a gboolean, which is an int; a C++ bool here would be too small for
    // it.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
  }

  // Writes to the default collection. An entry with the same attributes is replaced rather than
  // doubled, so the tests can store over the one left by the probe.
  static bool store(const char* value) {
    GError* error = nullptr;
    const bool stored = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, "legacy key", value, nullptr,
                                                   &error, "service", kLegacyKeyService, "account", kLegacyKeyAccount,
                                                   nullptr);
    if (error != nullptr) g_error_free(error);
    return stored;
  }
  // True only when a value comes back; a lookup that fails also reads as false. The value is freed
  // with libsecret's own function, which accepts null.
  static bool stored() {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(&kSchema, nullptr, &error, "service", kLegacyKeyService, "account",
                                               kLegacyKeyAccount, nullptr);
    if (error != nullptr) g_error_free(error);
    const bool found = value != nullptr;
    secret_password_free(value);
    return found;
  }

 private:
  std::unique_ptr<TunnelFolder> home_;
  std::unique_ptr<Process> daemon_;
};

// googletest owns the environment and deletes it. Registering it from a global's initialiser puts
// it in place before the tests run, so SetUp comes before the first of them.
const auto* const keyring = ::testing::AddGlobalTestEnvironment(new Keyring);

TEST(LegacyApiKey, the_keyring_entry_and_the_file_both_go) {
  TunnelFolder folder;
  const auto file = folder.path() / "headscale-api-key";
  std::ofstream(file) << "hskey";
  ASSERT_TRUE(Keyring::store("hskey"));
  const Outcome outcome = delete_legacy_api_key(file);
  ASSERT_FALSE(failed(outcome)) << problem_of(outcome).message;
  EXPECT_TRUE(result_of(outcome).is_null());
  EXPECT_FALSE(Keyring::stored());
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Needs an empty keyring, and the probe in SetUp stored an entry, so this relies on the test above
// having removed it first.
TEST(LegacyApiKey, nothing_to_delete_is_success) {
  TunnelFolder folder;
  ASSERT_FALSE(Keyring::stored());
  const Outcome outcome = delete_legacy_api_key(folder.path() / "headscale-api-key");
  ASSERT_FALSE(failed(outcome)) << problem_of(outcome).message;
  EXPECT_TRUE(result_of(outcome).is_null());
}

TEST(LegacyApiKey, a_file_left_on_disk_fails_even_when_the_keyring_entry_went) {
  TunnelFolder folder;
  const auto file = folder.path() / "headscale-api-key";
  std::ofstream(file) << "hskey";
  ASSERT_TRUE(Keyring::store("hskey"));
  // Takes the place of the call that removes the file and fails as on a read-only disk, through
  // errno and -1. This gives the same failure for every user, where folder permissions would not
  // stop root.
  const Outcome outcome = delete_legacy_api_key(file, [](const char*) {
    errno = EROFS;
    return -1;
  });
  ASSERT_TRUE(failed(outcome));
  // The code is the same as for a keyring that cannot be reached; only the start of the message
  // tells that the file was the part that failed.
  EXPECT_EQ(problem_of(outcome).code, "keyring_unavailable");
  EXPECT_FALSE(problem_of(outcome).retryable);
  EXPECT_TRUE(problem_of(outcome).message.starts_with("não foi possível apagar a chave da API: "));
  // The two removals do not undo each other: the entry is gone although the whole call failed.
  EXPECT_FALSE(Keyring::stored());
  EXPECT_TRUE(std::filesystem::exists(file));
}

// The same link fails the call when no bus can be reached. Here the keyring has answered, even
// with nothing to delete, and that is enough for success.
TEST(LegacyApiKey, a_link_in_place_of_the_file_is_left_alone_while_the_keyring_answers) {
  TunnelFolder folder;
  const auto target = folder.path() / "elsewhere";
  std::ofstream(target) << "keep me";
  const auto link = folder.path() / "headscale-api-key";
  std::filesystem::create_symlink(target, link);
  const Outcome outcome = delete_legacy_api_key(link);
  EXPECT_FALSE(failed(outcome));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(quenda::testing::read_file(target), "keep me");
}

}  // namespace
}  // namespace quenda::tunnel
