// UPnP IGD through miniupnpc. Every call blocks (SSDP, HTTP, SOAP), so the port mapper makes them
// only on its worker thread, never on the network's executor. Any host on the local network can
// answer SSDP: only a device whose description and control URLs are http on the gateway's own
// address is asked anything, so no other host receives our requests or points us elsewhere.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "transport/candidates/portmap/protocols.h"

namespace quenda::tunnel::portmap {

// Whether `url` is "http://" followed by exactly the gateway's dotted address, an optional port
// and nothing or a path: no user part, no other host, no other scheme.
bool on_gateway(std::string_view url, const boost::asio::ip::address_v4& gateway);

// The IGD of one gateway and the one UDP mapping made on it. Used from one thread at a time.
class UpnpClient {
 public:
  UpnpClient();
  ~UpnpClient();
  UpnpClient(const UpnpClient&) = delete;
  UpnpClient& operator=(const UpnpClient&) = delete;

  // Looks for the IGD of `gateway` by SSDP from `self`, waiting `wait` for answers, and keeps
  // it. Throws std::runtime_error ("UPnP: no IGD on the gateway", "UPnP: the gateway's IGD
  // points elsewhere").
  void discover(const boost::asio::ip::address_v4& gateway,
                const boost::asio::ip::address_v4& self, std::chrono::milliseconds wait);
  // Whether an IGD of `gateway` is kept.
  bool knows(const boost::asio::ip::address_v4& gateway) const;

  // Maps UDP `port` of our address, asking for `suggested` outside first, for `lifetime`
  // seconds (a gateway that keeps only permanent mappings gets one, renewed all the same).
  // Needs a kept IGD. Throws std::runtime_error ("UPnP: AddPortMapping: ...").
  Grant map(std::uint16_t port, std::uint16_t suggested, std::uint32_t lifetime);

  // Deletes the mapping made, if any.
  void release();
  // Drops the IGD and the mapping without a word to the gateway (the network changed).
  void forget();

 private:
  struct Igd;
  std::unique_ptr<Igd> igd_;
};

}  // namespace quenda::tunnel::portmap
