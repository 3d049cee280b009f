/*
 * Finds the gateway's UPnP IGD, keeps it in igd_, and makes, renews and deletes one UDP port
 * mapping on it. discover() has to succeed before map(), which throws without a kept IGD;
 * release() undoes what map() recorded, while forget() drops only the local state. The URL of a
 * device's description and the URLs listed in it both go through on_gateway(), so a device that
 * fails either test is not kept. The methods share igd_ without a lock and rely on the caller to
 * run one at a time.
 */
#include "transport/candidates/portmap/upnp.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quenda::tunnel::portmap {

namespace ip = boost::asio::ip;

namespace {

constexpr int conflict_in_mapping_entry = 718;
constexpr int only_permanent_leases = 725;
constexpr const char* mapping_description = "quenda";

}  // namespace

// Owns the strings miniupnpc allocates into urls. Copying is deleted because two copies would free
// the same strings twice.
struct UpnpClient::Igd {
  ip::address_v4 gateway;
  std::string self;
  // Zeroed so the destructor can run even when no description was ever fetched: freeing null
  // pointers does nothing.
  UPNPUrls urls{};
  IGDdatas data{};
  std::uint16_t mapped = 0;  // the external port of our mapping, 0 when there is none
  Igd() = default;
  Igd(const Igd&) = delete;
  Igd& operator=(const Igd&) = delete;
  ~Igd() { ::FreeUPNPUrls(&urls); }
};

namespace {

// The description's and the connection's URLs all lead to the gateway.
bool stays_on(const UPNPUrls& urls, const ip::address_v4& gateway) {
  for (const char* url : {urls.controlURL, urls.rootdescURL, urls.ipcondescURL}) {
    if (url == nullptr || !on_gateway(url, gateway)) return false;
  }
  return true;
}

std::string upnp_error(int code) {
  const char* text = ::strupnperror(code);
  return text != nullptr ? text : "error " + std::to_string(code);
}

}  // namespace

bool on_gateway(std::string_view url, const ip::address_v4& gateway) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return false;
  url.remove_prefix(scheme.size());
  std::string host = gateway.to_string();
  if (!url.starts_with(host)) return false;
  // A prefix match alone is not enough: for a gateway ending in .1, a host ending in .10 also
  // matches here and leaves "0/...", which the final check refuses.
  url.remove_prefix(host.size());
  if (url.starts_with(':')) {
    url.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < url.size() && url[digits] >= '0' && url[digits] <= '9') ++digits;
    // A colon needs one to five digits after it. Text such as ":80@host" passes this test but
    // stops at '@', which the final check refuses.
    if (digits == 0 || digits > 5) return false;
    url.remove_prefix(digits);
  }
  return url.empty() || url.starts_with('/');
}

UpnpClient::UpnpClient() = default;
UpnpClient::~UpnpClient() = default;

void UpnpClient::discover(const ip::address_v4& gateway, const ip::address_v4& self,
                          std::chrono::milliseconds wait) {
  std::string from = self.to_string();
  int error = 0;
  // The deleter frees the whole list on every way out, including the throws below.
  std::unique_ptr<UPNPDev, decltype(&::freeUPNPDevlist)> devices(
      ::upnpDiscover(static_cast<int>(wait.count()), from.c_str(), nullptr, UPNP_LOCAL_PORT_ANY,
                     0, 2, &error),
      ::freeUPNPDevlist);
  // Only devices described on the gateway itself are asked for their description, and only
  // those whose control URLs stay on the gateway go on to the IGD search, whose status requests
  // go to those URLs. The list is relinked around the others for the search and restored
  // before it is freed.
  std::vector<std::pair<UPNPDev*, UPNPDev*>> links;
  std::vector<UPNPDev*> kept;
  bool elsewhere = false;
  for (UPNPDev* device = devices.get(); device != nullptr; device = device->pNext) {
    // The original successor of each device is noted, skipped ones too, so the full list can be
    // put back together.
    links.emplace_back(device, device->pNext);
    if (device->descURL == nullptr || !on_gateway(device->descURL, gateway)) continue;
    Igd described;
    char lan_address[64] = {};
    if (::UPNP_GetIGDFromUrl(device->descURL, &described.urls, &described.data, lan_address,
                             sizeof lan_address) != 1) {
      continue;
    }
    if (stays_on(described.urls, gateway)) {
      kept.push_back(device);
    } else {
      // Only chooses the error text, and matters only when no device at all was kept.
      elsewhere = true;
    }
  }
  if (kept.empty()) {
    throw std::runtime_error(elsewhere ? "UPnP: the gateway's IGD points elsewhere"
                                       : "UPnP: no IGD on the gateway");
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // With A and C kept out of A, B, C, A now points to C and C to null.
    kept[i]->pNext = i + 1 < kept.size() ? kept[i + 1] : nullptr;
  }
  auto found = std::make_unique<Igd>();
  char lan_address[64] = {};
  int status =
      ::UPNP_GetValidIGD(kept.front(), &found->urls, &found->data, lan_address, sizeof lan_address);
  // Restored before any throw below, since the deleter walks pNext and would otherwise leak the
  // devices left out.
  for (auto& [device, next] : links) device->pNext = next;
  // 1: a connected IGD; 2: an IGD that calls itself not connected, whose external address then
  // tells whether it is of any use.
  if (status != 1 && status != 2) throw std::runtime_error("UPnP: no IGD on the gateway");
  // The search fetches the description again, so the URLs it returned are checked anew.
  if (!stays_on(found->urls, gateway)) {
    throw std::runtime_error("UPnP: the gateway's IGD points elsewhere");
  }
  found->gateway = gateway;
  found->self = from;
  // Has to come before the move: knows() and igd_->mapped still refer to the former IGD. A
  // discover() that throws earlier leaves that one in place.
  if (knows(gateway)) found->mapped = igd_->mapped;  // found again: the mapping is still ours
  igd_ = std::move(found);
}

bool UpnpClient::knows(const ip::address_v4& gateway) const {
  return igd_ && igd_->gateway == gateway;
}

Grant UpnpClient::map(std::uint16_t port, std::uint16_t suggested, std::uint32_t lifetime) {
  if (!igd_) throw std::runtime_error("UPnP: no IGD on the gateway");
  const char* control = igd_->urls.controlURL;
  const char* service = igd_->data.first.servicetype;
  std::string internal = std::to_string(port);
  std::string external = std::to_string(suggested != 0 ? suggested : port);
  std::string lease = std::to_string(lifetime);
  auto add = [&] {
    return ::UPNP_AddPortMapping(control, service, external.c_str(), internal.c_str(),
                                 igd_->self.c_str(), mapping_description, "UDP", nullptr,
                                 lease.c_str());
  };
  int status = add();
  // The fallback changes lease itself, so the conflict branch below asks for a permanent mapping
  // too.
  if (status == only_permanent_leases) {
    lease = "0";
    status = add();
  }
  if (status == conflict_in_mapping_entry) {
    // Room for five digits and the terminating null.
    char reserved[6] = {};
    status = ::UPNP_AddAnyPortMapping(control, service, external.c_str(), internal.c_str(),
                                      igd_->self.c_str(), mapping_description, "UDP", nullptr,
                                      lease.c_str(), reserved);
    if (status == 0) external = reserved;
  }
  if (status != 0) throw std::runtime_error("UPnP: AddPortMapping: " + upnp_error(status));
  // Recorded before the address is asked for, so release() can still delete the mapping if that
  // request fails and throws.
  igd_->mapped = static_cast<std::uint16_t>(std::stoul(external));

  char address[40] = {};
  status = ::UPNP_GetExternalIPAddress(control, service, address);
  boost::system::error_code bad;
  auto parsed = ip::make_address_v4(address, bad);
  if (status != 0 || bad) {
    throw std::runtime_error("UPnP: GetExternalIPAddress: " +
                             (status != 0 ? upnp_error(status) : "no IPv4 address"));
  }
  // Carries the lifetime asked for, even when the gateway only gave a permanent mapping.
  return Grant{{parsed, igd_->mapped}, lifetime};
}

void UpnpClient::release() {
  // Makes a repeated call, or one before any mapping, do nothing.
  if (!igd_ || igd_->mapped == 0) return;
  std::string external = std::to_string(igd_->mapped);
  ::UPNP_DeletePortMapping(igd_->urls.controlURL, igd_->data.first.servicetype, external.c_str(),
                           "UDP", nullptr);
  igd_->mapped = 0;
}

void UpnpClient::forget() { igd_.reset(); }

}  // namespace quenda::tunnel::portmap
