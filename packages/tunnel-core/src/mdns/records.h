// What the desktop announces on the local network: the names derived from its public key, and
// the announcement, goodbye and answer messages built from them for one interface.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mdns/dns.h"

namespace quenda::tunnel::mdns {

inline constexpr std::string_view service_name = "_quenda._udp.local.";
inline constexpr std::string_view enumeration_name = "_services._dns-sd._udp.local.";
inline constexpr std::uint32_t ptr_ttl = 4500;    // seconds, the shared PTR of announcements
inline constexpr std::uint32_t record_ttl = 120;  // seconds, every unique record and every answer
inline constexpr std::uint32_t legacy_ttl = 10;   // seconds, most a one-shot querier is told

struct ServiceRecords {
  std::string label;              // "quenda-" and the fingerprint
  std::string instance;           // the label, then ".", the service name
  std::string host;               // "quenda-", the fingerprint and ".local."
  std::vector<std::string> text;  // "v=1", "id=…", "fp=…"
  std::uint16_t port = 0;
};

// Throws IdentityError for a key that is not 32 bytes.
ServiceRecords service_records(std::span<const std::uint8_t> public_key, std::uint16_t port);

// The unsolicited announcement of one interface: PTR, SRV, TXT, then an A or AAAA record for
// each of `addresses` in order. With `goodbye`, every TTL is 0 and no class has the cache-flush
// bit. Throws DnsError when a name cannot be written.
std::vector<std::uint8_t> announcement(const ServiceRecords& records,
                                       const std::vector<boost::asio::ip::address>& addresses,
                                       bool goodbye);

// The reply to a query that arrived on an interface holding `addresses`, or nullopt when the
// query asks nothing we answer. A `legacy` querier (one not on port 5353) gets a unicast reply
// carrying its id and questions, short TTLs and no cache-flush bits.
std::optional<std::vector<std::uint8_t>> answer(
    const ServiceRecords& records, const std::vector<boost::asio::ip::address>& addresses,
    const Message& query, bool legacy);

}  // namespace quenda::tunnel::mdns
