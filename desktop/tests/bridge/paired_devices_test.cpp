// The desktop's copy of the paired devices as the tunnel hooks feed it, and the revocation that
// closes a device's bridge sessions.
#include "bridge/paired_devices.h"

#include <gtest/gtest.h>

#include <atomic>

#include "bridge/session.h"
#include "lib/white_space.h"

namespace quenda::bridge {
namespace {

using Json = host::Json;

// Feeds records to the tunnel hooks and reads the effect back from the two stores the hooks were
// made with, the paired devices and the bridge sessions. A Hooks object owns a fresh trio, so
// nothing carries over between tests. The members are initialised in order of declaration, so
// hooks must stay last: it is built from the other two. Most hooks touch the device copy alone,
// while revocation also closes sessions in the registry.
struct Hooks {
  std::shared_ptr<PairedDevices> paired = std::make_shared<PairedDevices>();
  std::shared_ptr<BridgeSessions> sessions = std::make_shared<BridgeSessions>();
  std::shared_ptr<TunnelHooks> hooks = make_tunnel_hooks(paired, sessions);
};

// A complete, unrevoked record, which upsert_device accepts; tests that need a bad one change or
// erase a key afterwards.
Json device(std::string id, std::string name, std::string key) {
  return {{"id", std::move(id)}, {"name", std::move(name)}, {"deviceKey", std::move(key)}, {"revoked", false}};
}

TEST(PairedDevices, texts_are_trimmed_of_unicode_white_space) {
  EXPECT_EQ(trim_white_space("\t\n\v\f\r \xC2\x85\xC2\xA0Mesa\xE2\x80\x83\xE3\x80\x80"), "Mesa");
  // The literal is split because a hex escape takes in every hex digit that follows, and "a" is
  // one.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // U+200B is no white space
  EXPECT_EQ(trim_white_space("a b"), "a b");
  EXPECT_EQ(trim_white_space(" \xC2 \xC2"), "\xC2 \xC2");  // a cut sequence stops the trim
  EXPECT_EQ(trim_white_space("\xE2\x80\xA8"), "");
}

// Both texts are stored trimmed, and other keys such as publicKey do no harm. Each bad record
// (blank id, missing name, numeric id, not an object, null) must leave the earlier d_1 in place
// instead of clearing it.
TEST(PairedDevices, desktop_record_needs_two_texts_that_are_not_blank) {
  Hooks h;
  h.hooks->set_desktop({{"id", " d_1 "}, {"name", "\u0085Mesa\t"}, {"publicKey", "k"}});
  ASSERT_TRUE(h.paired->desktop());
  EXPECT_EQ(h.paired->desktop()->id, "d_1");
  EXPECT_EQ(h.paired->desktop()->name, "Mesa");
  for (const Json& bad : {Json{{"id", "   "}, {"name", "Outra"}}, Json{{"id", "d_2"}}, Json{{"id", 2}, {"name", "x"}},
                          Json("d_2"), Json()}) {
    h.hooks->set_desktop(bad);
    EXPECT_EQ(h.paired->desktop()->id, "d_1") << bad.dump();
  }
}

TEST(PairedDevices, upsert_ignores_revoked_and_incomplete_devices) {
  Hooks h;
  h.hooks->upsert_device(device(" dev_1", "Pixel ", " k1 "));
  ASSERT_TRUE(h.paired->device("dev_1"));
  EXPECT_EQ(h.paired->device("dev_1")->name, "Pixel");
  EXPECT_EQ(h.paired->device("dev_1")->device_key, "k1");
  Json revoked = device("dev_1", "Outro", "k2");
  // An upsert marked revoked is ignored, not treated as a removal: the stored Pixel with key k1
  // stays.
  revoked["revoked"] = true;
  h.hooks->upsert_device(revoked);
  Json keyless = device("dev_1", "Outro", "k2");
  keyless.erase("deviceKey");
  h.hooks->upsert_device(keyless);
  EXPECT_EQ(h.paired->device("dev_1")->name, "Pixel");
  h.hooks->upsert_device(device("dev_1", "Outro", "k2"));
  EXPECT_EQ(h.paired->device("dev_1")->device_key, "k2");
}

TEST(PairedDevices, replace_rebuilds_from_a_list_only) {
  Hooks h;
  h.hooks->upsert_device(device("dev_old", "Velho", "k"));
  // None of these holds a list under "devices", so the copy stays as it was. That differs from an
  // empty list under that key, which empties it at the end of the test.
  for (const Json& ignored : {Json::object(), Json{{"devices", "x"}}, Json::array()}) {
    h.hooks->replace_devices(ignored);
    EXPECT_TRUE(h.paired->device("dev_old")) << ignored.dump();
  }
  Json revoked = device("dev_r", "R", "k");
  revoked["revoked"] = true;
  // Entries are judged one by one: the revoked device and the number 5 are skipped without
  // spoiling the rest. Where an id repeats, the later entry wins, so dev_a ends as Segundo.
  h.hooks->replace_devices({{"devices", {device("dev_a", "Primeiro", "k1"), revoked, Json(5), device("dev_a", "Segundo", "k2")}}});
  EXPECT_FALSE(h.paired->device("dev_old"));
  EXPECT_FALSE(h.paired->device("dev_r"));
  ASSERT_TRUE(h.paired->device("dev_a"));
  EXPECT_EQ(h.paired->device("dev_a")->name, "Segundo");
  h.hooks->replace_devices({{"devices", Json::array()}});
  EXPECT_FALSE(h.paired->device("dev_a"));
}

// Unlike upsert_device, a rename neither trims nor refuses an empty name, and an unknown id does
// not create a device.
TEST(PairedDevices, rename_keeps_the_name_exactly_and_only_for_known_ids) {
  Hooks h;
  h.hooks->upsert_device(device("dev_1", "Pixel", "k"));
  h.hooks->rename_device("dev_1", "  Novo  ");
  EXPECT_EQ(h.paired->device("dev_1")->name, "  Novo  ");
  h.hooks->rename_device("dev_1", "");
  EXPECT_EQ(h.paired->device("dev_1")->name, "");
  h.hooks->rename_device("dev_2", "Nada");
  EXPECT_FALSE(h.paired->device("dev_2"));
}

TEST(PairedDevices, welcome_names_the_stored_device_only_with_its_key) {
  Hooks h;
  h.hooks->set_desktop({{"id", "d_1"}, {"name", "Mesa"}});
  h.hooks->upsert_device(device("dev_1", "Pixel", "key-1"));
  const auto known = h.paired->welcome_names(std::string("dev_1"), std::string("key-1"));
  EXPECT_EQ(known.device->id, "dev_1");
  EXPECT_EQ(known.device->name, "Pixel");
  EXPECT_EQ(known.desktop->name, "Mesa");
  // With a wrong key or an unknown id the welcome still names a device, but with the id as its
  // name: dev_1 with key-2 gives "dev_1", not "Pixel".
  for (const auto& [id, key] : {std::pair{"dev_1", "key-2"}, std::pair{"dev_9", "key-1"}}) {
    const auto names = h.paired->welcome_names(std::string(id), std::string(key));
    EXPECT_EQ(names.device->id, id);
    EXPECT_EQ(names.device->name, id);
  }
  EXPECT_FALSE(h.paired->welcome_names(std::nullopt, std::nullopt).device);
}

TEST(PairedDevices, revoke_closes_every_session_of_the_device_known_or_not) {
  Hooks h;
  h.hooks->upsert_device(device("dev_1", "Pixel", "k"));
  std::atomic<int> wakes{0};
  auto session = [&](std::uint64_t id, std::optional<std::string> device_id) {
    auto made = std::make_shared<BridgeSession>(id, std::move(device_id), [&] { ++wakes; });
    h.sessions->insert(made);
    return made;
  };
  auto first = session(1, "dev_1");
  auto second = session(2, "dev_1");
  auto other = session(3, "dev_2");
  auto token = session(4, std::nullopt);
  // Gives the first session a pending close before the revocation; the checks below require code
  // 4401 to replace this 1000.
  first->request_close({1000, "antes"});

  // The result counts the device's registered sessions, including the one already asked to close.
  EXPECT_EQ(h.hooks->revoke_device("dev_1"), 2u);
  EXPECT_FALSE(h.paired->device("dev_1"));
  for (const auto& closed : {first, second}) {
    EXPECT_TRUE(closed->closed());
    const auto request = closed->take_close_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->code, 4401);
    EXPECT_EQ(request->reason, "Dispositivo revogado.");
  }
  EXPECT_FALSE(other->closed());
  EXPECT_FALSE(token->closed());
  // The count starts before the earlier request_close, so 2 covers that request and the revocation
  // together; a further wake of the first session would make it 3.
  EXPECT_EQ(wakes.load(), 2);
  // A device the copy never held still loses its sessions.
  auto unknown = session(5, "dev_unknown");
  EXPECT_EQ(h.hooks->revoke_device("dev_unknown"), 1u);
  EXPECT_TRUE(unknown->closed());
  // The registry drops a session when its loop ends; a second revocation then finds none.
  h.sessions->erase(1);
  h.sessions->erase(2);
  EXPECT_EQ(h.hooks->revoke_device("dev_1"), 0u);
}

}  // namespace
}  // namespace quenda::bridge
