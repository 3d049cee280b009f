// The desktop's copy of what the tunnel program reports about itself and the paired phones, and
// the hooks through which the tunnel supervisor feeds it. It lives in memory only and starts empty.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/frames.h"
#include "host/ipc.h"

namespace quenda::bridge {

class BridgeSessions;

struct PairedDesktop {
  std::string id;
  std::string name;
};

struct PairedDevice {
  std::string id;
  std::string name;
  std::string device_key;  // the phone's public key as the tunnel program writes it
};

// The desktop record of a value {"id","name"}: both texts, trimmed, not empty. Other keys are
// ignored.
std::optional<PairedDesktop> read_desktop_record(const host::Json& value);
// The device record of a value {"id","name","deviceKey"}: all three texts, trimmed, not empty;
// none when "revoked" is true.
std::optional<PairedDevice> read_device_record(const host::Json& value);

class PairedDevices {
 public:
  void set_desktop(PairedDesktop desktop);
  void upsert(PairedDevice device);
  // Empties the devices, then stores these in order; a later one replaces an earlier one's id.
  void replace(const std::vector<PairedDevice>& devices);
  // False when no device has that id.
  bool rename(std::string_view id, std::string name);
  bool remove(std::string_view id);

  std::optional<PairedDesktop> desktop() const;
  std::optional<PairedDevice> device(std::string_view id) const;

  // The desktop, and the phone a connection was admitted as, as its welcome names them, read
  // under one lock: the stored device when its key equals the admitted key byte for byte, else
  // the admitted id as both id and name; no device without an admitted id.
  struct WelcomeNames {
    std::optional<NamedPeer> device;
    std::optional<NamedPeer> desktop;
  };
  WelcomeNames welcome_names(const std::optional<std::string>& device_id,
                             const std::optional<std::string>& device_key) const;

 private:
  mutable std::mutex mutex_;
  std::optional<PairedDesktop> desktop_;
  std::map<std::string, PairedDevice, std::less<>> devices_;
};

// What the tunnel supervisor calls on the tunnel program's replies and events. None reports a
// failure: a value of another shape changes nothing.
class TunnelHooks {
 public:
  virtual ~TunnelHooks() = default;
  // The "desktop" of a net.start, net.status or net.refresh reply, or of a net.state event.
  virtual void set_desktop(const host::Json& value) = 0;
  // One device view: the reply to devices.rename, the "device" of pair.completed. A revoked one
  // is ignored.
  virtual void upsert_device(const host::Json& value) = 0;
  // The devices.list reply {"devices":[…]}: the devices become exactly its valid unrevoked ones.
  virtual void replace_devices(const host::Json& value) = 0;
  // A devices.changed event with a name: stored exactly as given, untrimmed.
  virtual void rename_device(std::string_view id, std::string_view name) = 0;
  // A devices.changed event with "revoked" true: forgets the device and closes every bridge
  // session admitted with its id (close 4401 "Dispositivo revogado."), known or not. The number
  // of sessions closed.
  virtual std::uint64_t revoke_device(std::string_view id) = 0;
};

std::shared_ptr<TunnelHooks> make_tunnel_hooks(std::shared_ptr<PairedDevices> paired,
                                               std::shared_ptr<BridgeSessions> sessions);

}  // namespace quenda::bridge
