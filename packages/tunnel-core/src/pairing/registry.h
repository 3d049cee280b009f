// The persistent registry of paired phones: devices.json in the state folder and, in memory, the
// truth that the file is rewritten from after every change. Only hashes of device tokens are
// stored; a token exists only in the answer that issues it and at the phone.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "identity/tls.h"
#include "pairing/error.h"
#include "pairing/sessions.h"
#include "statedir/statedir.h"

namespace quenda::tunnel::pairing {

using TimePoint = std::chrono::system_clock::time_point;

// A failure of the registry (English, for logs and the tunnel service's own codes).
class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t registry_limit = 1024 * 1024;
inline constexpr std::chrono::hours previous_token_validity{24};
inline constexpr std::chrono::hours token_lifetime{24 * 30};
inline constexpr std::chrono::hours revoked_kept{24 * 30};

// One paired phone as callers see it.
struct Device {
  std::string id;  // "dev_" and 22 characters, derived from the key
  std::string name;
  std::string model;
  std::string platform;
  std::string app;
  std::string device_key;
  TimePoint token_issued_at{};  // the Unix epoch once a rotation was requested
  std::optional<TimePoint> token_rotated_at;
  TimePoint paired_at{};
  TimePoint last_seen_at{};
  std::string last_transport;  // "direct" or "tor"
  std::string last_remote_addr;
  bool revoked = false;
  std::optional<TimePoint> revoked_at;
  bool operator==(const Device&) const = default;
};

// The device's JSON record (the form of devices.json and of the "pair.completed" event).
nlohmann::ordered_json device_json(const Device& device);

struct DesktopIdentity {
  std::string id;
  std::string name;
  TimePoint created_at{};  // the identity record's creation time; the epoch counts as unset
};

// What a phone sends to be paired.
struct PairRequest {
  std::string name;
  std::string model;
  std::string platform;
  std::string app;
  std::string public_key;
  std::string transport;
  std::string remote_addr;
};

// The phone id of a request whose fields are all usable; throws RegistryError "invalid device
// identity", "invalid device public key" or "invalid device transport or remote address". The
// pairing endpoint runs it before it consumes the pairing code, so a malformed request burns
// nothing.
std::string check_pair_request(const PairRequest& request);

struct Paired {
  std::string token;  // "qdt1.<device id>.<43 characters>"
  Device device;
};

class Registry : public identity::KeyRegistry {
 public:
  // Opens devices.json of `paths` for this desktop; a missing file is an empty registry and
  // nothing is written until the first change. A damaged or foreign file is never repaired:
  // RegistryError ("read device registry: ...", "device registry exceeds 1 MiB", "decode device
  // registry: ...", "device registry version 3 is not supported", "device registry desktop
  // identity does not match", "device registry contains an invalid ..."), or PairingError
  // "registry_legacy" for a file of the first version.
  static std::shared_ptr<Registry> open(const DesktopIdentity& desktop, const Paths& paths,
                                        Clock clock = {}, identity::RandomSource random = {});

  // Adds the phone, or renews a known key (fresh token, revocation cleared, first pairing time
  // and place kept). A failed write changes nothing, in memory or on disk.
  Paired pair(const PairRequest& request);
  // The device of an unrevoked token: the current one, or the previous one for 24 hours after
  // a rotation. Never says why a token failed.
  std::optional<Device> authenticate(std::string_view token);
  void mark_seen(std::string_view device_id, std::string_view transport,
                 std::string_view remote_addr);
  bool token_rotation_due(std::string_view device_id);
  std::string rotate_token(std::string_view device_id);
  void request_token_rotation(std::string_view device_id);
  void revoke(std::string_view device_id);
  void rename(std::string_view device_id, std::string_view name);
  std::optional<Device> get(std::string_view device_id);
  std::vector<Device> list();
  // Removes devices revoked more than 30 days ago; writes only when it removed any.
  int prune_revoked();

  std::string registered_key(std::string_view key_text) override;
  bool revoked_key(std::string_view key_text) override;

  struct Record {
    Device device;
    std::string token_hash;
    std::optional<std::string> token_prev_hash;
    std::optional<TimePoint> prev_valid_until;
  };
  struct File {
    int version = 2;
    DesktopIdentity desktop;
    std::vector<Record> devices;
  };

 private:
  Registry(Paths paths, Clock clock, identity::RandomSource random);

  Record* find_locked(std::string_view device_id);
  std::string issue_token_locked(const std::string& device_id, std::string& hash);
  void persist_locked();
  template <typename Change>
  void update(std::string_view device_id, bool active_only, Change change);

  std::mutex mutex_;
  Paths paths_;
  Clock clock_;
  identity::RandomSource random_;
  File file_;
};

// The registry file's text for `file` (two-space JSON and a line feed); RegistryError "encode
// device registry: ..." or "device registry exceeds 1 MiB".
std::string registry_text(const Registry::File& file);

// Reads registry text for `desktop`: the checks of Registry::open without the disk.
Registry::File parse_registry(std::string_view text, const DesktopIdentity& desktop);

}  // namespace quenda::tunnel::pairing
