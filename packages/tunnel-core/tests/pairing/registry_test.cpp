// The device registry over real files in a temporary state folder, with a manual clock.
#include "pairing/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "logx/fd.h"
#include "pairing/fixtures.h"
#include "support.h"

namespace quenda::tunnel::pairing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::error_of;
using testing::ManualClock;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Gives each test its own state folder, clock and desktop identity, and opens registries over
// them. Calling open() again stands for a restart: a new registry reads the same file under the
// same identity. Members are initialised in order, so dir must stay before paths. The registry
// reads this clock, so the folder must outlive it.
struct Folder {
  TempDir dir;
  Paths paths = prepare(dir.path().native());
  ManualClock clock{"2026-06-01T08:00:00Z"};
  DesktopIdentity desktop{testing::test_desktop().id, "pc",
                          *parse_timestamp("2026-01-01T00:00:00.123456789Z")};

  std::shared_ptr<Registry> open() { return Registry::open(desktop, paths, clock.function()); }
};

// Each call makes a new key, and therefore a new device. To pair the same phone again, keep the
// request and pass it a second time.
PairRequest phone(std::string name = "Pixel") {
  return {std::move(name),      "Pixel 8", "android",           "quenda 2.1",
          testing::phone_key(), "direct",  "192.168.1.30:50000"};
}

TEST(Registry, first_pairing_writes_the_file_with_only_the_token_hash) {
  Folder folder;
  auto registry = folder.open();
  EXPECT_TRUE(registry->list().empty());
  // Opening an empty folder writes nothing; the file appears with the first change.
  EXPECT_FALSE(fs::exists(folder.paths.devices));
  auto paired = registry->pair(phone());
  EXPECT_EQ(paired.token.size(), 75u);
  EXPECT_TRUE(paired.token.starts_with("qdt1." + paired.device.id + "."));
  EXPECT_EQ(testing::mode_of(folder.paths.devices), 0600u);
  std::string text = read_file(folder.paths.devices);
  // The secret is the part after the token's last dot. Finding it in the file would mean that a
  // copy of the file is enough to log in.
  EXPECT_EQ(text.find(paired.token.substr(paired.token.rfind('.') + 1)), std::string::npos);
  auto file = nlohmann::json::parse(text);
  EXPECT_EQ(file["version"], 2);
  EXPECT_EQ(file["desktop"]["id"], folder.desktop.id);
  EXPECT_EQ(file["desktop"]["createdAt"], "2026-01-01T00:00:00.123456789Z");
  ASSERT_EQ(file["devices"].size(), 1u);
  EXPECT_TRUE(file["devices"][0]["tokenHash"].get<std::string>().starts_with("sha256:"));
  // Two ways of writing an absent value are fixed here: tokenPrevHash is present as null, while
  // revokedAt is left out.
  EXPECT_TRUE(file["devices"][0]["tokenPrevHash"].is_null());
  EXPECT_FALSE(file["devices"][0].contains("revokedAt"));
  EXPECT_EQ(registry->authenticate(paired.token), paired.device);
}

TEST(Registry, registry_reloads_byte_identically) {
  Folder folder;
  auto registry = folder.open();
  auto first = registry->pair(phone("Um <&> dois"));
  // Half a second in the step gives the second device times with a different fraction, which must
  // also survive the reload.
  folder.clock.advance(1500ms);
  auto second = registry->pair(phone("Outro"));
  // Rotating and revoking fill the optional fields, so the comparison covers more than freshly
  // paired records.
  registry->rotate_token(first.device.id);
  registry->revoke(second.device.id);
  std::string before = read_file(folder.paths.devices);
  auto reopened = folder.open();
  EXPECT_EQ(reopened->list(), registry->list());
  // An unchanged rename still rewrites the file: the same bytes come out.
  reopened->rename(first.device.id, "Um <&> dois");
  // Equal bytes after parsing and writing again show that no field, fraction or escape is lost on
  // the way.
  EXPECT_EQ(read_file(folder.paths.devices), before);
  EXPECT_NE(before.find(R"(Um \u003c\u0026\u003e dois)"), std::string::npos);
}

TEST(Registry, damaged_or_foreign_file_is_refused_and_left_untouched) {
  Folder folder;
  {
    auto registry = folder.open();
    registry->pair(phone());
  }
  std::string good = read_file(folder.paths.devices);
  // Replaces the first occurrence in a copy of the good file. The check on at makes a case fail
  // when the file's layout changes, instead of testing an unedited text.
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  auto record_start = good.find("    {");
  // Cuts out one device record by its four-space indent. The 5 is the length of "    }", so the
  // closing brace is included and the record can be pasted in twice.
  std::string record =
      good.substr(record_start, good.find("    }", record_start) + 5 - record_start);
  // Some refusals share a path: a missing version reads as version 0, and null devices give the
  // same message as a foreign desktop. The size case pads the good file with spaces to one byte
  // over the limit, so its JSON is still valid and only the size is wrong.
  struct Case {
    std::string what;
    std::string text;
    std::string error;
  } cases[] = {
      {"version 1", edited("\"version\": 2", "\"version\": 1"),
       "Os celulares vinculados em uma versão anterior do Quenda precisam ser pareados de novo."},
      {"version 3", edited("\"version\": 2", "\"version\": 3"),
       "device registry version 3 is not supported"},
      {"no version", edited("\"version\": 2,", ""), "device registry version 0 is not supported"},
      {"extra key in a device", edited("\"revoked\": false", "\"revoked\": false, \"color\": 1"),
       "decode device registry: unknown field \"color\""},
      {"devices null",
       edited(good.substr(good.find("\"devices\": ["),
                          good.rfind(']') + 1 - good.find("\"devices\": [")),
              "\"devices\": null"),
       "device registry desktop identity does not match"},
      {"another desktop", edited(folder.desktop.id, testing::test_desktop().id),
       "device registry desktop identity does not match"},
      {"time not RFC 3339", edited("\"pairedAt\": \"2026", "\"pairedAt\": \"June 2026"),
       "decode device registry: field \"pairedAt\" is not an RFC 3339 time"},
      {"time past what the clock holds", edited("\"pairedAt\": \"2026", "\"pairedAt\": \"9999"),
       "decode device registry: field \"pairedAt\" is not an RFC 3339 time"},
      {"trailing data", good + "{}", "decode device registry: trailing data after the object"},
      {"duplicate record", edited(record, record + ",\n" + record),
       "device registry contains an invalid or duplicate record"},
      {"unknown transport", edited("\"lastTransport\": \"direct\"", "\"lastTransport\": \"wifi\""),
       "device registry contains an invalid last transport"},
      {"bad previous hash", edited("\"tokenPrevHash\": null", "\"tokenPrevHash\": \"md5:00\""),
       "device registry contains an invalid previous token hash"},
      {"over 1 MiB", good + std::string(registry_limit + 1 - good.size(), ' '),
       "device registry exceeds 1 MiB"},
  };
  for (const auto& c : cases) {
    write_file(folder.paths.devices, c.text);
    EXPECT_EQ(error_of([&] { folder.open(); }), c.error) << c.what;
    // A refused file keeps its exact bytes, so opening it neither repairs nor replaces the user's
    // data.
    EXPECT_EQ(read_file(folder.paths.devices), c.text) << c.what;
  }
  write_file(folder.paths.devices, edited("\"version\": 2", "\"version\": 1"));
  try {
    folder.open();
  } catch (const PairingError& error) {
    // Version 1 carries a code of its own, so callers can ask for a new pairing without matching
    // the message text.
    EXPECT_EQ(error.code(), "registry_legacy");
  }
}

TEST(Registry, pair_request_fields_are_checked_before_anything_changes) {
  struct Case {
    std::string what;
    std::function<void(PairRequest&)> change;
    // An empty error means the request is accepted. Platform names are case-sensitive: "ios"
    // passes and "iOS" does not.
    std::string error;
  } cases[] = {
      {"platform ios", [](PairRequest& r) { r.platform = "ios"; }, ""},
      {"platform android_tv", [](PairRequest& r) { r.platform = "android_tv"; }, ""},
      {"empty remote address", [](PairRequest& r) { r.remote_addr = ""; }, ""},
      {"IPv6 remote address", [](PairRequest& r) { r.remote_addr = "[fd00::2]:1"; }, ""},
      {"platform iOS", [](PairRequest& r) { r.platform = "iOS"; }, "invalid device identity"},
      {"empty platform", [](PairRequest& r) { r.platform = ""; }, "invalid device identity"},
      {"17-character platform", [](PairRequest& r) { r.platform = std::string(17, 'a'); },
       "invalid device identity"},
      {"49-character name", [](PairRequest& r) { r.name = std::string(49, 'n'); },
       "invalid device identity"},
      {"control character in model", [](PairRequest& r) { r.model = "a\tb"; },
       "invalid device identity"},
      {"33-character app", [](PairRequest& r) { r.app = std::string(33, 'a'); },
       "invalid device identity"},
      {"padded key", [](PairRequest& r) { r.public_key += "="; }, "invalid device public key"},
      {"remote address without port", [](PairRequest& r) { r.remote_addr = "192.168.1.30"; },
       "invalid device transport or remote address"},
      {"transport usb", [](PairRequest& r) { r.transport = "usb"; },
       "invalid device transport or remote address"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so the file's existence at the end speaks for this request
    // alone.
    Folder folder;
    auto registry = folder.open();
    PairRequest request = phone();
    c.change(request);
    EXPECT_EQ(error_of([&] { check_pair_request(request); }), c.error) << c.what;
    // The check on its own and the pairing must agree, so a request that passes the first is not
    // refused by the second for its fields.
    EXPECT_EQ(error_of([&] { registry->pair(request); }), c.error) << c.what;
    // The file exists exactly when the request was accepted: a refused request leaves no trace on
    // disk.
    EXPECT_EQ(fs::exists(folder.paths.devices), c.error.empty()) << c.what;
  }
}

TEST(Registry, known_key_paired_again_keeps_its_place_and_first_pairing) {
  Folder folder;
  auto registry = folder.open();
  PairRequest request = phone("Antigo");
  auto first = registry->pair(request);
  auto other = registry->pair(phone("Outro"));
  // Rotation and revocation set the fields that pairing again has to clear, as the checks below
  // show.
  registry->rotate_token(first.device.id);
  registry->revoke(first.device.id);
  // Moving the clock makes a wrongly renewed paired_at visible; without it both times would be
  // equal.
  folder.clock.advance(48h);
  request.name = "Novo";
  auto again = registry->pair(request);
  auto devices = registry->list();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].id, first.device.id);
  EXPECT_EQ(devices[0].name, "Novo");
  // The key decides which device this is, so the id, the place in the list and the first pairing
  // time stay while the name and token are replaced.
  EXPECT_EQ(devices[0].paired_at, first.device.paired_at);
  EXPECT_FALSE(devices[0].revoked);
  EXPECT_FALSE(devices[0].revoked_at);
  EXPECT_FALSE(devices[0].token_rotated_at);
  EXPECT_FALSE(registry->authenticate(first.token));
  EXPECT_TRUE(registry->authenticate(again.token));
  EXPECT_EQ(devices[1].id, other.device.id);
}

TEST(Registry, previous_token_works_for_24_hours_after_rotation_and_not_after) {
  Folder folder;
  auto registry = folder.open();
  auto paired = registry->pair(phone());
  std::string next = registry->rotate_token(paired.device.id);
  EXPECT_TRUE(registry->authenticate(next));
  // One nanosecond before the limit the old token still works, and at exactly 24 hours it does
  // not. The new token is unaffected.
  folder.clock.advance(24h - 1ns);
  EXPECT_TRUE(registry->authenticate(paired.token));
  folder.clock.advance(1ns);
  EXPECT_FALSE(registry->authenticate(paired.token));
  EXPECT_TRUE(registry->authenticate(next));

  // A second rotation makes the token before it fail at once.
  std::string third = registry->rotate_token(paired.device.id);
  // Only one previous token is kept. After the third token, next is the previous one; after the
  // fourth, third takes that place and next is gone, although its 24 hours have barely begun.
  std::string fourth = registry->rotate_token(paired.device.id);
  EXPECT_FALSE(registry->authenticate(next));
  EXPECT_TRUE(registry->authenticate(third));
  EXPECT_TRUE(registry->authenticate(fourth));
  // The rotation survives a reopen.
  EXPECT_TRUE(folder.open()->authenticate(third));
}

TEST(Registry, rotation_is_due_after_30_days_or_once_requested) {
  Folder folder;
  auto registry = folder.open();
  auto paired = registry->pair(phone());
  folder.clock.advance(token_lifetime - 1s);
  EXPECT_FALSE(registry->token_rotation_due(paired.device.id));
  // The limit itself counts: rotation is due at exactly token_lifetime, not one step later.
  folder.clock.advance(1s);
  EXPECT_TRUE(registry->token_rotation_due(paired.device.id));
  registry->rotate_token(paired.device.id);
  EXPECT_FALSE(registry->token_rotation_due(paired.device.id));
  registry->request_token_rotation(paired.device.id);
  EXPECT_TRUE(registry->token_rotation_due(paired.device.id));
  // A request is recorded by setting the issue time back to the epoch, which makes the token old
  // enough for the ordinary age check. Rotating sets a real issue time again.
  EXPECT_EQ(registry->get(paired.device.id)->token_issued_at, TimePoint{});
  registry->revoke(paired.device.id);
  // The request above is still pending, yet a revoked device is not due: it could not be given a
  // new token anyway.
  EXPECT_FALSE(registry->token_rotation_due(paired.device.id));
  EXPECT_EQ(error_of([&] { registry->request_token_rotation(paired.device.id); }),
            "active device not found");
  EXPECT_EQ(error_of([&] { registry->rotate_token(paired.device.id); }), "active device not found");
}

TEST(Registry, revocation_keeps_its_first_time_and_shuts_the_device_out) {
  Folder folder;
  auto registry = folder.open();
  auto paired = registry->pair(phone());
  std::string key = paired.device.device_key;
  EXPECT_EQ(registry->registered_key(key), paired.device.id);
  EXPECT_FALSE(registry->revoked_key(key));
  registry->revoke(paired.device.id);
  auto revoked_at = registry->get(paired.device.id)->revoked_at;
  // The second revocation happens an hour later, so an overwritten revoked_at would differ.
  folder.clock.advance(1h);
  registry->revoke(paired.device.id);
  EXPECT_EQ(registry->get(paired.device.id)->revoked_at, revoked_at);
  EXPECT_FALSE(registry->authenticate(paired.token));
  // A revoked key no longer counts as registered but is still recognised by revoked_key. An
  // unknown key is neither, so callers can tell the two apart.
  EXPECT_EQ(registry->registered_key(key), "");
  EXPECT_TRUE(registry->revoked_key(key));
  EXPECT_FALSE(registry->revoked_key(testing::phone_key()));
  // Renaming works on a revoked device, whereas mark_seen needs an active one. Hence the two
  // messages: "device not found" for an unknown id, "active device not found" for a revoked one.
  EXPECT_EQ(error_of([&] { registry->rename(paired.device.id, "Ainda"); }), "");
  EXPECT_EQ(error_of([&] { registry->mark_seen(paired.device.id, "tor", ""); }),
            "active device not found");
  EXPECT_EQ(error_of([&] { registry->revoke("dev_unknown"); }), "device not found");
  EXPECT_EQ(error_of([&] { registry->rename(paired.device.id, ""); }), "invalid device name");
}

TEST(Registry, token_of_the_wrong_form_is_refused) {
  Folder folder;
  auto registry = folder.open();
  auto paired = registry->pair(phone());
  const std::string& token = paired.token;
  std::string secret = token.substr(token.rfind('.') + 1);
  struct Case {
    std::string what;
    // The case with another device's id is well formed and names a real device. It fails because
    // the secret is compared with that device's hash, not with those of the whole list.
    std::string token;
  } cases[] = {
      {"four parts", token + ".x"},
      {"capital prefix", "QDT1" + token.substr(4)},
      {"31-byte secret",
       "qdt1." + paired.device.id + "." + identity::base64url(identity::Bytes(31, 1))},
      {"another device's id", "qdt1." + registry->pair(phone()).device.id + "." + secret},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(registry->authenticate(c.token)) << c.what;
  EXPECT_TRUE(registry->authenticate(token));
}

TEST(Registry, pruning_removes_only_devices_revoked_over_30_days_ago) {
  Folder folder;
  auto registry = folder.open();
  auto old = registry->pair(phone("velho"));
  auto recent = registry->pair(phone("recente"));
  auto active = registry->pair(phone("ativo"));
  registry->revoke(old.device.id);
  folder.clock.advance(24h);
  registry->revoke(recent.device.id);
  // The old device was revoked revoked_kept + 1s ago and the recent one 24 hours less, so just one
  // is past the limit.
  folder.clock.advance(revoked_kept - 24h + 1s);
  std::string before = read_file(folder.paths.devices);
  EXPECT_EQ(registry->prune_revoked(), 1);
  EXPECT_NE(read_file(folder.paths.devices), before);
  auto devices = registry->list();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].id, recent.device.id);
  EXPECT_EQ(devices[1].id, active.device.id);
  // With the file gone, a write would recreate it. Its absence afterwards proves that pruning
  // nothing writes nothing.
  fs::remove(folder.paths.devices);
  EXPECT_EQ(registry->prune_revoked(), 0);
  EXPECT_FALSE(fs::exists(folder.paths.devices));
}

TEST(Registry, failed_write_leaves_memory_and_disk_unchanged) {
  Folder folder;
  auto registry = folder.open();
  auto kept = registry->pair(phone());
  std::string before = read_file(folder.paths.devices);
  auto listed = registry->list();
  // The state folder turns into a symbolic link, which every private write refuses (a read-only
  // folder would not stop a test running as root).
  fs::path real = folder.dir.path().native() + ".real";
  fs::rename(folder.dir.path(), real);
  fs::create_symlink(real, folder.dir.path());
  // Puts the real folder back when the test ends, even if an assertion returns early. It is
  // declared after folder, so it runs before TempDir cleans up and that cleanup finds a real
  // folder. Removing the link leaves its target alone.
  struct Restore {
    const fs::path& link;
    const fs::path& real;
    ~Restore() {
      fs::remove(link);
      fs::rename(real, link);
    }
  } restore{folder.dir.path(), real};
  // The changes run one after another on the same registry. If one of them altered memory in spite
  // of its error, the comparison with listed would show it.
  std::vector<std::pair<std::string, std::function<void()>>> changes{
      {"pair", [&] { registry->pair(phone()); }},
      {"rotate", [&] { registry->rotate_token(kept.device.id); }},
      {"rename", [&] { registry->rename(kept.device.id, "outro"); }},
      {"revoke", [&] { registry->revoke(kept.device.id); }},
      {"mark seen", [&] { registry->mark_seen(kept.device.id, "tor", ""); }},
      {"rotation request", [&] { registry->request_token_rotation(kept.device.id); }},
  };
  for (const auto& [what, change] : changes) {
    EXPECT_NE(error_of(change).find("symbolic link"), std::string::npos) << what;
    EXPECT_EQ(registry->list(), listed) << what;
    EXPECT_EQ(read_file(real / "devices.json"), before) << what;
  }
  // A rotation was tried above and failed, so the first token must still be the current one.
  EXPECT_TRUE(registry->authenticate(kept.token));
}

TEST(Registry, sigkill_during_writes_loses_no_acknowledged_device) {
  Folder folder;
  // Pairing before the fork ensures that a valid file exists, which the child then keeps
  // replacing.
  folder.open()->pair(phone("first"));
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ends[0]);
    // The child opens its own registry and writes until it is killed, so the signal can land at
    // any point of a write.
    auto registry = folder.open();
    for (int i = 0;; ++i) {
      auto paired = registry->pair(phone("phone " + std::to_string(i)));
      registry->mark_seen(paired.device.id, "tor", "");
      std::string ack = paired.device.id + "\n";
      // The id is sent only after both writes have returned, so an id the parent has read must be
      // on disk. _exit skips the destructors, which would otherwise remove the folder the parent
      // still needs.
      if (write_all(ends[1], ack) != 0) ::_exit(1);
    }
  }
  ::close(ends[1]);
  std::vector<std::string> acknowledged;
  std::string pending;
  char buffer[4096];
  while (acknowledged.size() < 40) {
    ssize_t got = ::read(ends[0], buffer, sizeof buffer);
    // The parent has closed its own writing end, so if the child dies early read returns 0 and the
    // test fails here instead of waiting forever.
    ASSERT_GT(got, 0);
    pending.append(buffer, static_cast<std::size_t>(got));
    // A read can end in the middle of an id. Complete lines are taken out and the rest stays in
    // pending until the next read.
    for (auto newline = pending.find('\n'); newline != std::string::npos;
         newline = pending.find('\n')) {
      acknowledged.push_back(pending.substr(0, newline));
      pending.erase(0, newline + 1);
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ends[0]);
  // Opening must succeed at all: a file cut off by the kill would be refused as damaged.
  auto reopened = folder.open();
  std::set<std::string> present;
  for (const auto& device : reopened->list()) present.insert(device.id);
  for (const auto& id : acknowledged) EXPECT_TRUE(present.contains(id)) << id;
  // The extra one is the device paired before the fork. There may be more, since the child can
  // have written devices whose ids the parent never read.
  EXPECT_GE(present.size(), acknowledged.size() + 1);
}

}  // namespace
}  // namespace quenda::tunnel::pairing
