/*
 * Checks JSON reports about this desktop and its phones, and keeps the valid ones in a map guarded
 * by one mutex. A report enters through a hook, passes a reader that yields a complete record or
 * nothing, and only then reaches the store, so parsing happens outside the lock. Lookups hand back
 * copies, which stay valid after the lock is released. Revoking a phone also goes on to the bridge
 * sessions and closes those admitted under its id.
 */
#include "bridge/paired_devices.h"

#include "bridge/session.h"
#include "lib/white_space.h"

namespace quenda::bridge {

namespace {

// A text member trimmed and not empty, or none.
std::optional<std::string> trimmed_text(const host::Json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  // The view points into the JSON value's own string, so the result is copied out before
  // returning.
  const std::string_view text = trim_white_space(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

class SessionClosingHooks final : public TunnelHooks {
 public:
  SessionClosingHooks(std::shared_ptr<PairedDevices> paired, std::shared_ptr<BridgeSessions> sessions)
      : paired_(std::move(paired)), sessions_(std::move(sessions)) {}

  void set_desktop(const host::Json& value) override {
    if (auto desktop = read_desktop_record(value)) paired_->set_desktop(std::move(*desktop));
  }

  void upsert_device(const host::Json& value) override {
    if (auto device = read_device_record(value)) paired_->upsert(std::move(*device));
  }

  void replace_devices(const host::Json& value) override {
    if (!value.is_object()) return;
    auto list = value.find("devices");
    // A reply of the wrong shape leaves the stored devices alone, while an empty array clears them
    // all.
    if (list == value.end() || !list->is_array()) return;
    std::vector<PairedDevice> devices;
    for (const host::Json& element : *list) {
      // An unreadable or revoked element is skipped without rejecting the rest: of three elements
      // with one lacking a key, two are stored.
      if (auto device = read_device_record(element)) devices.push_back(std::move(*device));
    }
    paired_->replace(devices);
  }

  void rename_device(std::string_view id, std::string_view name) override { paired_->rename(id, std::string(name)); }

  std::uint64_t revoke_device(std::string_view id) override {
    // One lock after the other, never two at once: the registry, the session map, each session.
    paired_->remove(id);
    // The result of the removal is not consulted, so sessions are looked up even when the id was
    // not stored. The list is taken once, and the count returned is its size.
    const auto doomed = sessions_->of_device(id);
    for (const auto& session : doomed) {
      session->request_close({kCloseRevoked, std::string(kDeviceRevoked)});
      session->close();
    }
    return doomed.size();
  }

 private:
  std::shared_ptr<PairedDevices> paired_;
  std::shared_ptr<BridgeSessions> sessions_;
};

}  // namespace

std::optional<PairedDesktop> read_desktop_record(const host::Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = trimmed_text(value, "id");
  auto name = trimmed_text(value, "name");
  if (!id || !name) return std::nullopt;
  return PairedDesktop{std::move(*id), std::move(*name)};
}

std::optional<PairedDevice> read_device_record(const host::Json& value) {
  if (!value.is_object()) return std::nullopt;
  // Only the JSON boolean true counts as revoked; the text "true" or the number 1 does not.
  if (auto revoked = value.find("revoked"); revoked != value.end() && *revoked == true) return std::nullopt;
  // A device's id and name follow the same rules as a desktop's, so that reader is reused and the
  // key is checked on top.
  auto desktop = read_desktop_record(value);
  auto key = trimmed_text(value, "deviceKey");
  if (!desktop || !key) return std::nullopt;
  return PairedDevice{std::move(desktop->id), std::move(desktop->name), std::move(*key)};
}

void PairedDevices::set_desktop(PairedDesktop desktop) {
  std::lock_guard lock(mutex_);
  desktop_ = std::move(desktop);
}

void PairedDevices::upsert(PairedDevice device) {
  std::lock_guard lock(mutex_);
  // The map key is copied from the record before the record is moved, keeping the two equal;
  // renaming changes only the name, so this holds afterwards too.
  std::string id = device.id;
  devices_.insert_or_assign(std::move(id), std::move(device));
}

void PairedDevices::replace(const std::vector<PairedDevice>& devices) {
  std::lock_guard lock(mutex_);
  // Clearing and refilling happen under one lock, so no reader sees a half-filled list.
  devices_.clear();
  for (const PairedDevice& device : devices) devices_.insert_or_assign(device.id, device);
}

bool PairedDevices::rename(std::string_view id, std::string name) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return false;
  it->second.name = std::move(name);
  return true;
}

bool PairedDevices::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return false;
  devices_.erase(it);
  return true;
}

std::optional<PairedDesktop> PairedDevices::desktop() const {
  std::lock_guard lock(mutex_);
  return desktop_;
}

std::optional<PairedDevice> PairedDevices::device(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

PairedDevices::WelcomeNames PairedDevices::welcome_names(const std::optional<std::string>& device_id,
                                                         const std::optional<std::string>& device_key) const {
  std::lock_guard lock(mutex_);
  WelcomeNames names;
  if (desktop_) names.desktop = NamedPeer{desktop_->id, desktop_->name};
  if (device_id) {
    auto it = devices_.find(*device_id);
    // The name is shown only to a connection whose key matches. If "p1" is stored with key "A" and
    // the connection was admitted with "B" or without a key, the welcome names it "p1" instead of
    // its stored name.
    if (it != devices_.end() && device_key && it->second.device_key == *device_key) {
      names.device = NamedPeer{it->second.id, it->second.name};
    } else {
      names.device = NamedPeer{*device_id, *device_id};
    }
  }
  return names;
}

std::shared_ptr<TunnelHooks> make_tunnel_hooks(std::shared_ptr<PairedDevices> paired,
                                               std::shared_ptr<BridgeSessions> sessions) {
  return std::make_shared<SessionClosingHooks>(std::move(paired), std::move(sessions));
}

}  // namespace quenda::bridge
